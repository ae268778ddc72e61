#!/usr/bin/env bash
# The page's library at size against a 6-title library (page_library_bench.mjs), in Debian's
# chromium on the page set built in BUILD_DIR (a configure with the page set on, built).
#
#   bench/page_library_bench.sh BUILD_DIR [ROUNDS] [SIZES]
#
# ROUNDS (default 4) alternations per size; SIZES a comma-separated list (default 500,100000).
set -euo pipefail
build="$1"
stage="$build/launcher/ui/web"
if [ ! -f "$stage/build.stamp" ]; then
  echo "no built page set in $stage: configure with RAVN_BUILD_UI=ON and build" >&2
  exit 2
fi
RAVN_UI_STAGE="$(cd "$stage" && pwd)" RAVN_UI_DIST="$(cd "$stage/dist" && pwd)" \
  RAVN_BENCH_ROUNDS="${2:-4}" RAVN_BENCH_SIZES="${3:-500,100000}" TZ=UTC \
  node "$(dirname "$0")/page_library_bench.mjs"
