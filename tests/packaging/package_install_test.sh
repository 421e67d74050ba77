#!/bin/sh
# Installs the Debian package on this machine, runs both programs, checks the configuration
# folder's modes and that a plain user's client can knock, and purges the package again. Skipped (exit 77) where the package or files
# of a manual install are present, so that an administrator's installation is never touched.
# No service starts: the package does not start it, and policy-rc.d forbids it meanwhile.
#
# usage: package_install_test.sh SCRATCH   (after build_package.sh)
set -eu
deb=$(echo "$1"/halvoran-nftables_*.deb)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
# installed, config-files, ...; empty or not-installed when dpkg has nothing of it.
status() { dpkg-query -W -f='${db:Status-Status}' halvoran-nftables 2>/dev/null || true; }

[ "$(id -u)" -eq 0 ] || skip "needs root"
case $(status) in "" | not-installed) ;; *) skip "halvoran-nftables is $(status)" ;; esac
for path in /usr/sbin/halvoran-nftables /usr/bin/halvoran-knock /etc/halvoran-nftables \
    /usr/lib/systemd/system/halvoran-nftables.service \
    /etc/systemd/system/multi-user.target.wants/halvoran-nftables.service; do
    [ ! -e "$path" ] || skip "$path exists"
done

policy=/usr/sbin/policy-rc.d
own_policy=no
purge_needed=no
cleanup() {
    [ "$purge_needed" = no ] || dpkg --purge halvoran-nftables >/dev/null || true
    [ "$own_policy" = no ] || rm -f "$policy"
}
trap cleanup EXIT
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=yes
fi

purge_needed=yes
dpkg -i "$deb" || fail "dpkg -i failed"
[ "$(status)" = installed ] || fail "dpkg says $(status)"

version=$(dpkg-deb -f "$deb" Version)
daemon_says=$(unshare --net /usr/sbin/halvoran-nftables --version)
[ "$daemon_says" = "halvoran-nftables $version" ] || fail "daemon --version: $daemon_says"
client_says=$(/usr/bin/halvoran-knock --version)
[ "$client_says" = "halvoran-knock $version" ] || fail "client --version: $client_says"

# The package granted the client CAP_NET_ADMIN: a plain user's client connects, in a network
# namespace of its own, to a listener there, and relays until the listener closes. (--check
# would fail: the listener is not protected.) Its key and its memory of used slots are its own.
caps=$(getcap /usr/bin/halvoran-knock)
[ "$caps" = "/usr/bin/halvoran-knock cap_net_admin=ep" ] || fail "client capabilities: $caps"
knocked=$(unshare --net sh -c '
    ip link set lo up
    socat TCP-LISTEN:2222 SYSTEM:true &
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

dpkg --purge halvoran-nftables || fail "dpkg --purge failed"
purge_needed=no
case $(status) in "" | not-installed) ;; *) fail "dpkg says $(status) after purge" ;; esac
for path in /usr/sbin/halvoran-nftables /usr/bin/halvoran-knock /etc/halvoran-nftables \
    /usr/lib/systemd/system/halvoran-nftables.service; do
    [ ! -e "$path" ] || fail "$path left after purge"
done
echo "installed, ran, and purged without a trace"
