#!/usr/bin/env bash
# Builds and runs the store benchmark: the store against 7-Zip on the same
# data. Extra arguments go to the benchmark (--scale 0.1 for a quick run).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$top/build/native"
# A build directory made earlier (by dev.sh or by hand) is used as it is.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target wl_bench_store -j 2 >/dev/null
exec "$build/wl_bench_store" "$@"
