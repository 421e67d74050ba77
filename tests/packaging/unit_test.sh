#!/bin/sh
# Checks the packaged systemd unit without a running systemd: `systemd-analyze verify` finds
# nothing to report, the unit runs the daemon where the package puts it, a reload checks the
# file before it signals the daemon, its manual pages are in the package, and its exposure
# score stays at 2.0 or below.
#
# usage: unit_test.sh SCRATCH   (after build_package.sh)
set -eu
root=$1/root
unit=$root/usr/lib/systemd/system/halvoran-nftables.service

fail() { echo "FAIL: $*"; exit 1; }

grep -qx 'ExecStart=/usr/sbin/halvoran-nftables' "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
# A reload checks the file first, and signals the daemon only when the check passes.
reload=$(grep '^ExecReload=' "$unit")
# shellcheck disable=SC2016 # $MAINPID is systemd's
[ "$reload" = 'ExecReload=/usr/sbin/halvoran-nftables --check
ExecReload=/bin/kill -HUP $MAINPID' ] || fail "ExecReload: $reload"
[ -x "$root/usr/sbin/halvoran-nftables" ] || fail "no daemon in /usr/sbin"

# verify looks for the programs of ExecStart and ExecReload on this machine: the copy names the
# unpacked daemon. The manual pages are looked for in the package rather than through man(1).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^\(Exec[A-Za-z]*\)=/usr/sbin/|\1=$root/usr/sbin/|" "$unit" >"$work/halvoran-nftables.service"
report=$(systemd-analyze verify --man=no "$work/halvoran-nftables.service" 2>&1) ||
    fail "verify: $report"
[ -z "$report" ] || fail "verify: $report"
# shellcheck disable=SC2013 # one word per page
for page in $(sed -n 's/^Documentation=//p' "$unit"); do
    name=${page#man:}
    section=${name##*(}
    section=${section%)}
    name=${name%(*}
    [ -f "$root/usr/share/man/man$section/$name.$section.gz" ] || fail "no manual page for $page"
done

systemd-analyze security --offline=true --threshold=20 "$unit" || fail "exposure above 2.0"
