#!/usr/bin/env python3
"""Helpers of bench/wine/run.sh (see there).

    winbench.py merge DRIVE_C HOST      Wine's drive C into the sample's drive C
    winbench.py copied EXTRACTED HOST   the host paths that a run copied, one a line
    winbench.py compare LINUX WINE      how the two lists differ
    winbench.py artifacts LINUX_LOG WINE_LOG [N]
                                        the artifacts that took longest under Wine
    winbench.py profile PERF_DATA COMM EXE [TOP]
                                        where the samples of a run fell (COMM: the program's
                                        process name, for telling it from its children)
"""
import collections
import glob
import json
import os
import re
import subprocess
import sys


def merge(drive_c, host):
    """Lays a fresh prefix's drive C over the sample's C/, so that one tree is
    both the simulated host and the prefix's system drive. Names are matched
    without regard to case (Wine's "windows" is the sample's "Windows") and
    files are hard links. The sample's own files win. The folders that a new
    prefix links into the Linux home (Desktop, Documents, Downloads, ...)
    become empty folders. What Wine cannot show is taken out of the sample:
    its symbolic links (Wine follows them as plain folders: the loop in bob's
    OneDrive settings would be walked to the depth limit) and the facts of
    host.json that only the simulated host knows (junctions, reparse data,
    cloud placeholders, locked files), so that both runs see plain files."""
    c = os.path.join(host, "C")

    def match(parent, name):
        try:
            for e in os.listdir(parent):
                if e.lower() == name.lower():
                    return os.path.join(parent, e)
        except FileNotFoundError:
            pass
        return os.path.join(parent, name)

    def walk(src, dst):
        os.makedirs(dst, exist_ok=True)
        for name in sorted(os.listdir(src)):
            s = os.path.join(src, name)
            d = match(dst, name)
            if os.path.islink(s):
                os.makedirs(d, exist_ok=True)
            elif os.path.isdir(s):
                walk(s, d)
            elif not os.path.lexists(d):
                os.link(s, d)

    links = 0
    for dirpath, dirnames, filenames in os.walk(c):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if os.path.islink(p):
                os.unlink(p)
                links += 1
    walk(drive_c, c)
    path = os.path.join(host, "host.json")
    with open(path) as f:
        desc = json.load(f)
    facts = len(desc.pop("files", {}))
    with open(path, "w") as f:
        json.dump(desc, f, indent=2)
        f.write("\n")
    n = sum(len(fs) for _, _, fs in os.walk(c))
    print("drive C: %d files (Wine's own and the sample's); %d symbolic links and %d host.json facts left out"
          % (n, links, facts))


def copied(extracted, host):
    """Like bench/e2e: the copied files that exist in the tree, by host path."""
    seen = set()
    for p in glob.glob(os.path.join(extracted, "artifacts", "*", "file--*.json")):
        with open(p, encoding="utf-8") as f:
            r = json.load(f)
        path = (r.get("origin") or {}).get("path")
        if r.get("export_path") and path and path.lower() not in seen and \
                os.path.isfile(os.path.join(host, path)):
            seen.add(path.lower())
    for p in sorted(seen):
        print(p)


def compare(linux, wine):
    def load(p):
        with open(p) as f:
            return set(line.strip() for line in f if line.strip())
    a, b = load(linux), load(wine)
    for label, only in [("copied by the Linux build only", a - b), ("copied by the Windows build only", b - a)]:
        if only:
            dirs = collections.Counter(os.path.dirname(p) for p in only)
            print("  %s: %d, in %s" % (label, len(only),
                                       ", ".join("%s (%d)" % (d, n) for d, n in dirs.most_common(4))))


def artifact_times(log):
    """The time of each artifact named in the collection's list and of the
    whole list ("artifacts"). A collection that names other artifacts counts
    their time too: the times overlap and do not add up."""
    out = {}
    for m in re.finditer(r"Collected (\S+) in ([0-9.]+) seconds", open(log, encoding="utf-8", errors="replace").read()):
        out[m.group(1)] = out.get(m.group(1), 0.0) + float(m.group(2))
    return out


