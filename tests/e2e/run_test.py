#!/usr/bin/env python3
"""Whole runs of the program on small simulated hosts.

Each case builds its own host tree, runs the real executable with its own
temporary folder (so that the work directory can be checked afterwards) and
reads the archive back with 7-Zip.

Usage: run_test.py <wrackline> <wrackline-password> [unittest args]
"""
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from wlcheck import tree_digest

EXE = None
PASSWORD = None

SUMMARIES = [
    "summary/collector_environment.txt",
    "summary/collector_version.txt",
    "summary/sizes.json",
    "summary/truncations.json",
    "summary/unreadable_dirs.json",
    "summary/server_service.json",
    "summary/cim.json",
    "summary/drives.json",
]

# A command that outlives any patience: powershell.exe is the first program
# the default selection runs.
SLOW_PROGRAM = "#!/bin/sh\necho $$ > '{pidfile}'\nexec sleep 600\n"
# The same, with a grandchild that leaves the process tree and keeps the
# output pipe open: after the kill the run waits for the pipe, which holds it
# long enough for a second signal.
ESCAPING_PROGRAM = ("#!/bin/sh\necho $$ > '{pidfile}'\n"
                    "setsid sh -c 'echo $$ > \"{pidfile}.escaped\"; exec sleep 600' &\n"
                    "exec sleep 600\n")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


class Host:
    """A small simulated host: drive C with Windows and two profiles."""

    def __init__(self, base, host_json=None, slow_powershell=None):
        self.root = os.path.join(base, "host")
        c = os.path.join(self.root, "C")
        write(os.path.join(c, "Windows/System32/config/SYSTEM"), b"regf" + bytes(4092))
        write(os.path.join(c, "Windows/System32/drivers/etc/hosts"), "127.0.0.1 localhost\n")
        write(os.path.join(c, "Users/alice/NTUSER.DAT"), b"regf" + b"\x01" * 8188)
        write(os.path.join(c, "Users/bob/NTUSER.DAT"), b"regf" + b"\x02" * 100)
        write(os.path.join(c, "Users/alice/AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt"),
              "Get-Process\nInvoke-WebRequest http://example.invalid/x.ps1\n")
        if slow_powershell:
            self.pidfile = os.path.join(base, "slow.pid")
            write(os.path.join(c, "Windows/System32/WindowsPowerShell/v1.0/powershell.exe"),
                  slow_powershell.format(pidfile=self.pidfile), 0o755)
        desc = {"hostname": "E2EHOST"}
        desc.update(host_json or {})
        write(os.path.join(self.root, "host.json"), json.dumps(desc))


