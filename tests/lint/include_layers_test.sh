#!/bin/sh
# The include lint on small trees: each include that breaks a layer fails it, alone, with the
# file and line named; a tree that keeps the layers passes.
set -eu
lint=$(cd "$(dirname "$0")" && pwd)/include_layers.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# tree FILE INCLUDE: a tree of one source that includes INCLUDE.
tree() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree/$(dirname "$1")"
    printf '// test\n#include <vector>\n#include "%s"\n' "$2" >"$scratch/tree/$1"
}

expect() {
    outcome=$1 file=$2 include=$3
    tree "$file" "$include"
    if output=$("$lint" "$scratch/tree" 2>&1); then got=pass; else got=fail; fi
    if [ "$got" != "$outcome" ]; then
        echo "FAILED: $file including \"$include\" should $outcome, did $got: $output"
        exit 1
    fi
    if [ "$got" = fail ] && ! echo "$output" | grep -q "^$file:3: "; then
        echo "FAILED: the failure does not name $file:3: $output"
        exit 1
    fi
}

expect fail daemon/config/config.cpp "../nftables/layout.h"     # relative, upward
expect fail daemon/core/printable.cpp "config/policy.h"         # relative to daemon/
expect fail daemon/config/config.cpp "policy.h"                 # beside the file
expect fail daemon/nftables/table.cpp "daemon/config/config.h"  # a sibling layer
expect fail daemon/config/mapping.cpp "daemon/main/run.h"       # a higher layer
expect fail common/mac.cpp "daemon/core/error.h"                # the daemon from common
expect fail client/knock.cpp "daemon/core/error.h"              # the daemon from the client
expect fail daemon/loose.cpp "daemon/core/error.h"              # a source beside the folders
expect pass daemon/audit/audit_log.cpp "daemon/config/config.h"
expect pass daemon/main/run.cpp "daemon/audit/audit_log.h"
expect pass daemon/nftables/table.cpp "daemon/core/policy.h"
expect pass client/knock.cpp "common/mac.h"
expect pass tests/unit/x_test.cpp "daemon/main/run.h"
echo "the lint catches every include that breaks a layer"
