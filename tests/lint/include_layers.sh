#!/bin/sh
# Keeps the layers: every quoted include names its header from the project's root, never
# relative to the including file, and only from a folder that the including folder may use.
# The build links each library only with the ones below it, but the compiler finds a quoted
# include beside the including file first ("../nftables/layout.h", "config/policy.h"), which
# would slip past the build. Reads the sources; needs no build.
#
# usage: include_layers.sh [ROOT]   (default: the project's root)
set -eu
root=${1:-$(dirname "$0")/../..}
cd "$root"

# The folders each folder's sources may include from, its own among them.
allowed() {
    case $1 in
        common/*) echo "common" ;;
        client/*) echo "common client" ;;
        daemon/core/*) echo "common daemon/core" ;;
        daemon/config/*) echo "common daemon/core daemon/config" ;;
        daemon/nftables/*) echo "common daemon/core daemon/nftables" ;;
        daemon/audit/*) echo "common daemon/core daemon/config daemon/nftables daemon/audit" ;;
        daemon/main/*) echo "common daemon" ;;
        daemon/*) echo "" ;;  # nothing sits loose beside the library folders
        tests/* | bench/*) echo "common client daemon tests bench" ;;
        *) echo "" ;;
    esac
}

status=0
files=$(find common client daemon tests bench -name '*.h' -o -name '*.cpp' 2>/dev/null | sort)
for file in $files; do
    folders=$(allowed "$file")
    # Line number and included path of every quoted include.
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
        sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' >"${TMPDIR:-/tmp}/include_layers.$$" || true
    while read -r line path; do
        ok=no
        case $path in
            */../* | ../* | ./*) ;;
            *)
                for folder in $folders; do
                    case $path in "$folder"/*) ok=yes ;; esac
                done
                ;;
        esac
        if [ "$ok" = no ]; then
            if [ -z "$folders" ]; then
                echo "$file:$line: includes \"$path\", but no source may sit in $(dirname "$file")"
            else
                echo "$file:$line: includes \"$path\", which is not a path from the root into" \
                    "what $(dirname "$file") may use ($folders)"
            fi
            status=1
        fi
    done <"${TMPDIR:-/tmp}/include_layers.$$"
done
rm -f "${TMPDIR:-/tmp}/include_layers.$$"
[ "$status" = 0 ] && echo "every include keeps the layers"
exit "$status"
