#!/usr/bin/env bash
# The default collection of the scaled sample host by the Windows build
# under wine64 against the Linux build on the same tree, and where the
# Windows run's time goes.
#
#   bench/wine/run.sh [--calls] [small-files] [large-files]
#
# Sizes as bench/e2e (20,000 small files, 4 event logs of 64 MiB) unless
# given. Uses build/native (wrackline, wrackline-password) and build/win64
# (wrackline.exe, wrackline-password.exe), built beforehand; WL_NATIVE_BUILD
# and WL_WIN64_BUILD name other build directories; WL_BENCH_KEEP=1 keeps the
# work directory (the tree, both archives and logs, perf data) for a look.
#
# One tree for both: the sample host's drive C, with a fresh Wine prefix's
# own drive C (C:\windows, C:\users\<you>, C:\ProgramData, ...) laid over it
# as hard links, is the prefix's drive C (a dosdevices link) and the
# simulated host's drive C; drive D is the sample's NTFS image as a raw
# volume ("d::") over an empty folder, as in tests/e2e/wine_test.py. What
# Wine cannot show (symbolic links, the junction, reparse and cloud facts of
# host.json) is taken out of the tree for both runs. The program and its
# output are on drive O: (only the Windows run has that drive). The
# prefix's server is started first and kept running, so its start is not in
# the Windows time; the cost of starting a Windows program is printed apart.
#
# Prints both wall times and their ratio, the files each run copied (read
# from the archives' records with 7z), the peak memory of each (the Windows
# figure includes Wine's own libraries), the CPU time of the Wine process
# and of wineserver, the system calls of each run and wineserver's replies
# (perf tracepoints), a sampled profile of each run (perf, when it can
# record), the cost of one wineserver request before and after the Windows
# run (bench/wine/roundtrip.c) and the artifacts that took longest under Wine.
#
# --calls: then runs the Windows build a second time, untimed, on the same
# tree and counts its NT calls and its requests to wineserver with uprobes on
# Wine's ntdll.so (perf probe; needs root). The probes are removed at the end.
# That run takes as long as the first: give smaller sizes for a quick count.
set -euo pipefail
calls=0
if [ "${1:-}" = "--calls" ]; then
  calls=1
  shift
fi
top="$(cd "$(dirname "$0")/../.." && pwd)"
native="${WL_NATIVE_BUILD:-$top/build/native}"
win64="${WL_WIN64_BUILD:-$top/build/win64}"
small="${1:-20000}"
large="${2:-4}"
for f in "$native/wrackline" "$native/wrackline-password" "$win64/wrackline.exe" "$win64/wrackline-password.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build it first (see README)" >&2; exit 2; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/wl-bench-wine.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
ntdll_so=/usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ntdll.so
probes=(wine_server_call NtCreateFile NtOpenFile NtClose NtQueryInformationFile NtQueryDirectoryFile
        NtQueryAttributesFile NtQueryFullAttributesFile NtQueryVolumeInformationFile NtReadFile NtWriteFile
        NtFsControlFile NtDeviceIoControlFile NtQueryObject)
