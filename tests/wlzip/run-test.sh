#!/usr/bin/env bash
# Runs a test program, under the emulator (Wine) unless the first argument
# is "native". Wine's services are started first with no tie to the
# caller's output: started by the test itself they would inherit its output
# pipe and keep ctest waiting after the test ended.
#   run-test.sh <emulator|native> <program> [args...]
set -u
emu="$1"
shift
if [ "$emu" = native ]; then
  exec "$@"
fi
"$emu" cmd /c exit </dev/null >/dev/null 2>&1 || true
exec "$emu" "$@"
