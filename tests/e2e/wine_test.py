#!/usr/bin/env python3
"""The default collection by the Windows build under wine64.

A prefix of its own whose drive C holds the Windows part of the sample host
(scripts/make-sample-host): the user profiles, Prefetch, Amcache, setupapi
logs and the small event logs, copied into Wine's own C:\\windows and
C:\\users; and a drive D whose raw volume is the sample's NTFS image. The
program runs with Wine's real Win32 and NT calls; the records and the archive
are checked as on Linux.

What Wine cannot show is left to the Linux run (sample_test.py): Wine has no
symbolic links, junctions or named streams, so the link, cloud and stream
cases of the sample are not copied here; Wine's own profile folders that
link into the Linux home are replaced by empty directories first, so that
nothing outside the prefix is visible.

The archive and its log are then checked by the Windows build of
wrackline-verify under wine64, intact and with one ciphertext byte flipped,
and its HTML report is written.

Usage: wine_test.py <scripts/wine-run> <wrackline.exe> <wrackline-password.exe> <work dir> <wrackline-verify.exe>
"""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from wlcheck import file_digests, load_records, tree_digest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
ARGS = {}
STATE = {}


def wine(*args, **kw):
    env = dict(os.environ, WL_WINEPREFIX=ARGS["prefix"])
    return subprocess.run([ARGS["wine_run"], *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, **kw)


def copy_tree(src, dst):
    for dirpath, dirnames, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        os.makedirs(os.path.join(dst, rel), exist_ok=True)
        for name in filenames:
            s = os.path.join(dirpath, name)
            if os.path.islink(s) or os.path.getsize(s) > 4 * 1024 * 1024 or os.path.getsize(s) == 0:
                continue  # links, the large sparse logs and the cloud placeholders stay on Linux
            shutil.copy2(s, os.path.join(dst, rel, name))
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]


