#!/bin/sh
# Checks the two Debian packages: their files with their modes and owners, their licence, their
# runtime dependencies (the client's without the daemon's libraries), their conffiles, and
# maintainer scripts that grant the client its capability but never enable or start the
# service (it needs the administrator's config.yaml first).
#
# usage: package_test.sh SCRATCH   (after build_package.sh)
set -eu
client=$(echo "$1"/halvoran-knock_*.deb)
daemon=$(echo "$1"/halvoran-nftables_*.deb)

fail() { echo "FAIL: $*"; exit 1; }

# Every file of a package, and its own folders, as "mode owner path"; the other folders are the
# system's own.
check_files() {
    deb=$1
    own_folders=$2
    expected=$3
    actual=$(dpkg-deb -c "$deb" |
        awk -v own="$own_folders" '$1 !~ /^d/ || index(own, " " $6 " ") { print $1, $2, $6 }' |
        LC_ALL=C sort)
    [ "$actual" = "$expected" ] || fail "files of $deb:
$actual
expected:
$expected"
    if dpkg-deb -c "$deb" |
        awk -v own="$own_folders" '$1 ~ /^d/ && !index(own, " " $6 " ") { print $1, $2 }' |
        grep -qv '^drwxr-xr-x root/root$'; then
        fail "folders of $deb: $(dpkg-deb -c "$deb" | grep '^d')"
    fi
}
check_files "$client" "" '-rw-r--r-- root/root ./usr/share/doc/halvoran-knock/copyright
-rw-r--r-- root/root ./usr/share/man/man1/halvoran-knock.1.gz
-rwxr-xr-x root/root ./usr/bin/halvoran-knock'
check_files "$daemon" " ./etc/halvoran-nftables/ " '-rw------- root/root ./etc/halvoran-nftables/config.yaml.example
-rw-r--r-- root/root ./usr/lib/systemd/system/halvoran-nftables.service
-rw-r--r-- root/root ./usr/share/doc/halvoran-nftables/copyright
-rw-r--r-- root/root ./usr/share/man/man5/halvoran-nftables.yaml.5.gz
-rw-r--r-- root/root ./usr/share/man/man8/halvoran-nftables.8.gz
-rwxr-xr-x root/root ./usr/sbin/halvoran-nftables
drwx------ root/root ./etc/halvoran-nftables/'

# The licence, in Debian's machine-readable form, pointing at the system's copy of its text.
for deb in "$client" "$daemon"; do
    package=$(dpkg-deb -f "$deb" Package)
    copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright")
    echo "$copyright" | grep -qx 'License: GPL-2+' || fail "$package copyright: no GPL-2+ licence"
    echo "$copyright" | grep -q '/usr/share/common-licenses/GPL-2' ||
        fail "$package copyright: no pointer to GPL-2"
done

# Both come from one build, with one version.
[ "$(dpkg-deb -f "$client" Version)" = "$(dpkg-deb -f "$daemon" Version)" ] ||
    fail "versions differ: $(dpkg-deb -f "$client" Version), $(dpkg-deb -f "$daemon" Version)"

depends_on() { dpkg-deb -f "$1" Depends | tr ',' '\n' | grep -q "^ *$2"; }
for library in libc6 libstdc++6 libnftables1 libnettle8 libyaml-0-2 libspdlog libfmt; do
    depends_on "$daemon" "$library" ||
        fail "daemon's Depends lacks $library: $(dpkg-deb -f "$daemon" Depends)"
done
# A client machine gets the client alone: none of the daemon's libraries, not the daemon.
depends_on "$client" libc6 || fail "client's Depends lacks libc6: $(dpkg-deb -f "$client" Depends)"
for package in libnftables libspdlog libfmt libyaml halvoran-nftables; do
    if depends_on "$client" "$package"; then
        fail "client depends on $package: $(dpkg-deb -f "$client" Depends)"
    fi
done

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$client" "$control/client"
dpkg-deb -e "$daemon" "$control/daemon"
[ ! -e "$control/client/conffiles" ] || fail "client conffiles: $(cat "$control/client/conffiles")"
[ "$(cat "$control/daemon/conffiles")" = "/etc/halvoran-nftables/config.yaml.example" ] ||
    fail "daemon conffiles: $(cat "$control/daemon/conffiles")"
for script in client/postinst daemon/postinst daemon/prerm daemon/postrm; do
    [ -x "$control/$script" ] || fail "$script is missing or not executable"
    sh -n "$control/$script" || fail "$script does not parse"
    if grep -v '^ *#' "$control/$script" |
        grep -Eq 'systemctl +(enable|start|restart|try-restart|reload)|deb-systemd-invoke|invoke-rc'; then
        fail "$script enables or starts the service"
    fi
done
# The client's capability, which dpkg cannot carry in the package, is granted at configure.
grep -v '^ *#' "$control/client/postinst" |
    grep -q 'setcap cap_net_admin+ep /usr/bin/halvoran-knock' ||
    fail "the client's postinst does not grant it CAP_NET_ADMIN"
echo "package files, dependencies, conffiles and maintainer scripts of both packages as expected"
