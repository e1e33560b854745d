#!/usr/bin/env python3
"""Ctrl+C of the Windows build under wine64.

Wine turns a SIGINT of its process into the console's Ctrl+C: the signal
handler of ntdll starts a thread in the process that runs kernel32's control
routine with CTRL_C_EVENT, which calls the handlers registered with
SetConsoleCtrlHandler, the program's own first. So the test sends SIGINT to
the Wine process of the program (scripts/wine-run ends in an exec of wine64,
whose process is the Windows process) while the program waits for a command
that never ends by itself: powershell.exe, the first program the default
selection runs, is replaced in a prefix of the test's own by a program that
sleeps.

The run must end as after one Ctrl+C on Windows: the running command's record
is marked interrupted, no further artifact is started, the summaries are
written, the archive is complete (7-Zip verifies it) and the exit status is 1.
The prefix, its wineserver and everything the test made are gone afterwards.

Usage: wine_signal_test.py <scripts/wine-run> <wrackline.exe> <wrackline-password.exe> <slow command.exe> <dir>
"""
import glob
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

from wlcheck import load_records

ARGS = {}
SUMMARIES = ["collector_environment.txt", "collector_version.txt", "sizes.json", "truncations.json",
             "unreadable_dirs.json", "server_service.json", "cim.json", "drives.json"]
POWERSHELL = os.path.join("windows", "system32", "WindowsPowerShell", "v1.0", "powershell.exe")


def wine_processes(prefix):
    """Pids of the processes that run in the prefix (its wineserver included)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("WINEPREFIX=" + prefix).encode() in env:
            pids.append(int(d))
    return pids


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class WineSignal(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wl-wine-signal-", dir=ARGS["dir"])
        self.prefix = os.path.join(self.work, "prefix")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(self.stopWine)
        self.env = dict(os.environ, WL_WINEPREFIX=self.prefix)
        r = self.wine("cmd", "/c", "exit", timeout=600)
        drive_c = os.path.join(self.prefix, "drive_c")
        self.assertTrue(os.path.isdir(drive_c), r.stdout.decode(errors="replace"))
        self.drive_c = drive_c
        # Wine links the profile folders (Desktop, Documents, ...) to the
        # Linux home: make them plain empty directories.
        for link in glob.glob(os.path.join(drive_c, "users", "*", "*")):
            if os.path.islink(link):
                os.unlink(link)
                os.makedirs(link)
        self.marker = os.path.join(drive_c, POWERSHELL) + ".started"
        shutil.copyfile(ARGS["slow"], os.path.join(drive_c, POWERSHELL))

    def wine(self, *args, **kw):
        return subprocess.run([ARGS["wine_run"], *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)

    def stopWine(self):
        env = dict(os.environ, WINEPREFIX=self.prefix)
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while wine_processes(self.prefix) and time.time() < deadline:
            time.sleep(0.2)
        for pid in wine_processes(self.prefix):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def work_dirs(self):
        return [p for p in glob.glob(os.path.join(self.drive_c, "users", "*", "**", "wl*"), recursive=True) +
                glob.glob(os.path.join(self.drive_c, "windows", "temp", "wl*")) if os.path.isdir(p)]

    def test_one_interrupt_during_a_long_command(self):
        out_dir = os.path.join(self.work, "out")
        os.makedirs(out_dir)
        # scripts/wine-run maps its own checkout as drive w:.
        wine_top = os.path.dirname(os.path.dirname(ARGS["wine_run"]))
        out_win = "w:\\" + os.path.relpath(out_dir, wine_top).replace("/", "\\")
        p = subprocess.Popen([ARGS["wine_run"], ARGS["exe"], "-o", out_win], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = []
        position = None
        deadline = time.time() + 600
        while time.time() < deadline:
            line = p.stdout.readline().decode(errors="replace")
            if not line:
                break
            seen.append(line)
            m = re.match(r"Collecting WindowsNetworkConnections \((\d+)/(\d+)\)", line)
            if m:
                position = int(m.group(1)), int(m.group(2))
                break
        self.assertIsNotNone(position, "".join(seen))
        deadline = time.time() + 120
        while not os.path.exists(self.marker) and time.time() < deadline:
            time.sleep(0.2)
        self.assertTrue(os.path.exists(self.marker), "the slow command never started")
        # The program's own process: wine-run ends in an exec of wine64.
        self.assertIn("wine", os.readlink("/proc/%d/exe" % p.pid))
        running = [pid for pid in wine_processes(self.prefix) if "powershell.exe" in cmdline(pid).lower()]
        self.assertTrue(running, "no process of the slow command")

        t0 = time.time()
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=600)
        console = ("".join(seen) + rest.decode(errors="replace")).replace("\r\n", "\n")
        self.assertEqual(p.returncode, 1, console[-3000:])
        self.assertLess(time.time() - t0, 300, "the interrupted command was not stopped")
        self.assertIn("received interrupt: stopping the running command and closing the archive", console)
        i, n = position
        self.assertNotRegex(console, r"Collecting \S+ \(%d/%d\)" % (i + 1, n))
        lines = console.rstrip("\n").splitlines()
        self.assertIn("collection interrupted by a signal; the archive was closed with what was collected so far",
                      lines)
        self.assertFalse([l for l in lines if l.startswith("Collection done")])
        self.assertEqual([pid for pid in running if pid in wine_processes(self.prefix)], [],
                         "the interrupted command is still running")
        self.assertEqual(self.work_dirs(), [])

        password = self.wine(ARGS["password_exe"], timeout=300).stdout.decode().strip().splitlines()[-1].strip()
        [zip_path] = glob.glob(os.path.join(out_dir, "*.zip"))
        r = subprocess.run(["7z", "t", "-p" + password, zip_path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace")
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertIn("Everything is Ok", r.stdout)
        dest = os.path.join(self.work, "x")
        subprocess.run(["7z", "x", "-y", "-p" + password, "-o" + dest, zip_path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        for name in SUMMARIES:
            self.assertTrue(os.path.isfile(os.path.join(dest, "summary", name)), name)
        records = [r for a, r in load_records(dest) if a == "WindowsNetworkConnections" and isinstance(r, dict)]
        interrupted = [r for r in records if r.get("type") == "process" and "interrupt" in json.dumps(r).lower()]
        self.assertTrue(interrupted, "no process record of the running command says it was interrupted")
        logs = sorted(glob.glob(os.path.join(dest, "logs", "*")))
        self.assertTrue(logs)
        with open(logs[-1], errors="replace") as f:
            archive_log = f.read().rstrip("\n").splitlines()
        # The last logged line (the store's own closing count follows it).
        logged = [l for l in archive_log if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l)]
        self.assertTrue(logged[-1].endswith(": collection interrupted by a signal; the archive was closed with "
                                            "what was collected so far"), archive_log[-3:])


if __name__ == "__main__":
    ARGS["wine_run"] = os.path.abspath(sys.argv[1])
    ARGS["exe"] = os.path.abspath(sys.argv[2])
    ARGS["password_exe"] = os.path.abspath(sys.argv[3])
    ARGS["slow"] = os.path.abspath(sys.argv[4])
    ARGS["dir"] = os.path.abspath(sys.argv[5])
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2)
