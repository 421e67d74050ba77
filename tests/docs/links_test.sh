#!/bin/sh
# Every relative link of the README, HACKING.md and docs/ names a file or folder of the tree,
# and a link to a heading (file.md#anchor, or #anchor alone) names a heading that the file has,
# as the anchors of rendered Markdown are made from headings.
#
# usage: links_test.sh SOURCE_DIR
set -eu
cd "$1"

# A heading's anchor: lower case, punctuation but - and _ dropped, spaces as hyphens.
anchors() {
    sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

failed=0
for doc in README.md HACKING.md docs/*.md; do
    folder=$(dirname "$doc")
    # Links outside code spans and blocks: [text](target), one a line after splitting.
    links=$(sed '/^```/,/^```/d; /^    /d' "$doc" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//') ||
        continue
    for link in $links; do
        case $link in
            http://* | https://* | mailto:*) continue ;;
        esac
        path=${link%%#*}
        anchor=""
        case $link in *'#'*) anchor=${link#*#} ;; esac
        target=$doc
        [ -z "$path" ] || target=$folder/$path
        if [ ! -e "$target" ]; then
            echo "$doc: $link: no such file $target"
            failed=1
        elif [ -n "$anchor" ] && ! anchors "$target" | grep -qx -- "$anchor"; then
            echo "$doc: $link: $target has no heading for #$anchor"
            failed=1
        fi
    done
done
[ "$failed" -eq 0 ] && echo "every link resolves"
exit "$failed"
