#!/bin/sh
# cmake --install puts the programs in bin/, the man pages gzipped in
# share/man/man1/ and the copyright, changelog and the screenshot of the
# probe's page in share/doc/tspeek/,
# under CMAKE_INSTALL_PREFIX and DESTDIR, and the installed programs work.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

check_tree() {  # $1: the folder that holds bin/ and share/
    for program in stampscan hdrlist hdrlistpos tscheck; do
        if [ ! -x "$1/bin/$program" ]; then
            echo "missing $1/bin/$program"
            failed=1
            continue
        fi
        # The lister goldens end with status 1; the sample has tscheck
        # events, so status 1 there too, and the report of the built program.
        if [ "$program" = tscheck ]; then
            "$build/tscheck/tscheck" < "$src/samples/sample.ts" > "$work/expected" || true
        else
            cp "$src/tests/golden/sample.$program" "$work/expected"
        fi
        status=0
        "$1/bin/$program" < "$src/samples/sample.ts" > "$work/out" || status=$?
        if [ "$status" != 1 ] || ! cmp -s "$work/out" "$work/expected"; then
            echo "installed $program: status $status or output differs"
            failed=1
        fi
        page=$1/share/man/man1/$program.1.gz
        if [ ! -f "$page" ] || ! gzip -dc "$page" | cmp -s - "$src/doc/$program.1"; then
            echo "missing $page, or it is not doc/$program.1 gzipped"
            failed=1
        fi
        if [ -e "$1/share/man/man1/$program.1" ]; then
            echo "$1/share/man/man1/$program.1 installed uncompressed"
            failed=1
        fi
    done
    if ! cmp -s "$1/share/doc/tspeek/copyright" "$src/doc/copyright"; then
        echo "missing or wrong $1/share/doc/tspeek/copyright"
        failed=1
    fi
    if ! gzip -dc "$1/share/doc/tspeek/changelog.gz" 2>/dev/null | cmp -s - "$src/doc/changelog"; then
        echo "missing or wrong $1/share/doc/tspeek/changelog.gz"
        failed=1
    fi
    if ! cmp -s "$1/share/doc/tspeek/tscheck-page.png" "$src/doc/tscheck-page.png"; then
        echo "missing or wrong $1/share/doc/tspeek/tscheck-page.png"
        failed=1
    fi
}

cmake --install "$build" --prefix "$work/prefix" > /dev/null
check_tree "$work/prefix"
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/tspeek > /dev/null
check_tree "$work/dest/opt/tspeek"
[ "$failed" = 0 ] && echo "install: prefix and DESTDIR trees complete"
exit "$failed"
