#!/bin/sh
# The units of contrib/ pass systemd-analyze verify, with the program they
# start at the path of this build's tscheck: the template unit, one probe
# per feed, and the fleet unit, one probe for the feeds of a file.
# Usage: systemd_unit_test.sh SOURCE_DIR TSCHECK
set -eu
src=$1
tscheck=$2
command -v systemd-analyze > /dev/null 2>&1 ||
    { echo "SKIP: systemd-analyze is not installed (apt-get install systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# verify wants an instance of a template; the environment files are read
# only at start.
sed "s|/usr/bin/tscheck|$tscheck|" "$src/contrib/tscheck@.service" > "$work/tscheck@.service"
cp "$work/tscheck@.service" "$work/tscheck@news.service"
sed "s|/usr/bin/tscheck|$tscheck|" "$src/contrib/tscheck-fleet.service" > "$work/tscheck-fleet.service"
for unit in tscheck@news.service tscheck-fleet.service; do
    out=$(cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/$unit" 2>&1) || {
        echo "$unit: $out"; exit 1; }
    if [ -n "$out" ]; then
        echo "systemd-analyze verify $unit: $out"
        exit 1
    fi
    echo "$unit verifies"
done
# systemctl reload of the fleet is a SIGHUP to the probe, which reads its
# feeds again.
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$src/contrib/tscheck-fleet.service" ||
    { echo "tscheck-fleet.service: systemctl reload does not send SIGHUP"; exit 1; }
