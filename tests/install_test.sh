#!/bin/sh
# cmake --install puts the programs in bin/ and the man pages in
# share/man/man1/, under CMAKE_INSTALL_PREFIX and DESTDIR, and the installed
# programs work.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

check_tree() {  # $1: the folder that holds bin/ and share/
    for program in stampscan hdrlist hdrlistpos; do
        if [ ! -x "$1/bin/$program" ]; then
            echo "missing $1/bin/$program"
            failed=1
            continue
        fi
        status=0
        "$1/bin/$program" < "$src/samples/sample.ts" > "$work/out" || status=$?
        if [ "$status" != 1 ] || ! cmp -s "$work/out" "$src/tests/golden/sample.$program"; then
            echo "installed $program: status $status or output differs"
            failed=1
        fi
        if [ ! -f "$1/share/man/man1/$program.1" ]; then
            echo "missing $1/share/man/man1/$program.1"
            failed=1
        fi
    done
}

cmake --install "$build" --prefix "$work/prefix" > /dev/null
check_tree "$work/prefix"
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/tspeek > /dev/null
check_tree "$work/dest/opt/tspeek"
[ "$failed" = 0 ] && echo "install: prefix and DESTDIR trees complete"
exit "$failed"