def artifacts(linux_log, wine_log, top=10):
    lin, win = artifact_times(linux_log), artifact_times(wine_log)
    print("  %-52s %9s %9s" % ("artifact (times from the logs)", "Linux s", "Wine s"))
    for name, t in sorted(win.items(), key=lambda kv: -kv[1])[:int(top) + 1]:
        if name != "artifacts":
            print("  %-52s %9.1f %9.1f" % (name, lin.get(name, 0.0), t))
    print("  %-52s %9.1f %9.1f" % ("the whole list (%d artifacts)" % (len(win) - 1), lin.get("artifacts", 0.0),
                                   win.get("artifacts", 0.0)))


def exe_symbols(exe):
    """Start addresses and names of a PE file's functions (mingw nm)."""
    r = subprocess.run(["x86_64-w64-mingw32-nm", "-C", "--defined-only", exe], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    syms = []
    for line in r.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tT":
            syms.append((int(parts[0], 16), parts[2]))
    syms.sort()
    return syms


def profile(data, comm, exe, top=8):
    """Splits the samples of a run by process and by where they fell: the
    program's own code, Wine's Windows-side DLLs, Wine's Unix side and the C
    library, and the kernel. Code in a PE image shows as anonymous ("[JIT]")
    to perf: its addresses are named from the executable's symbols."""
    import bisect
    r = subprocess.run(["perf", "script", "-G", "-i", data, "-F", "comm,pid,ip,sym,dso"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True, errors="replace")
    line_re = re.compile(r"^\s*(.*?)\s+(\d+)\s+([0-9a-f]+)\s+(.*?)\s*\((.*)\)\s*$")
    samples = [m.groups() for m in map(line_re.match, r.stdout.splitlines()) if m]
    # The program's process: the one with the most samples under its name
    # (wine64 takes the program's name once it has loaded it).
    pids = collections.Counter(int(s[1]) for s in samples if s[0] == comm)
    pid = pids.most_common(1)[0][0] if pids else -1
    pe = exe.lower().endswith(".exe")
    syms = exe_symbols(exe) if pe else []
    starts = [s for s, _ in syms]
    base = os.path.basename(exe)
    cats = collections.Counter()
    funcs = collections.Counter()
    total = main = 0
    for _, p, ip, sym, dso in samples:
        total += 1
        p, ip = int(p), int(ip, 16)
        if p != pid:
            cats["child processes (the commands' programs)"] += 1
            continue
        main += 1
        if dso.startswith("[kernel"):
            cats["kernel"] += 1
        elif os.path.basename(dso) == base or (pe and (dso.startswith("[JIT]") or "/perf-" in dso) and starts and
                                               starts[0] <= ip < starts[-1] + 0x100000):
            cats["the program's own code"] += 1
            if pe:
                i = bisect.bisect_right(starts, ip) - 1
                sym = syms[i][1] if i >= 0 else "?"
            name = re.sub(r"\(anonymous namespace\)::|\{lambda\(.*", "", sym)
            funcs[name.split("(")[0].split("<")[0][:60] or "?"] += 1
        elif pe and dso.lower().endswith((".dll", ".drv", ".exe")):
            cats["Wine's Windows-side DLLs (%s)" % "ntdll, kernelbase, msvcrt, ..."] += 1
        elif pe and (".so" in dso or "wine" in dso):
            cats["Wine's Unix side and the C library"] += 1
        elif ".so" in dso:
            cats["library %s" % os.path.basename(dso).split(".so")[0]] += 1
        else:
            cats["other (%s)" % dso[:30]] += 1
    if not total:
        print("  no samples")
        return
    for name, n in cats.most_common():
        print("  %5.1f%%  %s" % (100.0 * n / total, name))
    own = sum(funcs.values())
    if own and int(top) > 0:
        print("  the program's own code by function (%% of all samples): %s" % ", ".join(
            "%s %.1f%%" % (f, 100.0 * n / total) for f, n in funcs.most_common(int(top))))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"merge": merge, "copied": copied, "compare": compare, "artifacts": artifacts, "profile": profile}[cmd](*args)


if __name__ == "__main__":
    main()
