#!/bin/bash
# The README's first result, run as written (its paths made this build's and
# a scratch directory's) and held to the output the README shows, scores
# aside (they change with the random bytes around the code).
# Usage: tests/docs/readme_examples.sh README APP_DIR
set -euo pipefail
readme=$1
app=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first sh block after the heading, and the plain block after it.
awk '/^## A first result/ { on = 1; next }
     on && /^```sh$/ { inside = 1; next }
     on && inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/example.sh"
awk '/^## A first result/ { on = 1; next }
     on && /^```sh$/ { skip = 1; next }
     on && skip && /^```$/ { skip = 0; done = 1; next }
     on && done && /^```$/ { if (inside) exit; inside = 1; next }
     inside { print }' "$readme" >"$work/expected"
[ -s "$work/example.sh" ] && [ -s "$work/expected" ] || {
    echo "readme_examples: no first result in $readme" >&2
    exit 1
}
sed -i -e "s|/tmp/|$work/|g" -e "s|^cd build/default/app$|cd \"$app\"|" "$work/example.sh"
normal() { sed -E 's/score [0-9.]+/score SCORE/'; }
bash "$work/example.sh" | normal >"$work/got"
if ! diff <(normal <"$work/expected") "$work/got"; then
    echo "readme_examples: the README's first result is not what it shows" >&2
    exit 1
fi
