#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run    install what the main job needs, build the Linux program, run the main job
#   ./dev.sh test   install dependencies, build the three targets, run every test
#   ./dev.sh build  build the three targets only
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
cd "$top"
jobs="$(nproc 2>/dev/null || echo 2)"
export WL_WINEPREFIX="${WL_WINEPREFIX:-$top/build/wineprefix}"

configure_build() {  # dir [cmake args...]
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs"
}

build_all() {
  configure_build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
  configure_build build/win64 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
  # The release build: 32-bit, built and checked but never run here.
  configure_build build/win32 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF
}

passed=0
failed=0
failures=()
step() {  # name command...
  local name="$1"; shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

ctest_count() {  # dir label
  local dir="$1" label="$2" out rc
  set +e
  out="$(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1800 2>&1)"
  rc=$?
  set -e
  if [ $rc -eq 0 ]; then
    echo "$out" | tail -n 40
  else
    # The whole output: a failed test's own output is in the middle of it.
    echo "$out"
  fi
  local p f
  p=$(echo "$out" | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' | awk '{print $1-$2}')
  f=$(echo "$out" | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ $rc -ne 0 ]; then
    failures+=("$label")
    [ -n "$f" ] || failed=$((failed + 1))
  fi
}

usage_under_wine() {
  local out rc
  set +e
  out="$("$top/scripts/wine-run" build/win64/wrackline.exe -h 2>&1)"
  rc=$?
  set -e
  echo "$out"
  [ $rc -eq 2 ] && grep -q -- "-o string" <<< "$out"
}

cmd="${1:-}"
case "$cmd" in
  build)
    bash "$top/scripts/install-deps"
    build_all
    ;;
  run)
    bash "$top/scripts/install-deps" --main
    # The main job needs the Linux program and its password tool only, in a
    # build of their own without tests; the Windows builds are made by
    # `./dev.sh build` (and by `./dev.sh test`).
    configure_build build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF
    # The main job: the default collection of the sample host (a simulated
    # Windows machine made by scripts/make-sample-host) by the Linux build.
    sample="$top/build/sample-host"
    out="$top/build/sample-run"
    echo "== making the sample host in $sample"
    python3 "$top/scripts/make-sample-host" "$sample" >/dev/null
    mkdir -p "$out"
    echo "== collecting: WRACKLINE_SIM_ROOT=$sample build/main/wrackline -o $out"
    set +e
    WRACKLINE_SIM_ROOT="$sample" build/main/wrackline -o "$out"
    rc=$?
    set -e
    echo "exit status $rc"
    zip="$(ls -t "$out"/*.zip 2>/dev/null | head -n 1)"
    log="$(ls -t "$out"/*.log 2>/dev/null | head -n 1)"
    echo "== archive: $zip"
    echo "== log:     $log"
    if [ -n "$zip" ]; then
      echo "== the archive as 7-Zip lists it (password: build/main/wrackline-password)"
      7z l -p"$(build/main/wrackline-password)" "$zip" | tail -n 25
      7z t -p"$(build/main/wrackline-password)" "$zip" | tail -n 3
    fi
    echo "== the release build for Windows: ./dev.sh build makes build/win32/wrackline.exe (32-bit, the release)"
    echo "   and build/win64/wrackline.exe"
    [ $rc -eq 0 ]
    ;;
  test)
    bash "$top/scripts/install-deps"
    build_all
    echo "== native tests"
    ctest_count build/native native
    echo "== Windows tests under Wine"
    ctest_count build/win64 wine
    step "wrackline.exe -h under Wine prints the usage and exits with 2" usage_under_wine
    step "Windows XP imports of the release build" "$top/scripts/check-xp-imports" build/win32/wrackline.exe
    step "Windows XP imports of the release wrackline-verify" "$top/scripts/check-xp-imports" build/win32/wrackline-verify.exe
    # Every Wine prefix the tests made keeps a persistent server: stop them all.
    find "$top/build" -maxdepth 3 -name system.reg 2>/dev/null | while read -r reg; do
      WINEPREFIX="$(dirname "$reg")" /usr/lib/wine/wineserver -k 2>/dev/null || true
    done || true
    if [ ${#failures[@]} -gt 0 ]; then
      echo "failed: ${failures[*]}"
    fi
    echo "$passed passed, $failed failed"
    [ $failed -eq 0 ] && [ ${#failures[@]} -eq 0 ]
    ;;
  *)
    echo "usage: $0 run|test|build" >&2
    exit 2
    ;;
esac
