#!/usr/bin/env python3
"""The default collection of the sample host (scripts/make-sample-host).

One run of the real program over the whole sample; the cases below read its
console output, its log and its archive.

Usage: sample_test.py <wrackline> <wrackline-password> [unittest args]
"""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from wlcheck import file_digests, load_records, tree_digest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
EXE = PASSWORD = None
STATE = {}


def setUpModule():
    base = tempfile.mkdtemp(prefix="wl-sample-")
    STATE["base"] = base
    host = os.path.join(base, "host")
    subprocess.run([sys.executable, os.path.join(TOP, "scripts", "make-sample-host"), host], check=True,
                   stdout=subprocess.DEVNULL)
    STATE["host"] = host
    STATE["before"] = tree_digest(host)
    out = os.path.join(base, "out")
    tmp = os.path.join(base, "tmp")
    os.makedirs(tmp)
    env = dict(os.environ, WRACKLINE_SIM_ROOT=host, TMPDIR=tmp)
    p = subprocess.run([EXE, "-o", out], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
    STATE["rc"] = p.returncode
    STATE["console"] = p.stdout.decode(errors="replace")
    STATE["tmp"] = tmp
    STATE["after"] = tree_digest(host)
    zips = glob.glob(os.path.join(out, "*.zip"))
    STATE["zip"] = zips[0] if len(zips) == 1 else None
    logs = glob.glob(os.path.join(out, "*.log"))
    STATE["log"] = logs[0] if len(logs) == 1 else None
    dest = os.path.join(base, "x")
    if STATE["zip"]:
        # The large event logs are left in the archive; records and the rest are extracted.
        subprocess.run(["7z", "x", "-y", "-p" + PASSWORD, "-o" + dest, STATE["zip"], "-xr!*.evtx"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    STATE["dest"] = dest
    records = load_records(dest)
    STATE["records"] = records


def tearDownModule():
    shutil.rmtree(STATE["base"], ignore_errors=True)


def files_at(path):
    return [(a, r) for a, r in STATE["records"]
            if isinstance(r, dict) and r.get("type") == "file" and (r.get("origin") or {}).get("path") == path]


class SampleRun(unittest.TestCase):
    def test_run_ends_well_and_writes_both_files(self):
        self.assertEqual(STATE["rc"], 0, STATE["console"][-3000:])
        self.assertIsNotNone(STATE["zip"])
        self.assertIsNotNone(STATE["log"])
        last = STATE["console"].rstrip("\n").splitlines()[-1]
        self.assertRegex(last, r"^Collection done\. Archive entries: \d+ \(")
        self.assertEqual(os.listdir(STATE["tmp"]), [], "the work directory was left behind")

    def test_every_default_artifact_in_catalogue_order(self):
        got = re.findall(r"^Collecting (\S+) \((\d+)/(\d+)\)$", STATE["console"], re.M)
        self.assertEqual(len(got), 366)
        self.assertEqual([int(i) for _, i, _ in got], list(range(1, 367)))
        self.assertTrue(all(n == "366" for _, _, n in got))
        with open(os.path.join(STATE["dest"], "artifacts", "_config", "definitions.json")) as f:
            selected = [d["Name"] for d in json.load(f)]
        self.assertEqual([name for name, _, _ in got], selected)

    def test_summaries(self):
        for name in ["collector_environment.txt", "collector_version.txt", "sizes.json", "truncations.json",
                     "unreadable_dirs.json", "server_service.json", "cim.json", "drives.json"]:
            self.assertTrue(os.path.isfile(os.path.join(STATE["dest"], "summary", name)), name)
        self.assertTrue(all(r is not None for _, r in STATE["records"]), "a record is not valid JSON")

    def test_archive_verifies_with_7zip_and_libarchive(self):
        r = subprocess.run(["7z", "t", "-p" + PASSWORD, STATE["zip"]], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        r = subprocess.run(["bsdtar", "-tf", STATE["zip"], "--passphrase", PASSWORD], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn("summary/sizes.json", r.stdout.splitlines())
        # libarchive decrypts and inflates a record too.
        r = subprocess.run(["bsdtar", "-xOf", STATE["zip"], "--passphrase", PASSWORD, "summary/sizes.json"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        json.loads(r.stdout)

    def test_nothing_written_into_the_host(self):
        self.assertEqual(STATE["before"], STATE["after"])

    def test_copied_files_carry_the_digests_of_the_originals(self):
        # The record names a file as the catalogue spells it (as on Windows);
        # the sample spells Amcache's folder as Windows does (appcompat).
        for path, local in [("C/Users/alice/NTUSER.DAT", None), ("C/Users/bob/NTUSER.DAT", None),
                            ("C/Windows/INF/setupapi.dev.log", None),
                            ("C/Users/alice/AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine/"
                             "ConsoleHost_history.txt", None),
                            ("C/Users/alice/AppData/Local/Google/Chrome/User Data/Default/History", None),
                            ("C/Windows/AppCompat/Programs/Amcache.hve", "C/Windows/appcompat/Programs/Amcache.hve")]:
            with self.subTest(path=path):
                recs = files_at(path)
                self.assertTrue(recs, "no record")
                want = file_digests(os.path.join(STATE["host"], local or path))
                copies = [r for _, r in recs if r.get("export_path")]
                self.assertTrue(copies, "never copied")
                for r in copies:
                    self.assertEqual(r.get("hashes"), want)
                    with open(os.path.join(STATE["dest"], r["export_path"]), "rb") as f:
                        exported = f.read()
                    self.assertEqual(hashlib.sha256(exported).hexdigest(), want["SHA-256"])

    def test_credentials_are_labelled(self):
        for path, label in [("C/Users/alice/.ssh/id_rsa", "SSH private keys"),
                            ("C/Users/alice/.aws/credentials", "AWS access keys")]:
            with self.subTest(path=path):
                recs = files_at(path)
                self.assertTrue(recs)
                for _, r in recs:
                    self.assertEqual(r.get("attributes", {}).get("secret"), label)

    def test_a_locked_hive_says_why_it_is_missing(self):
        recs = files_at("C/Windows/System32/config/SYSTEM")
        self.assertTrue(recs)
        for _, r in recs:
            self.assertTrue(r.get("attributes", {}).get("copy_failed"))
            self.assertIn("being used by another process", " ".join(r.get("errors") or []))

    def test_size_caps(self):
        # One event log (300 MiB) is over the 256 MB per-file cap of the
        # event log source, whose 1 GB total the archived logs (5 x 240 MiB)
        # exceed: the oldest is withheld. The kube config (80 MiB) is over the
        # 64 MB cap of the credential metadata source: never copied anew there.
        bulk = [r for a, r in files_at("C/Windows/System32/winevt/Logs/Microsoft-Windows-Bulk%4Debug.evtx")
                if a == "WindowsEventLogAllFiles"]
        self.assertTrue(bulk)
        for r in bulk:
            self.assertEqual(r.get("attributes", {}).get("size_cap"), "max_size", r)
            self.assertTrue(r["attributes"].get("content_withheld"))
            self.assertNotIn("export_path", r)
        archived = [r for a, r in STATE["records"] if a == "WindowsEventLogAllFiles" and isinstance(r, dict)
                    and "Archive-ForwardedEvents" in (r.get("origin") or {}).get("path", "")]
        self.assertEqual(len({r["origin"]["path"] for r in archived}), 5)
        withheld = [r for r in archived if r.get("attributes", {}).get("size_cap") == "max_total"]
        self.assertTrue(withheld, [r.get("attributes") for r in archived])
        self.assertTrue(all("Archive-ForwardedEvents-4" in r["origin"]["path"] for r in withheld))
        caps = [r for a, r in STATE["records"] if a == "WindowsEventLogAllFiles" and isinstance(r, dict)
                and r.get("type") == "size_cap"]
        self.assertTrue(caps, "no size cap record")
        kube = [r for a, r in files_at("C/Users/alice/.kube/config") if a == "WindowsCredentialMetadataFiles"]
        self.assertTrue(kube)
        for r in kube:
            attrs = r.get("attributes", {})
            self.assertTrue(attrs.get("size_cap") == "max_size" or "duplicate_of" in attrs, r)

    def test_cloud_only_and_network_link_are_withheld(self):
        for path in ["C/Users/alice/AppData/Local/Temp/invoice.ps1", "C/Users/alice/AppData/Local/Temp/share.dll"]:
            with self.subTest(path=path):
                recs = files_at(path)
                self.assertTrue(recs, "no record says why it is missing")
                for _, r in recs:
                    self.assertNotIn("export_path", r)
                    self.assertTrue(r.get("attributes", {}).get("content_withheld") or r.get("errors"), r)
        # The dropper next to them is copied.
        self.assertTrue([r for _, r in files_at("C/Users/alice/AppData/Local/Temp/dropper.exe")
                         if r.get("export_path")])

    def test_metafiles_of_the_data_drive_are_read_raw(self):
        img = os.path.join(STATE["host"], "images", "d.img")
        for path, inode in [("D/$MFT", "0"), ("D/$LogFile", "2")]:
            with self.subTest(path=path):
                recs = [r for _, r in files_at(path) if r.get("export_path")]
                self.assertTrue(recs, "not read")
                want = hashlib.sha256(subprocess.run(["icat", img, inode], stdout=subprocess.PIPE,
                                                     check=True).stdout).hexdigest()
                for r in recs:
                    self.assertEqual(r["hashes"]["SHA-256"], want)

    def test_metafiles_of_a_drive_without_raw_access_say_why(self):
        # Drive C is an NTFS disk whose raw volume the run may not open.
        with open(STATE["log"], encoding="utf-8", errors="replace") as f:
            log = f.read()
        lines = [l for l in log.splitlines() if "drive C: the raw NTFS volume does not open" in l]
        self.assertEqual(len(lines), 1, lines)
        for path in ["C/$MFT", "C/$LogFile", "C/$Extend/$UsnJrnl:$J", "C/$Boot"]:
            with self.subTest(path=path):
                recs = files_at(path)
                self.assertTrue(recs, "no record says why it is missing")
                for _, r in recs:
                    self.assertNotIn("export_path", r)
                    self.assertIn("the raw NTFS volume of drive C does not open", " ".join(r.get("errors") or []))

    def test_commands_that_hang_or_flood(self):
        procs = [(a, r) for a, r in STATE["records"] if isinstance(r, dict) and r.get("type") == "process"]
        timed = [r for a, r in procs if a == "WindowsAccountPolicy" and r.get("timed_out")]
        self.assertEqual(len(timed), 1, "the hanging account query was not cut at its time-out")
        flood = [r for a, r in procs if "fltmc.exe" in (r.get("command_line") or "").lower()]
        self.assertTrue(flood)
        for r in flood:
            self.assertGreater(r.get("stdout_truncated_bytes", 0), 0)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv[1])
    PASSWORD = subprocess.run([os.path.abspath(sys.argv[2])], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
