#!/bin/sh
# Runs a command of this tree on Debian 13 "trixie", by default scripts/test.sh (every test):
# makes a throwaway trixie chroot in build/trixie with mmdebstrap, installs the project's
# dependencies there with scripts/install-deps.sh, copies the tree in, runs the command in a
# network namespace of its own, and removes the chroot again, also when something fails.
# Everything runs in a mount namespace of its own, whose mounts end with it, so nothing of the
# chroot is left on the machine, and no service starts (policy-rc.d). (Not in a PID namespace:
# the daemon knows its own changes of the ruleset by the PID that the kernel reports, which is
# the one that the machine's PID namespace sees.) Run as root.
#
# usage: scripts/trixie-chroot.sh [COMMAND [ARGUMENTS...]]
set -eu
cd "$(dirname "$0")/.."
work=$PWD/build/trixie
root=$work/root

if [ -z "${HALVORAN_TRIXIE_INSIDE:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "trixie-chroot.sh: run as root" >&2
        exit 1
    fi
    scripts/install-deps.sh mmdebstrap
    # The mounts of an earlier run are gone with its namespace; refuse to remove anything that
    # is still mounted here.
    remove_work() {
        if findmnt -rn -o TARGET | grep -q "^$work"; then
            echo "trixie-chroot.sh: something is mounted under $work; not removing it" >&2
            return 1
        fi
        rm -rf --one-file-system "$work"
    }
    remove_work
    mkdir -p "$work"
    trap 'remove_work' EXIT
    trap 'exit 130' INT TERM
    HALVORAN_TRIXIE_INSIDE=1 unshare --mount --propagation private sh "$0" "$@"
    exit
fi

# Inside the namespaces.
[ $# -gt 0 ] || set -- scripts/test.sh
# No mirror given: mmdebstrap takes its default one, with trixie's updates and security
# updates.
mmdebstrap --variant=apt --aptopt='Acquire::Retries "3"' trixie "$root"
# No package may start a service in the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# The tree as it is, with the files that git would take (scripts/format.sh asks git for them).
mkdir "$root/src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$root/src"
git -C "$root/src" init -q
git -C "$root/src" add -A

# What the tests need: / as a mount point of its own (the systemd sandbox remounts it
# read-only), the kernel's file systems (cgroup2 comes with /sys), a /run for `ip netns`, and
# a /tmp.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"

in_chroot() {
    chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 "$@"
}
in_chroot /src/scripts/install-deps.sh
# shellcheck disable=SC2016 # expanded in the chroot
in_chroot sh -c '. /etc/os-release && echo "== $PRETTY_NAME: $(g++ --version | head -n 1),"
    echo "   nftables $(dpkg-query -W -f="\${Version}" nftables), $(clang-format --version)"'
# The command needs no network: it runs in a network namespace of its own, which must hold
# nothing but its loopback device, so that nothing in the chroot can reach the machine's
# firewall.
# shellcheck disable=SC2016 # expanded in the chroot
in_chroot unshare --net sh -c '
    [ "$(ip -o link show | cut -d: -f2)" = " lo" ] || {
        echo "trixie-chroot.sh: the new network namespace holds more than its loopback" >&2
        exit 1
    }
    ip link set lo up && cd /src && exec "$@"' sh "$@"
