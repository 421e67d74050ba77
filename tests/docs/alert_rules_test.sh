#!/bin/sh
# The alert rules of examples/alerts.yaml are the ones that docs/recipes.md quotes (the file
# without its comments), and Prometheus takes them: `promtool check rules`. Skipped (exit 77)
# where promtool, of Debian's prometheus package, is not installed.
#
# usage: alert_rules_test.sh SOURCE_DIR
set -eu
cd "$1"
rules=examples/alerts.yaml

quoted=$(sed -n '/^### Alert rules/,/^```$/p' docs/recipes.md | sed -n '/^```yaml$/,/^```$/p' |
    sed '1d; $d')
bare=$(grep -v '^ *#' "$rules")
if [ "$quoted" != "$bare" ]; then
    echo "FAIL: docs/recipes.md quotes other rules than $rules:"
    quote=$(mktemp)
    printf '%s\n' "$quoted" >"$quote"
    printf '%s\n' "$bare" | diff - "$quote" || true
    rm -f "$quote"
    exit 1
fi
if ! command -v promtool >/dev/null; then
    echo "SKIP: promtool is not installed (Debian package prometheus)"
    exit 77
fi
promtool check rules "$rules"
