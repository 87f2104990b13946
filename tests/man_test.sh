#!/bin/sh
# Every man page renders without a warning, and every example in it prints
# exactly what it shows when run on the sample stream.
# Usage: man_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$(cd "$2" && pwd)
PATH=$build/stampscan:$build/listers:$build/tscheck:$PATH
export PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
examples=0
# The footer names the system and its version, as the project gives it.
version=$(sed -n 's/^project(tspeek VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
for page in "$src"/doc/*.1; do
    name=$(basename "$page")
    if ! grep -qx "\.Os tspeek $version" "$page"; then
        echo "$name: footer is not \"tspeek $version\" (.Os)"
        failed=1
    fi
    warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$name: renders with warnings: $warnings"
        failed=1
    fi
    # In each literal block, a line "$ command" is followed by its output.
    rm -f "$work"/*.cmd "$work"/*.out
    awk -v dir="$work" '
        /^\.Bd -literal/ { inside = 1; next }
        /^\.Ed/ { inside = 0; next }
        !inside { next }
        {
            line = $0
            gsub(/\\&/, "", line)
            gsub(/\\e/, "\\", line)
            if (substr(line, 1, 2) == "$ ") {
                n++
                printf "%s\n", substr(line, 3) > (dir "/" n ".cmd")
                printf "" > (dir "/" n ".out")
            } else if (n) {
                printf "%s\n", line >> (dir "/" n ".out")
            }
        }' "$page"
    for cmd in "$work"/*.cmd; do
        [ -e "$cmd" ] || continue
        examples=$((examples + 1))
        (cd "$src/samples" && sh "$cmd") > "$work/actual" 2>&1 || true
        if ! cmp -s "$work/actual" "${cmd%.cmd}.out"; then
            echo "$name: example differs: $(cat "$cmd")"
            diff "${cmd%.cmd}.out" "$work/actual" || true
            failed=1
        fi
    done
done
if [ "$examples" -lt 16 ]; then
    echo "only $examples examples found in the man pages"
    failed=1
fi
[ "$failed" = 0 ] && echo "man pages: $examples examples as shown"
exit "$failed"
