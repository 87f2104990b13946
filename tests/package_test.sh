#!/bin/sh
# cpack -G DEB builds a tspeek package with the four programs, their man
# pages gzipped, the copyright file and changelog Debian asks for, the
# permissions it asks for, and the dependencies dpkg-shlibdeps finds. Where
# lintian is installed, it must find no error in the package.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
(cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(ls "$work"/tspeek_*.deb)
# "mode path" for every file and folder of the package.
dpkg-deb -c "$deb" | awk '{ print $1, $6 }' > "$work/contents"
expect_entry() {  # mode, path
    if ! grep -qxF -e "$1 $2" "$work/contents"; then
        echo "package lacks $2 with mode $1"
        failed=1
    fi
}
for program in stampscan hdrlist hdrlistpos tscheck; do
    expect_entry -rwxr-xr-x "./usr/bin/$program"
    expect_entry -rw-r--r-- "./usr/share/man/man1/$program.1.gz"
done
expect_entry -rw-r--r-- ./usr/share/doc/tspeek/copyright
expect_entry -rw-r--r-- ./usr/share/doc/tspeek/changelog.gz
expect_entry -rw-r--r-- ./usr/share/doc/tspeek/tscheck-page.png
if grep -q '\.1$' "$work/contents"; then
    echo "package has uncompressed man pages:"
    grep '\.1$' "$work/contents"
    failed=1
fi
if awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$work/contents" | grep -q .; then
    echo "package folders not 0755:"
    awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$work/contents"
    failed=1
fi

# The files as they are in the package.
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
for program in stampscan hdrlist hdrlistpos tscheck; do
    if ! gzip -dc "$work/root/usr/share/man/man1/$program.1.gz" | cmp -s - "$src/doc/$program.1"; then
        echo "usr/share/man/man1/$program.1.gz is not doc/$program.1 gzipped"
        failed=1
    fi
done
if [ "$(head -n 1 "$work/root/usr/share/doc/tspeek/copyright")" != \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]; then
    echo "copyright file is not in the machine-readable format"
    failed=1
fi
top=$(gzip -dc "$work/root/usr/share/doc/tspeek/changelog.gz" | head -n 1)
if [ "$top" != "tspeek ($version) unstable; urgency=medium" ]; then
    echo "changelog: the latest entry is '$top', not version $version"
    failed=1
fi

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
expect_field Description 'tscheck'

if command -v lintian > /dev/null 2>&1; then
    if ! lintian --fail-on error "$deb" > "$work/lintian" 2>&1; then
        echo "lintian finds errors:"
        cat "$work/lintian"
        failed=1
    fi
else
    echo "lintian not installed: its check of the package is skipped"
fi
[ "$failed" = 0 ] && echo "package: $(basename "$deb") complete"
exit "$failed"
