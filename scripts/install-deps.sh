#!/bin/sh
# Installs, as root on Debian 12 or 13, the packages that building, testing and the
# demo need, and the PACKAGEs that a caller names besides; apt-get runs only when
# something is missing, so a second run is quick and changes nothing.
#
# usage: install-deps.sh [PACKAGE...]
set -eu

packages="
  build-essential cmake pkg-config clang-format git
  libnftables-dev nftables libmnl-dev nlohmann-json3-dev libsystemd-dev
  nettle-dev libyaml-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 ethtool util-linux libcap2-bin procps
  openssh-server openssh-client socat mandoc
  file systemd python3-prometheus-client
  $*
"

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: run as root (it installs Debian packages)" >&2
    exit 1
fi

missing=""
for package in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $package"
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    # No package may start its service here: tests start their own sshd in a namespace, and
    # nothing may load a ruleset into the machine's firewall.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        trap 'rm -f "$policy"' EXIT
    fi
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi
