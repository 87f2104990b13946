#!/bin/sh
# cpack -G DEB builds a tspeek package with the three programs, their man
# pages and the dependencies dpkg-shlibdeps finds.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
(cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(ls "$work"/tspeek_*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' > "$work/contents"
for path in ./usr/bin/stampscan ./usr/bin/hdrlist ./usr/bin/hdrlistpos \
    ./usr/share/man/man1/stampscan.1 ./usr/share/man/man1/hdrlist.1 ./usr/share/man/man1/hdrlistpos.1; do
    if ! grep -qx "$path" "$work/contents"; then
        echo "package lacks $path"
        failed=1
    fi
done
expect_field() {  # field, extended regular expression its value must match
    value=$(dpkg-deb -f "$deb" "$1")
    if ! printf '%s\n' "$value" | grep -Eq "$2"; then
        echo "package field $1: '$value' does not match '$2'"
        failed=1
    fi
}
expect_field Package '^tspeek$'
expect_field Version "^$version"
expect_field Depends 'libc6 \(>= [0-9.]+\)'
expect_field Description 'transport streams'
[ "$failed" = 0 ] && echo "package: $(basename "$deb") complete"
exit "$failed"
