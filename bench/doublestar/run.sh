#!/usr/bin/env bash
# Builds and runs the glob engine's benchmark against find(1).
#   bench/doublestar/run.sh [--root DIR] [--entries N] [--runs N]
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${WL_BUILD_DIR:-$top/build/native}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 2 --target bench_doublestar
exec "$build/bench_doublestar" "$@"
