#!/usr/bin/env python3
"""Checks the archives that interop_test.cpp wrote with 7-Zip and bsdtar.

For every manifest in the directory:
  ok:   `7z t` exits 0; the contents that `7z x -so` and `bsdtar -xO` give
        equal the written ones byte for byte (all entries in order);
        `bsdtar -x` into a folder exits 0; every valid UTF-8 name is listed.
  cut:  `7z x` still gives every finished entry with its contents.
  fail: `7z t` fails and says the manifest's message; bsdtar fails too.
  list: (an archive cut before its central directory) `7z l` and
        `bsdtar -t` list every finished entry, with its size for 7-Zip
        (but the last one's: with nothing after it 7-Zip gives no size, for
        any writer's archive).
  intact: (an archive closed after a failure) `7z t` and `bsdtar -xO` accept
        it whole; both list exactly the manifest's entries (those under
        "optional" may be missing).
The password comes from the environment (WL_ARCHIVE_PASSWORD).
Prints "N passed, N failed" and exits non-zero on any failure.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

failures = []
passed = 0


def check(ok, what):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what, flush=True)


def stream_digest(cmd):
    """Runs cmd, hashing its standard output: (exit code, length, sha256, stderr)."""
    h = hashlib.sha256()
    n = 0
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        while True:
            b = p.stdout.read(1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
        rc = p.wait()
        err.seek(0)
        return rc, n, h.hexdigest(), err.read().decode("utf-8", "replace")


def run(cmd, cwd=None):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def check_ok(m, path, pw):
    name = m["archive"]
    rc, out = run(["7z", "t", "-p" + pw, path])
    check(rc == 0 and "Everything is Ok" in out, f"{name}: 7z t ({rc}) {out[-300:]}")
    check("Headers Error" not in out and "Warnings" not in out, f"{name}: 7z t warns: {out[-300:]}")
    for tool, cmd in (("7z x -so", ["7z", "x", "-so", "-p" + pw, path]),
                      ("bsdtar -xO", ["bsdtar", "-xOf", path, "--passphrase", pw])):
        rc, n, digest, err = stream_digest(cmd)
        check(rc == 0, f"{name}: {tool} exit {rc}: {err[-300:]}")
        check(n == m["total"] and digest == m["concat_sha256"],
              f"{name}: {tool} gave {n} bytes {digest}, want {m['total']} {m['concat_sha256']}")
    if m.get("extract_to_disk", True):
        with tempfile.TemporaryDirectory() as d:
            rc, out = run(["bsdtar", "-x", "-f", path, "--passphrase", pw, "-C", d])
            check(rc == 0, f"{name}: bsdtar -x exit {rc}: {out[-300:]}")
    rc, out = run(["7z", "l", "-slt", "-p" + pw, path])
    listed = set()
    for line in out.splitlines():
        if line.startswith("Path = "):
            listed.add(line[len("Path = "):])
    for e in m["entries"]:
        raw = bytes.fromhex(e["name_hex"])
        try:
            want = raw.decode("utf-8")
        except UnicodeDecodeError:
            continue
        check(want in listed, f"{name}: 7z does not list {want!r}")


def check_cut(m, path, pw):
    name = m["archive"]
    with tempfile.TemporaryDirectory() as d:
        run(["7z", "x", "-y", "-p" + pw, "-o" + d, path])
        for e in m["entries"]:
            entry = bytes.fromhex(e["name_hex"]).decode("utf-8")
            f = os.path.join(d, entry)
            ok = os.path.isfile(f) and os.path.getsize(f) == e["size"] and sha_file(f) == e["sha256"]
            check(ok, f"{name}: 7z x did not give the finished entry {entry}")


def listing_7z(path, pw):
    """Path -> Size of every entry 7-Zip lists, and its output."""
    rc, out = run(["7z", "l", "-slt", "-p" + pw, path])
    entries, current = {}, None
    for line in out.splitlines():
        if line.startswith("Path = "):
            current = line[len("Path = "):]
        elif line.startswith("Size = ") and current is not None:
            entries[current] = int(line[len("Size = "):] or 0)
            current = None
    entries.pop(path, None)
    return entries, out


def listing_bsdtar(path, pw):
    p = subprocess.run(["bsdtar", "-tf", path, "--passphrase", pw], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.decode("utf-8", "replace")
    return p.returncode, set(l for l in out.splitlines() if l), out + p.stderr.decode("utf-8", "replace")


def check_list(m, path, pw):
    name = m["archive"]
    listed, out = listing_7z(path, pw)
    rc, names, tout = listing_bsdtar(path, pw)
    for i, e in enumerate(m["entries"]):
        entry = bytes.fromhex(e["name_hex"]).decode("utf-8")
        last = i == len(m["entries"]) - 1
        check(entry in listed and (last or listed[entry] == e["size"]),
              f"{name}: 7z l gives {entry} as {listed.get(entry)}, want {e['size']}: {out[-300:]}")
        check(entry in names, f"{name}: bsdtar -t does not list {entry}: {tout[-300:]}")


def check_intact(m, path, pw):
    name = m["archive"]
    rc, out = run(["7z", "t", "-p" + pw, path])
    check(rc == 0 and "Everything is Ok" in out and "Warnings" not in out and "Headers Error" not in out,
          f"{name}: 7z t ({rc}) {out[-300:]}")
    rc, n, _, err = stream_digest(["bsdtar", "-xOf", path, "--passphrase", pw])
    check(rc == 0, f"{name}: bsdtar -xO exit {rc}: {err[-300:]}")
    want = set(e["name"] for e in m["entries"])
    optional = set(m.get("optional", []))
    listed, _ = listing_7z(path, pw)
    rc, names, tout = listing_bsdtar(path, pw)
    check(rc == 0, f"{name}: bsdtar -t exit {rc}: {tout[-300:]}")
    for tool, got in (("7z l", set(listed)), ("bsdtar -t", names)):
        check(want <= got, f"{name}: {tool} misses {sorted(want - got)}")
        check(got <= want | optional, f"{name}: {tool} lists more: {sorted(got - want - optional)}")


def check_fail(m, path, pw):
    name = m["archive"]
    rc, out = run(["7z", "t", "-p" + pw, path])
    check(rc != 0 and m["7z_message"] in out, f"{name}: 7z t exit {rc}, want the message {m['7z_message']!r}: {out[-300:]}")
    rc, n, _, err = stream_digest(["bsdtar", "-xOf", path, "--passphrase", pw])
    check(rc != 0, f"{name}: bsdtar accepted a damaged entry")


def main():
    d = sys.argv[1]
    pw = os.environ.get("WL_ARCHIVE_PASSWORD", "").strip()
    if not pw:
        print("WL_ARCHIVE_PASSWORD is empty")
        return 1
    manifests = sorted(f for f in os.listdir(d) if f.endswith(".json"))
    if not manifests:
        print("no archives to check in", d)
        return 1
    for mf in manifests:
        with open(os.path.join(d, mf)) as f:
            m = json.load(f)
        path = os.path.join(d, m["archive"])
        print("checking", m["archive"], flush=True)
        {"ok": check_ok, "cut": check_cut, "fail": check_fail, "list": check_list,
         "intact": check_intact}[m["expect"]](m, path, pw)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