cleanup() {
  if [ $calls = 1 ]; then perf probe -q -d 'probe_wlbench:*' >/dev/null 2>&1 || true; fi
  "$server" -k >/dev/null 2>&1 || true
  "$server" -w >/dev/null 2>&1 || true
  if [ -n "${WL_BENCH_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
perf_ok=0
if command -v perf >/dev/null 2>&1 && perf record -q -o "$work/probe.data" -- true >/dev/null 2>&1; then
  perf_ok=1
fi
tp_ok=0
if [ $perf_ok = 1 ] && perf stat -x, -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  tp_ok=1
fi
echo "== load before: $(uptime)"

echo "== making the scaled sample host ($small small files, $large event logs of 64 MiB)"
python3 "$top/scripts/make-sample-host" "$work/host" --bench --small-files "$small" --large-files "$large" >/dev/null

echo "== a fresh Wine prefix, its drive C laid over the sample's"
"$wine" wineboot -i >/dev/null 2>&1
"$server" -w
python3 "$top/bench/wine/winbench.py" merge "$WINEPREFIX/drive_c" "$work/host"
devices="$WINEPREFIX/dosdevices"
rm -f "$devices"/[a-y]: "$devices"/[a-y]:: "$devices/z:"
mkdir -p "$work/wout" "$work/lout"
ln -s "$work/host/C" "$devices/c:"
ln -s "$work/host/D" "$devices/d:"
ln -s "$work/host/images/d.img" "$devices/d::"
ln -s "$work/wout" "$devices/o:"
cp "$win64/wrackline.exe" "$win64/wrackline-password.exe" "$work/wout/"
# A persistent server, and the prefix's services started before the clock.
"$server" -p
(cd "$work/wout" && "$wine" cmd /c exit </dev/null >/dev/null 2>&1) || true
ws_pid=""
for p in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
  if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then ws_pid=$p; fi
done
s0=$(date +%s.%N)
(cd "$work/wout" && "$wine" 'o:\wrackline-password.exe' </dev/null >"$work/wpassword" 2>/dev/null)
s1=$(date +%s.%N)
wpassword="$(tr -d '\r' < "$work/wpassword" | tail -n 1)"
# The cost of one server request on this machine now (bench/wine/roundtrip.c).
roundtrip() {
  (cd "$work/wout" && for i in 1 2 3; do "$wine" 'o:\roundtrip.exe' 20000 </dev/null 2>/dev/null | tr -d '\r'; done) |
    sort -n | sed -n 2p
}
x86_64-w64-mingw32-gcc -O2 -o "$work/wout/roundtrip.exe" "$top/bench/wine/roundtrip.c"
rt_before="$(roundtrip)"
lpassword="$("$native/wrackline-password")"

# Runs a command, with a sampled profile when perf records (99 samples a
# second, no call graphs: it costs next to nothing) and system call counts.
measured() {  # name command...
  local name="$1"; shift
  if [ $perf_ok = 1 ]; then
    set -- perf record -q -F 99 -o "$work/$name.data" -- "$@"
  fi
  if [ $tp_ok = 1 ]; then
    set -- perf stat -x, -o "$work/$name.stat" -e raw_syscalls:sys_enter -- "$@"
  fi
  "$@"
}

echo "== Linux build on the simulated host"
sync
t0=$(date +%s.%N)
WRACKLINE_SIM_ROOT="$work/host" measured linux /usr/bin/time -f "%M %U %S" -o "$work/linux.time" \
  "$native/wrackline" -o "$work/lout" >/dev/null
t1=$(date +%s.%N)

echo "== Windows build under wine64"
sync
ws_before="$(awk '{print $14, $15}' "/proc/$ws_pid/stat" 2>/dev/null || echo "0 0")"
if [ $tp_ok = 1 ] && [ -n "$ws_pid" ]; then
  perf stat -x, -o "$work/server.stat" -e raw_syscalls:sys_enter,syscalls:sys_enter_write,syscalls:sys_enter_writev \
    -p "$ws_pid" &
  ws_stat=$!
fi
if [ $perf_ok = 1 ] && [ -n "$ws_pid" ]; then
  perf record -q -F 99 -o "$work/server.data" -p "$ws_pid" &
  ws_rec=$!
fi
w0=$(date +%s.%N)
(cd "$work/wout" && measured wine /usr/bin/time -f "%M %U %S" -o "$work/wine.time" \
  "$wine" 'o:\wrackline.exe' -o 'o:\' </dev/null >"$work/wine.console" 2>&1)
w1=$(date +%s.%N)
ws_after="$(awk '{print $14, $15}' "/proc/$ws_pid/stat" 2>/dev/null || echo "0 0")"
for p in ${ws_stat:-} ${ws_rec:-}; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
rt_after="$(roundtrip)"
echo "== load after: $(uptime)"

# What each run copied, as host paths.
for side in linux wine; do
  out="$work/lout"; pw="$lpassword"
  [ $side = wine ] && { out="$work/wout"; pw="$wpassword"; }
  mkdir -p "$work/x-$side"
  7z x -y -p"$pw" -o"$work/x-$side" "$(ls "$out"/*.zip)" 'artifacts/*' >/dev/null
  python3 "$top/bench/wine/winbench.py" copied "$work/x-$side" "$work/host" > "$work/copied-$side"
done

ticks=$(getconf CLK_TCK)
python3 - "$t0" "$t1" "$w0" "$w1" "$s0" "$s1" "$(cat "$work/linux.time")" "$(cat "$work/wine.time")" \
  "$ws_before" "$ws_after" "$ticks" "$(wc -l < "$work/copied-linux")" "$(wc -l < "$work/copied-wine")" \
  "$rt_before" "$rt_after" <<'PY'
import sys
t0, t1, w0, w1, s0, s1 = map(float, sys.argv[1:7])
lm, lu, ls = sys.argv[7].split()
wm, wu, wsys = sys.argv[8].split()
b, a, ticks = sys.argv[9].split(), sys.argv[10].split(), int(sys.argv[11])
su, ss = (int(a[0]) - int(b[0])) / ticks, (int(a[1]) - int(b[1])) / ticks
lin, win = t1 - t0, w1 - w0
print("files copied: Linux build %s, Windows build %s" % (sys.argv[12], sys.argv[13]))
print("Linux build:   %7.2f s, CPU %.1f s user + %.1f s system, peak memory %.1f MiB"
      % (lin, float(lu), float(ls), int(lm) / 1024))
print("Windows build: %7.2f s, CPU %.1f s user + %.1f s system, peak memory %.1f MiB (with Wine's libraries)"
      % (win, float(wu), float(wsys), int(wm) / 1024))
print("  wineserver during the run: CPU %.1f s user + %.1f s system" % (su, ss))
print("  starting a Windows program under the running server: %.2f s" % (s1 - s0))
print("  one request to wineserver (create or close an event, median of 3 x 40,000): %s us before the run, %s us after"
      % (sys.argv[14], sys.argv[15]))
print("ratio Windows/Linux: %.2f (the Windows build under Wine takes that many times as long)" % (win / lin))
PY
python3 "$top/bench/wine/winbench.py" compare "$work/copied-linux" "$work/copied-wine"

count() {  # stat-file event
  [ -f "$1" ] && awk -F, -v e="$2" '$3 == e {print $1}' "$1" | head -n 1
}
if [ $tp_ok = 1 ]; then
  echo "system calls: Linux run $(count "$work/linux.stat" raw_syscalls:sys_enter)," \
       "Windows run $(count "$work/wine.stat" raw_syscalls:sys_enter) (Wine process and its children)," \
       "wineserver $(count "$work/server.stat" raw_syscalls:sys_enter)"
  echo "  wineserver writes (its replies and wake-ups): $(( $(count "$work/server.stat" syscalls:sys_enter_write) + $(count "$work/server.stat" syscalls:sys_enter_writev) ))"
fi
if [ $perf_ok = 1 ]; then
  echo "where the Linux run's samples fell (perf, 99 Hz):"
  python3 "$top/bench/wine/winbench.py" profile "$work/linux.data" wrackline "$native/wrackline"
  echo "where the Windows run's samples fell (perf, 99 Hz):"
  python3 "$top/bench/wine/winbench.py" profile "$work/wine.data" wrackline.exe "$win64/wrackline.exe"
  if [ -f "$work/server.data" ]; then
    echo "where wineserver's samples fell:"
    python3 "$top/bench/wine/winbench.py" profile "$work/server.data" wineserver64 /usr/lib/wine/wineserver64 0
  fi
else
  echo "perf does not record here: no profile (the artifact times below come from the logs)"
fi
python3 "$top/bench/wine/winbench.py" artifacts "$(ls "$work"/lout/*.log)" "$(ls "$work"/wout/*.log)" 12

if [ $calls = 1 ]; then
  echo "== the Windows build again, its NT calls and server requests counted (uprobes on Wine's ntdll.so)"
  events=()
  for f in "${probes[@]}"; do
    arg=""
    # Wine's system calls take the Windows calling convention: the fifth
    # argument (the information class) is on the stack, past the return
    # address and the four register slots.
    [ "$f" = NtQueryInformationFile ] && arg=" class=+40(%sp):u32"
    perf probe -q -x "$ntdll_so" -a "probe_wlbench:$f=$f$arg" >/dev/null
    events+=(-e "probe_wlbench:$f")
  done
  # FileAttributeTagInformation (35), which Wine 8 answers only through the
  # server, and not at all.
  events+=(-e probe_wlbench:NtQueryInformationFile --filter 'class == 35')
  mkdir -p "$work/wout/again"
  (cd "$work/wout" && perf stat -x, -o "$work/calls.stat" "${events[@]}" -- \
    "$wine" 'o:\wrackline.exe' -o 'o:\again' </dev/null >"$work/calls.console" 2>&1) ||
    { echo "  the run ended with status $?:"; tail -n 5 "$work/calls.console"; }
  python3 - "$work/calls.stat" "$(wc -l < "$work/copied-wine")" <<'PY'
import sys
rows = [l.strip().split(",") for l in open(sys.argv[1]) if l.strip() and not l.startswith("#")]
files = int(sys.argv[2])
seen = set()
print("  %-44s %10s %9s" % ("call (Wine's ntdll.so)", "count", "per file"))
for r in rows:
    name = r[2].split(":", 1)[-1]
    if name in seen:
        name += " (FileAttributeTagInformation)"
    seen.add(name)
    n = int(r[0]) if r[0].isdigit() else 0
    print("  %-44s %10d %9.1f" % (name, n, n / max(files, 1)))
print("  (per file: per file that the first Windows run copied, %d)" % files)
PY
fi
