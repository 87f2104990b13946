#!/bin/sh
# The template unit of contrib/ passes systemd-analyze verify, with the
# program it starts at the path of this build's tscheck.
# Usage: systemd_unit_test.sh SOURCE_DIR TSCHECK
set -eu
src=$1
tscheck=$2
command -v systemd-analyze > /dev/null 2>&1 ||
    { echo "SKIP: systemd-analyze is not installed (apt-get install systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/tscheck|$tscheck|" "$src/contrib/tscheck@.service" > "$work/tscheck@.service"
# verify wants an instance; the environment file is read only at start.
cp "$work/tscheck@.service" "$work/tscheck@news.service"
out=$(cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/tscheck@news.service" 2>&1) || {
    echo "$out"; exit 1; }
if [ -n "$out" ]; then
    echo "systemd-analyze verify: $out"
    exit 1
fi
echo "tscheck@.service verifies"
