#!/bin/sh
# Checks the Debian package: its files with their modes and owners, its licence, its runtime
# dependencies, its conffiles, and maintainer scripts that grant the client its capability but
# never enable or start the service (it needs the administrator's config.yaml first).
#
# usage: package_test.sh SCRATCH   (after build_package.sh)
set -eu
deb=$(echo "$1"/halvoran-nftables_*.deb)

fail() { echo "FAIL: $*"; exit 1; }

# Every file and the configuration folder, as "mode owner path".
expected='-rw------- root/root ./etc/halvoran-nftables/config.yaml.example
-rw-r--r-- root/root ./usr/lib/systemd/system/halvoran-nftables.service
-rw-r--r-- root/root ./usr/share/doc/halvoran-nftables/copyright
-rw-r--r-- root/root ./usr/share/man/man1/halvoran-knock.1.gz
-rw-r--r-- root/root ./usr/share/man/man5/halvoran-nftables.yaml.5.gz
-rw-r--r-- root/root ./usr/share/man/man8/halvoran-nftables.8.gz
-rwxr-xr-x root/root ./usr/bin/halvoran-knock
-rwxr-xr-x root/root ./usr/sbin/halvoran-nftables
drwx------ root/root ./etc/halvoran-nftables/'
actual=$(dpkg-deb -c "$deb" |
    awk '$1 !~ /^d/ || $6 == "./etc/halvoran-nftables/" { print $1, $2, $6 }' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "files:
$actual
expected:
$expected"
# The other folders are the system's own.
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $6 != "./etc/halvoran-nftables/" { print $1, $2 }' |
    grep -qv '^drwxr-xr-x root/root$'; then
    fail "folders: $(dpkg-deb -c "$deb" | grep '^d')"
fi

# The licence, in Debian's machine-readable form, pointing at the system's copy of its text.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/halvoran-nftables/copyright)
echo "$copyright" | grep -qx 'License: GPL-2+' || fail "copyright: no GPL-2+ licence"
echo "$copyright" | grep -q '/usr/share/common-licenses/GPL-2' || fail "copyright: no pointer to GPL-2"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libnftables1 libnettle8 libyaml-0-2 libspdlog libfmt; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$library" || fail "Depends lacks $library: $depends"
done

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = "/etc/halvoran-nftables/config.yaml.example" ] ||
    fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$script is missing or not executable"
    sh -n "$control/$script" || fail "$script does not parse"
    if grep -v '^ *#' "$control/$script" |
        grep -Eq 'systemctl +(enable|start|restart|try-restart|reload)|deb-systemd-invoke|invoke-rc'; then
        fail "$script enables or starts the service"
    fi
done
# The client's capability, which dpkg cannot carry in the package, is granted at configure.
grep -v '^ *#' "$control/postinst" | grep -q 'setcap cap_net_admin+ep /usr/bin/halvoran-knock' ||
    fail "postinst does not grant the client CAP_NET_ADMIN"
echo "package files, dependencies, conffiles and maintainer scripts as expected"