class Run:
    def __init__(self, base, host, out=None):
        self.base = base
        self.host = host
        self.out = out or os.path.join(base, "out")
        self.tmp = os.path.join(base, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.env = dict(os.environ, WRACKLINE_SIM_ROOT=host.root, TMPDIR=self.tmp)

    def start(self):
        return subprocess.Popen([EXE, "-o", self.out], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, cwd=self.base)

    def run(self, timeout=600):
        p = self.start()
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode(errors="replace")

    def files(self, ext):
        return sorted(glob.glob(os.path.join(self.out, "*." + ext)))

    def leftover_work_dirs(self):
        return [d for d in os.listdir(self.tmp) if d.startswith("wl")]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def seven_zip(*args):
    return subprocess.run(["7z", *args, "-p" + PASSWORD], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace")


def archive_paths(zip_path):
    r = seven_zip("l", "-slt", "-ba", zip_path)
    return [l[len("Path = "):] for l in r.stdout.splitlines() if l.startswith("Path = ")], r


def extract(zip_path, dest):
    r = seven_zip("x", "-y", "-o" + dest, zip_path)
    return r


class E2ETest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="wl-e2e-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def checkArchive(self, zip_path):
        r = seven_zip("t", zip_path)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Everything is Ok", r.stdout)

    def test_normal_run(self):
        host = Host(self.base)
        before = tree_digest(host.root)
        run = Run(self.base, host)
        rc, out = run.run()
        self.assertEqual(rc, 0, out)
        lines = out.rstrip("\n").splitlines()
        self.assertRegex(lines[-1], r"^Collection done\. Archive entries: \d+ \(.+=\d+.*\)$")
        self.assertRegex(lines[-3], r"^Collected \d+ bytes \(uncompressed\) in \d+ entries")
        [zip_path] = run.files("zip")
        # Chain of custody: the closed archive's digest and size, on the
        # console and in the log file.
        with open(zip_path, "rb") as f:
            data = f.read()
        custody = "Archive %s: SHA-256 %s, %d bytes" % (zip_path, hashlib.sha256(data).hexdigest(), len(data))
        self.assertEqual(lines[-2], custody)
        [log_path] = run.files("log")
        self.assertEqual(os.path.basename(zip_path)[:-4], os.path.basename(log_path)[:-4])
        self.assertRegex(os.path.basename(zip_path), r"^E2EHOST_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.zip$")
        self.checkArchive(zip_path)
        names, _ = archive_paths(zip_path)
        for s in SUMMARIES:
            self.assertIn(s, names)
        self.assertIn("artifacts/_config/definitions.json", names)
        self.assertIn("artifacts/_config/artifacts.json", names)
        self.assertEqual(run.leftover_work_dirs(), [])
        self.assertEqual(tree_digest(host.root), before, "the run wrote into the host tree")

        dest = os.path.join(self.base, "x")
        self.assertEqual(extract(zip_path, dest).returncode, 0)
        # The archive's log begins with the version line; the console's first
        # line is the same text.
        logs = sorted(glob.glob(os.path.join(dest, "logs", "*")))
        self.assertTrue(logs, "no log in the archive")
        with open(logs[0], errors="replace") as f:
            first = f.readline()
        self.assertIn(lines[0], first)
        with open(log_path) as f:
            self.assertIn(custody, f.read())
        # The copied profile hive: the record's digests are those of the file.
        hive = os.path.join(host.root, "C/Users/alice/NTUSER.DAT")
        with open(hive, "rb") as f:
            data = f.read()
        want = hashlib.sha256(data).hexdigest()
        found = False
        for rec_path in glob.glob(os.path.join(dest, "artifacts", "*", "file--*.json")):
            with open(rec_path) as f:
                rec = json.load(f)
            hashes = rec.get("hashes", {})
            if hashes.get("SHA-256") != want:
                continue
            found = True
            self.assertEqual(hashes.get("MD5"), hashlib.md5(data).hexdigest())
            self.assertEqual(hashes.get("SHA-1"), hashlib.sha1(data).hexdigest())
            self.assertEqual(rec.get("size"), len(data))
            with open(os.path.join(dest, rec["export_path"]), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertTrue(found, "no record of alice's NTUSER.DAT with its SHA-256")
        # The knowledge base: the system root and the profiles were resolved
        # by their providing artifacts, whose records are in the archive.
        dirs = {}
        for rec_path in glob.glob(os.path.join(dest, "artifacts", "*", "directory--*.json")):
            with open(rec_path) as f:
                dirs.setdefault(os.path.basename(os.path.dirname(rec_path)), set()).add(json.load(f)["path"])
        self.assertIn("C/Windows", dirs.get("WindowsEnvironmentVariableSystemRoot", set()))
        self.assertLessEqual({"C/Users/alice", "C/Users/bob"}, dirs.get("WindowsDefaultPaths", set()))

    def test_without_administrator_rights(self):
        host = Host(self.base, {"admin": False})
        run = Run(self.base, host)
        rc, out = run.run()
        self.assertEqual(rc, 1, out)
        self.assertEqual(run.files("zip"), [])
        self.assertEqual(run.leftover_work_dirs(), [])
        [log_path] = run.files("log")
        with open(log_path) as f:
            log = f.read()
        for want in ["Start to collect forensic artifacts. This might take a while.", "Need to be windows admin"]:
            self.assertIn(want, log)
        # The permission error follows the line above, on the console too.
        self.assertRegex(out, r"(?i)(permission|access).*denied")
        self.assertNotIn("Collecting", out)

    def test_second_run_in_the_same_second_appends_to_the_log(self):
        host = Host(self.base)
        for attempt in range(4):
            out_dir = os.path.join(self.base, "out%d" % attempt)
            # Start just after a second boundary so that both runs fall in it.
            time.sleep(1 - (time.time() % 1) + 0.01)
            rc1, out1 = Run(self.base, host, out_dir).run()
            rc2, out2 = Run(self.base, host, out_dir).run()
            self.assertEqual((rc1, rc2), (0, 0), out1 + out2)
            logs = glob.glob(os.path.join(out_dir, "*.log"))
            if len(logs) == 1:
                break
        else:
            self.skipTest("no two runs fell into the same second on this machine")
        with open(logs[0]) as f:
            log = f.read()
        self.assertEqual(log.count("Start to collect forensic artifacts."), 2)
        self.assertEqual(log.count("Collection done. Archive entries:"), 2)
        [zip_path] = glob.glob(os.path.join(out_dir, "*.zip"))
        self.checkArchive(zip_path)

    def startSlowRun(self, program=SLOW_PROGRAM):
        host = Host(self.base, slow_powershell=program)
        run = Run(self.base, host)
        p = run.start()
        seen = []
        deadline = time.time() + 120
        while time.time() < deadline:
            line = p.stdout.readline().decode(errors="replace")
            if not line:
                break
            seen.append(line)
            if line.startswith("Collecting WindowsNetworkConnections"):
                break
        self.assertTrue(seen and seen[-1].startswith("Collecting WindowsNetworkConnections"), "".join(seen))
        # Let the command start before the signal.
        self.waitForChild(run)
        return run, p, seen

    def waitForChild(self, run):
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                with open(run.host.pidfile) as f:
                    pid = int(f.read().strip())
                if alive(pid):
                    run.child = pid
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        self.fail("the slow command never started")

    def test_one_interrupt_during_a_long_command(self):
        self.stopOnce(signal.SIGINT)

    def test_hangup_is_a_termination_request(self):
        # A lost terminal ends the run in order, as SIGTERM does: the command's
        # process group is killed and the work directory removed.
        self.stopOnce(signal.SIGHUP)

    def test_death_of_the_collector_ends_the_running_command(self):
        run, p, seen = self.startSlowRun()
        self.addCleanup(kill_quietly, run.child)
        p.kill()
        p.communicate(timeout=120)
        deadline = time.time() + 120
        while alive(run.child) and time.time() < deadline:
            time.sleep(0.1)
        self.assertFalse(alive(run.child), "the command outlived the collector")

    def stopOnce(self, sig):
        run, p, seen = self.startSlowRun()
        self.addCleanup(kill_quietly, run.child)
        t0 = time.time()
        p.send_signal(sig)
        rest, _ = p.communicate(timeout=300)
        out = "".join(seen) + rest.decode(errors="replace")
        self.assertEqual(p.returncode, 1, out)
        self.assertLess(time.time() - t0, 60, "the interrupted command was not stopped")
        self.assertNotRegex(out, r"Collecting \S+ \(12/")
        self.assertIn("collection interrupted by a signal; the archive was closed with what was collected so far", out)
        [zip_path] = run.files("zip")
        self.checkArchive(zip_path)
        names, _ = archive_paths(zip_path)
        for s in SUMMARIES:
            self.assertIn(s, names)
        dest = os.path.join(self.base, "x")
        extract(zip_path, dest)
        interrupted = []
        for rec_path in glob.glob(os.path.join(dest, "artifacts", "WindowsNetworkConnections", "process--*.json")):
            with open(rec_path) as f:
                rec = json.load(f)
            if "interrupt" in json.dumps(rec).lower():
                interrupted.append(rec)
        self.assertTrue(interrupted, "no process record of the running command says it was interrupted")
        self.assertEqual(run.leftover_work_dirs(), [])
        self.assertFalse(alive(run.child), "the interrupted command is still running")

    def test_one_interrupt_during_the_copy_of_a_large_file(self):
        host = Host(self.base)
        # A sparse hive far larger than a run copies before the signal.
        hive = os.path.join(host.root, "C/Users/alice/NTUSER.DAT")
        with open(hive, "r+b") as f:
            f.truncate(64 << 30)
        run = Run(self.base, host)
        p = run.start()
        self.addCleanup(lambda: p.poll() is None and p.kill())
        # The copy has begun once the log names the file (the log is written
        # line by line); the next read after the signal ends it.
        deadline = time.time() + 300
        log = ""
        while time.time() < deadline and p.poll() is None:
            logs = run.files("log")
            log = read_text(logs[0]) if logs else ""
            if "Collect FILE C/Users/alice/NTUSER.DAT" in log:
                break
            time.sleep(0.1)
        self.assertIn("Collect FILE C/Users/alice/NTUSER.DAT", log)
        self.assertIsNone(p.poll(), "the run ended before the signal")
        t0 = time.time()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=600)
        took = time.time() - t0
        out = out.decode(errors="replace")
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("collection interrupted by a signal; the archive was closed with what was collected so far", out)
        [zip_path] = run.files("zip")
        self.checkArchive(zip_path)
        names, _ = archive_paths(zip_path)
        for s in SUMMARIES:
            self.assertIn(s, names)
        dest = os.path.join(self.base, "x")
        self.assertEqual(extract(zip_path, dest).returncode, 0)
        records = []
        for rec_path in glob.glob(os.path.join(dest, "artifacts", "*", "file--*.json")):
            with open(rec_path) as f:
                rec = json.load(f)
            if rec.get("origin", {}).get("path") == "C/Users/alice/NTUSER.DAT":
                records.append(rec)
        self.assertEqual(len(records), 1, records)
        rec = records[0]
        self.assertTrue(rec["attributes"].get("interrupted"), rec)
        self.assertTrue(rec["attributes"].get("incomplete_export"), rec)
        self.assertIn("not run: the collection was interrupted", " ".join(rec.get("errors", [])))
        self.assertLess(os.path.getsize(os.path.join(dest, rec["export_path"])), 64 << 30)
        self.assertEqual(run.leftover_work_dirs(), [])
        # Not asserted (the machine may be loaded), but kept in the output:
        # the goal is an end within 2 s of the signal.
        print("ended %.2f s after the signal" % took, file=sys.stderr)

    def test_two_interrupts_end_the_process(self):
        run, p, seen = self.startSlowRun(ESCAPING_PROGRAM)
        escaped = run.host.pidfile + ".escaped"
        self.addCleanup(lambda: read_text(escaped).strip() and kill_quietly(int(read_text(escaped))))
        deadline = time.time() + 30
        while not read_text(escaped).strip() and time.time() < deadline:
            time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        time.sleep(1)
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=120)
        out = "".join(seen) + rest.decode(errors="replace")
        self.assertEqual(p.returncode, 130, out)
        self.assertEqual(run.leftover_work_dirs(), [])
        [zip_path] = run.files("zip")
        # No central directory: 7-Zip reads the entries from their local
        # headers and complains about the end of the archive.
        dest = os.path.join(self.base, "x")
        extract(zip_path, dest)
        got = [os.path.relpath(p, dest) for p in glob.glob(os.path.join(dest, "**"), recursive=True)
               if os.path.isfile(p)]
        self.assertIn(os.path.join("artifacts", "_config", "definitions.json"), got, out)
        self.assertIn(os.path.join("summary", "collector_version.txt"), got)
        with open(os.path.join(dest, "summary", "collector_version.txt")) as f:
            self.assertIn("wrackline", f.read().lower())


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv[1])
    PASSWORD = subprocess.run([os.path.abspath(sys.argv[2])], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
