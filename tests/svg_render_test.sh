#!/bin/sh
# tscheck --svg through a real renderer: rsvg-convert draws each picture of
# the sample and the corpus to PNG, and svg_render_test.py reads the PNG.
# Skips (exit 77) where rsvg-convert (Debian: librsvg2-bin) or python3 is
# missing. Arguments: source folder, tscheck.
set -eu
for tool in rsvg-convert python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found (rsvg-convert is in Debian's librsvg2-bin)"
    exit 77
  fi
done
exec python3 "$1/tests/svg_render_test.py" "$1" "$2"
