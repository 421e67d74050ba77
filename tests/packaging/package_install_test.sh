#!/bin/sh
# Installs the two Debian packages on this machine, each alone and then both: the client alone
# gets its capability and a plain user's client knocks; the daemon alone runs and gets its
# configuration folder and unit; together they pass the README's quick start
# (quick_start_test.sh); each purges without a trace but for the files an administrator wrote.
# Skipped (exit 77) where a package or files of a manual install are present, so that an
# administrator's installation is never touched. No service starts: the package does not start
# it, and policy-rc.d forbids it meanwhile.
#
# usage: package_install_test.sh SCRATCH   (after build_package.sh)
set -eu
client=$(echo "$1"/halvoran-knock_*.deb)
daemon=$(echo "$1"/halvoran-nftables_*.deb)
here=$(dirname "$0")

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
# installed, config-files, ...; empty or not-installed when dpkg has nothing of it.
status() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
absent() { case $(status "$1") in "" | not-installed) return 0 ;; *) return 1 ;; esac }

client_files="/usr/bin/halvoran-knock /usr/share/man/man1/halvoran-knock.1.gz"
daemon_files="/usr/sbin/halvoran-nftables /etc/halvoran-nftables
/usr/lib/systemd/system/halvoran-nftables.service"

[ "$(id -u)" -eq 0 ] || skip "needs root"
for package in halvoran-knock halvoran-nftables; do
    absent "$package" || skip "$package is $(status "$package")"
done
for path in $client_files $daemon_files \
    /etc/systemd/system/multi-user.target.wants/halvoran-nftables.service; do
    [ ! -e "$path" ] || skip "$path exists"
done

policy=/usr/sbin/policy-rc.d
own_policy=no
cleanup() {
    # The files that the quick start wrote, which purging leaves.
    rm -f /etc/halvoran-nftables/config.yaml /etc/halvoran-nftables/sshd.key
    absent halvoran-nftables || dpkg --purge halvoran-nftables >/dev/null || true
    absent halvoran-knock || dpkg --purge halvoran-knock >/dev/null || true
    [ "$own_policy" = no ] || rm -f "$policy"
}
trap cleanup EXIT
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=yes
fi

install_alone() {
    dpkg -i "$1" || fail "dpkg -i $1 failed"
    package=$(dpkg-deb -f "$1" Package)
    [ "$(status "$package")" = installed ] || fail "dpkg says $package is $(status "$package")"
}
purge() {
    dpkg --purge "$1" || fail "dpkg --purge $1 failed"
    absent "$1" || fail "dpkg says $1 is $(status "$1") after purge"
}
none_of() {
    for path in $2; do
        [ ! -e "$path" ] || fail "$path $1"
    done
}
version=$(dpkg-deb -f "$daemon" Version)
upstream=${version%-*}

# The client alone, as on a client machine.
install_alone "$client"
none_of "with the client alone" "$daemon_files"
client_says=$(/usr/bin/halvoran-knock --version)
[ "$client_says" = "halvoran-knock $upstream" ] || fail "client --version: $client_says"
# The package granted the client CAP_NET_ADMIN: a plain user's client connects, in a network
# namespace of its own, to a listener there, and relays until the listener closes. (--check
# would fail: the listener is not protected.) Its key and its memory of used slots are its own.
caps=$(getcap /usr/bin/halvoran-knock)
[ "$caps" = "/usr/bin/halvoran-knock cap_net_admin=ep" ] || fail "client capabilities: $caps"
# shellcheck disable=SC2016 # expanded in the namespace
knocked=$(unshare --net sh -c '
    ip link set lo up
    socat TCP-LISTEN:2222 SYSTEM:true 2>/dev/null &
    i=0
    until ss -Htln "sport = 2222" | grep -q .; do
        i=$((i + 1))
        [ "$i" -le 100 ] || exit 1
        sleep 0.05
    done
    umask 077
    user=$(mktemp -d)
    echo key >"$user/key"
    chown -R nobody "$user"
    XDG_RUNTIME_DIR=$user setpriv --reuid=nobody --regid=nogroup --clear-groups \
        /usr/bin/halvoran-knock -k "$user/key" 127.0.0.1 2222 </dev/null 2>&1 && echo connected
    rm -rf "$user"
    kill $! 2>/dev/null || true' 2>&1)
[ "$knocked" = connected ] || fail "a plain user's client: $knocked"
purge halvoran-knock
none_of "left after purging the client" "$client_files"

# The daemon alone.
install_alone "$daemon"
none_of "with the daemon alone" "$client_files"
daemon_says=$(unshare --net /usr/sbin/halvoran-nftables --version)
[ "$daemon_says" = "halvoran-nftables $upstream" ] || fail "daemon --version: $daemon_says"
[ "$(stat -c '%a %U %G' /etc/halvoran-nftables)" = "700 root root" ] ||
    fail "config folder: $(stat -c '%a %U %G' /etc/halvoran-nftables)"
[ "$(stat -c '%a %U %G' /etc/halvoran-nftables/config.yaml.example)" = "600 root root" ] ||
    fail "example: $(stat -c '%a %U %G' /etc/halvoran-nftables/config.yaml.example)"
[ ! -e /etc/halvoran-nftables/config.yaml ] || fail "the package wrote a config.yaml"
[ ! -e /etc/systemd/system/multi-user.target.wants/halvoran-nftables.service ] ||
    fail "the package enabled the service"
# The installed unit finds the installed daemon.
report=$(systemd-analyze verify --man=no /usr/lib/systemd/system/halvoran-nftables.service 2>&1) ||
    fail "verify: $report"
[ -z "$report" ] || fail "verify: $report"

# Both, through the quick start.
install_alone "$client"
sh "$here/quick_start_test.sh" || fail "the quick start"

# Purging the daemon leaves the client, and the key and configuration that the administrator
# wrote; purging the client leaves nothing.
purge halvoran-nftables
none_of "left after purging the daemon" "/usr/sbin/halvoran-nftables
/usr/lib/systemd/system/halvoran-nftables.service /etc/halvoran-nftables/config.yaml.example"
[ "$(getcap /usr/bin/halvoran-knock)" = "/usr/bin/halvoran-knock cap_net_admin=ep" ] ||
    fail "the client lost its capability when the daemon was purged"
[ "$(cd /etc/halvoran-nftables && ls)" = "$(printf 'config.yaml\nsshd.key')" ] ||
    fail "after purge, /etc/halvoran-nftables holds: $(ls /etc/halvoran-nftables)"
rm /etc/halvoran-nftables/config.yaml /etc/halvoran-nftables/sshd.key
rmdir /etc/halvoran-nftables
purge halvoran-knock
none_of "left after purge" "$client_files $daemon_files"
echo "installed each package alone and both, ran them, and purged them without a trace"
