#!/usr/bin/env bash
# A burst of title events on a large library against its snapshot load (page_events_bench.mjs),
# in Debian's chromium on the page set built in BUILD_DIR (a configure with the page set on,
# built).
#
#   bench/page_events_bench.sh BUILD_DIR [ROUNDS] [SIZES] [BOUND_S]
#
# ROUNDS (default 3) alternations per size; SIZES a comma-separated list (default
# 20000,100000); BOUND_S (default 180) the seconds after which a burst is given up.
set -euo pipefail
build="$1"
stage="$build/launcher/ui/web"
if [ ! -f "$stage/build.stamp" ]; then
  echo "no built page set in $stage: configure with RAVN_BUILD_UI=ON and build" >&2
  exit 2
fi
RAVN_UI_STAGE="$(cd "$stage" && pwd)" RAVN_UI_DIST="$(cd "$stage/dist" && pwd)" \
  RAVN_BENCH_ROUNDS="${2:-3}" RAVN_BENCH_SIZES="${3:-20000,100000}" RAVN_BENCH_BOUND_S="${4:-180}" TZ=UTC \
  node "$(dirname "$0")/page_events_bench.mjs"
