#!/bin/sh
# contrib/prometheus through promtool: the scrape config (and the feed
# files it names), the alert rules, and the rules' unit tests. Skips (exit
# 77) where promtool (Debian: prometheus) is missing. Argument: source
# folder (default: the one this script is in).
set -eu
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIP: promtool not found (it is in Debian's prometheus)"
  exit 77
fi
dir="${1:-$(dirname "$0")/..}/contrib/prometheus"
promtool check config "$dir/prometheus.yml"
promtool check rules "$dir/tscheck.rules.yml"
promtool test rules "$dir/tscheck.rules.test.yml"
promtool check rules "$dir/tscheck-fleet.rules.yml"
promtool test rules "$dir/tscheck-fleet.rules.test.yml"