def setUpModule():
    work = ARGS["work"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    prefix = ARGS["prefix"]
    r = wine("cmd", "/c", "exit", timeout=600)
    drive_c = os.path.join(prefix, "drive_c")
    if not os.path.isdir(drive_c):
        raise RuntimeError("no Wine prefix: %s" % r.stdout.decode(errors="replace"))
    # Wine links the profile folders (Desktop, Documents, ...) to the Linux
    # home: make them plain empty directories.
    for link in glob.glob(os.path.join(drive_c, "users", "*", "*")):
        if os.path.islink(link):
            os.unlink(link)
            os.makedirs(link)

    sample = os.path.join(work, "sample")
    subprocess.run([sys.executable, os.path.join(TOP, "scripts", "make-sample-host"), sample],
                   check=True, stdout=subprocess.DEVNULL)
    c = os.path.join(sample, "C")
    for user in ["alice", "bob"]:
        copy_tree(os.path.join(c, "Users", user), os.path.join(drive_c, "users", user))
    for part in ["Prefetch", "INF", "appcompat", os.path.join("System32", "winevt"),
                 os.path.join("System32", "Tasks")]:
        copy_tree(os.path.join(c, "Windows", part), os.path.join(drive_c, "windows", part.lower()))
    STATE["drive_c"] = drive_c
    # Drive D: an empty folder as its file system and the sample's NTFS image
    # as its raw volume ("d::"), which the metafiles are read from. Wine's
    # server keeps the drive list it first saw: restart it.
    STATE["image"] = os.path.join(sample, "images", "d.img")
    devices = os.path.join(prefix, "dosdevices")
    for name, target in [("d:", os.path.join(sample, "D")), ("d::", STATE["image"])]:
        if os.path.lexists(os.path.join(devices, name)):
            os.unlink(os.path.join(devices, name))
        os.symlink(target, os.path.join(devices, name))
    env = dict(os.environ, WINEPREFIX=prefix)
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    STATE["before"] = tree_digest(os.path.join(drive_c, "users", "alice"))

    out = os.path.join(work, "out")
    os.makedirs(out)
    # scripts/wine-run maps its own checkout as drive w:.
    wine_top = os.path.dirname(os.path.dirname(ARGS["wine_run"]))
    out_win = "w:\\" + os.path.relpath(out, wine_top).replace("/", "\\")
    r = wine(ARGS["exe"], "-o", out_win, timeout=3600)
    STATE["rc"] = r.returncode
    STATE["console"] = r.stdout.decode(errors="replace")
    STATE["after"] = tree_digest(os.path.join(drive_c, "users", "alice"))
    r = wine(ARGS["password_exe"], timeout=300)
    password = r.stdout.decode().strip().splitlines()[-1].strip() if r.stdout.strip() else ""
    STATE["password"] = password
    zips = glob.glob(os.path.join(out, "*.zip"))
    STATE["zip"] = zips[0] if len(zips) == 1 else None
    dest = os.path.join(work, "x")
    if STATE["zip"]:
        subprocess.run(["7z", "x", "-y", "-p" + password, "-o" + dest, STATE["zip"], "-x!process/*"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    STATE["dest"] = dest
    records = [(a, r) for a, r in load_records(dest) if isinstance(r, dict)]
    STATE["records"] = records


def tearDownModule():
    # The prefix's server is started persistent by scripts/wine-run: stop it,
    # so that the test leaves no process behind.
    env = dict(os.environ, WINEPREFIX=ARGS["prefix"])
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def files_at(path):
    path = path.lower()
    return [r for _, r in STATE["records"]
            if r.get("type") == "file" and (r.get("origin") or {}).get("path", "").lower() == path]


class WineRun(unittest.TestCase):
    def test_run_ends_well(self):
        self.assertEqual(STATE["rc"], 0, STATE["console"][-3000:])
        lines = STATE["console"].replace("\r\n", "\n").rstrip("\n").splitlines()
        self.assertRegex(lines[-1], r"^Collection done\. Archive entries: \d+ \(")
        self.assertRegex(lines[-2], r"^Archive .+: SHA-256 [0-9a-f]{64}, \d+ bytes$")
        got = re.findall(r"^Collecting (\S+) \((\d+)/366\)$", "\n".join(lines), re.M)
        self.assertEqual([int(i) for _, i in got], list(range(1, 367)))

    def test_archive_verifies_with_7zip(self):
        self.assertIsNotNone(STATE["zip"])
        r = subprocess.run(["7z", "t", "-p" + STATE["password"], STATE["zip"]], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        for name in ["collector_environment.txt", "collector_version.txt", "sizes.json", "truncations.json",
                     "unreadable_dirs.json", "server_service.json", "cim.json", "drives.json"]:
            self.assertTrue(os.path.isfile(os.path.join(STATE["dest"], "summary", name)), name)
        with open(os.path.join(STATE["dest"], "summary", "collector_version.txt")) as f:
            self.assertIn("windows", f.read())

    def test_wrackline_verify_exe_checks_the_archive(self):
        self.assertIsNotNone(STATE["zip"])
        wine_top = os.path.dirname(os.path.dirname(ARGS["wine_run"]))

        def win(path):
            return "w:\\" + os.path.relpath(path, wine_top).replace("/", "\\")

        logs = glob.glob(os.path.join(os.path.dirname(STATE["zip"]), "*.log"))
        self.assertEqual(len(logs), 1)
        report = os.path.join(ARGS["work"], "report.html")
        r = wine(ARGS["verify_exe"], win(STATE["zip"]), "--log", win(logs[0]), "--report", win(report), timeout=1800)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out[-3000:])
        self.assertIn("Problems: none", out)
        done = re.search(r"Collection done\. Archive entries: (\d+) \(", STATE["console"])
        self.assertIn("Entries:  %s checked" % done.group(1), out)
        with open(STATE["zip"], "rb") as f:
            data = bytearray(f.read())
        self.assertIn(hashlib.sha256(data).hexdigest(), out)
        with open(report, encoding="utf-8") as f:
            page = f.read()
        self.assertIn('id="verdict">VERIFIED<', page)
        # One flipped byte in the middle of the archive's entry data.
        damaged = os.path.join(ARGS["work"], "damaged.zip")
        data[len(data) // 2] ^= 0x01
        with open(damaged, "wb") as f:
            f.write(data)
        r = wine(ARGS["verify_exe"], win(damaged), timeout=1800)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 1, out[-3000:])
        self.assertIn("NOT VERIFIED", out)

    def test_copied_files_carry_the_digests_of_the_originals(self):
        c = STATE["drive_c"]
        for path, local in [("C/Users/alice/NTUSER.DAT", "users/alice/NTUSER.DAT"),
                            ("C/Users/bob/NTUSER.DAT", "users/bob/NTUSER.DAT"),
                            ("C/Windows/INF/setupapi.dev.log", "windows/inf/setupapi.dev.log"),
                            ("C/Windows/AppCompat/Programs/Amcache.hve", "windows/appcompat/Programs/Amcache.hve")]:
            with self.subTest(path=path):
                recs = files_at(path)
                self.assertTrue(recs, "no record")
                want = file_digests(os.path.join(c, local))
                copies = [r for r in recs if r.get("export_path")]
                self.assertTrue(copies)
                for r in copies:
                    self.assertEqual(r.get("hashes"), want)
                    with open(os.path.join(STATE["dest"], r["export_path"]), "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want["SHA-256"])

    def test_credentials_are_labelled(self):
        for path, label in [("C/Users/alice/.ssh/id_rsa", "SSH private keys"),
                            ("C/Users/alice/.aws/credentials", "AWS access keys")]:
            with self.subTest(path=path):
                recs = files_at(path)
                self.assertTrue(recs)
                for r in recs:
                    self.assertEqual(r.get("attributes", {}).get("secret"), label)

    def test_metafiles_of_the_data_drive_are_read_raw(self):
        for path, inode in [("D/$MFT", "0"), ("D/$LogFile", "2")]:
            with self.subTest(path=path):
                recs = [r for r in files_at(path) if r.get("export_path")]
                self.assertTrue(recs, "not read")
                want = hashlib.sha256(subprocess.run(["icat", STATE["image"], inode], stdout=subprocess.PIPE,
                                                     check=True).stdout).hexdigest()
                for r in recs:
                    self.assertEqual(r["hashes"]["SHA-256"], want)

    def test_profile_unchanged(self):
        self.assertEqual(STATE["before"], STATE["after"])


if __name__ == "__main__":
    ARGS["wine_run"] = os.path.abspath(sys.argv[1])
    ARGS["exe"] = os.path.abspath(sys.argv[2])
    ARGS["password_exe"] = os.path.abspath(sys.argv[3])
    ARGS["work"] = os.path.abspath(sys.argv[4])
    ARGS["verify_exe"] = os.path.abspath(sys.argv[5])
    ARGS["prefix"] = os.path.join(ARGS["work"] + "-wineprefix")
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2)
