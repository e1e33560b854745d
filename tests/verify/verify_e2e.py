#!/usr/bin/env python3
"""wrackline-verify on the archive of a real run.

One run of the Linux build on a small simulated host (a copied file, a
cloud-only file, a link to a network share, an event log over its size cap,
commands); then wrackline-verify on the archive and its log, on damaged
copies (a flipped ciphertext byte, a cut archive, an archive without its
central directory, a wrong log line), on a copy rewritten in the other
writer's form (AE-2 entries with CRC 0, a Zip64 field in every local header,
24-byte data descriptors) that 7-Zip accepts, and its HTML report opened in
headless Chromium (screenshot and DOM).

Usage: verify_e2e.py <wrackline> <wrackline-password> <wrackline-verify> [unittest args]
"""
import hashlib
import html.parser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_test import Host, Run, write  # noqa: E402

EXE = PASSWORD = VERIFY = None
CHROMIUM = "/usr/bin/chromium"


def verify(*args):
    p = subprocess.run([VERIFY] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def problem_kinds(out):
    m = re.search(r"^Problems: (.*)$", out, re.M)
    if not m or m.group(1) == "none":
        return set()
    return set(re.findall(r"([a-z]+) \d+", m.group(1).split("(", 1)[1]))


def directory(z):
    """The central directory entries of an archive without comment."""
    eocd = len(z) - 22
    assert struct.unpack_from("<I", z, eocd)[0] == 0x06054b50
    count, size, start = struct.unpack_from("<HII", z, eocd + 10)
    out, p = [], start
    for _ in range(count):
        (sig, made, need, flags, method, tm, dt, crc, csize, usize, n, m, k, _d, _i, attrs,
         off) = struct.unpack_from("<IHHHHHHIIIHHHHHII", z, p)
        assert sig == 0x02014b50
        name = z[p + 46:p + 46 + n]
        extra = z[p + 46 + n:p + 46 + n + m]
        out.append(dict(made=made, flags=flags, tm=tm, dt=dt, crc=crc, csize=csize, usize=usize, name=name,
                        extra=extra, offset=off, attrs=attrs))
        p += 46 + n + m + k
    return out, start


def body_offset(z, e):
    n, m = struct.unpack_from("<HH", z, e["offset"] + 26)
    return e["offset"] + 30 + n + m


def aes_v2(extra):
    """The extra fields with the WinZip AES field switched to AE-2."""
    out, p = b"", 0
    while p + 4 <= len(extra):
        tag, n = struct.unpack_from("<HH", extra, p)
        field = extra[p:p + 4 + n]
        if tag == 0x9901:
            field = field[:4] + struct.pack("<H", 2) + field[6:]
        out += field
        p += 4 + n
    return out


def rewrite_ae2_zip64(z):
    """The archive in the form of the other writer: AE-2 with CRC 0, a Zip64
    field with zero sizes in each local header, 24-byte data descriptors."""
    entries, _ = directory(z)
    out = bytearray()
    central = bytearray()
    for e in entries:
        data = z[body_offset(z, e):body_offset(z, e) + e["csize"]]
        extra = struct.pack("<HHQQ", 1, 16, 0, 0) + aes_v2(e["extra"])
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 51, e["flags"], 99, e["tm"], e["dt"], 0, 0xFFFFFFFF,
                           0xFFFFFFFF, len(e["name"]), len(extra)) + e["name"] + extra
        out += data
        out += struct.pack("<IIQQ", 0x08074b50, 0, e["csize"], e["usize"])
        cextra = aes_v2(e["extra"])
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, e["made"], 51, e["flags"], 99, e["tm"], e["dt"], 0,
                               e["csize"], e["usize"], len(e["name"]), len(cextra), 0, 0, 0, e["attrs"], offset)
        central += e["name"] + cextra
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), start, 0)
    return bytes(out)


class Dom(html.parser.HTMLParser):
    """The text of every element with an id, the rows of every table with an
    id or a data-group, and the attributes of the chart's bars."""

    def __init__(self, text):
        super().__init__()
        self.by_id, self.tables, self.bars = {}, {}, []
        self.open_ids, self.table, self.row, self.cell = [], None, None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("br", "meta", "input", "rect") and tag != "rect":
            return
        if tag == "rect" and "data-artifact" in a:
            self.bars.append(a)
        if "id" in a:
            self.by_id.setdefault(a["id"], "")
            self.open_ids.append((tag, a["id"]))
        else:
            self.open_ids.append((tag, None))
        if tag == "table":
            self.table = a.get("id") or a.get("data-group")
            self.tables.setdefault(self.table, [])
        elif tag == "tr" and self.table:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.row is not None and self.cell is not None:
            self.row.append(self.cell.strip())
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.tables[self.table].append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None
        while self.open_ids:
            t, _ = self.open_ids.pop()
            if t == tag:
                break

    def handle_data(self, data):
        for _, i in self.open_ids:
            if i:
                self.by_id[i] += data
        if self.cell is not None:
            self.cell += data


def chromium(page, out_dir):
    """Opens the page in headless Chromium with a new empty profile: its
    screenshot and its DOM after the page's script ran."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=out_dir)
    base = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=1400,3000"]
    shot = os.path.join(out_dir, "report.png")
    subprocess.run(base + ["--screenshot=" + shot, "file://" + page], stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT, timeout=300, check=True)
    dom = subprocess.run(base + ["--dump-dom", "file://" + page], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=300, check=True).stdout.decode()
    return shot, dom


class VerifyRealRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="wl-verify-e2e-")
        cloud_only = 0x400000 | 0x20 | 0x80000
        share = "\\??\\UNC\\fileserver\\team\\share.dll".encode("utf-16-le")
        printed = "\\\\fileserver\\team\\share.dll".encode("utf-16-le")
        body = struct.pack("<HHHHI", 0, len(share), len(share), len(printed), 0) + share + printed
        reparse = (struct.pack("<IHH", 0xA000000C, len(body), 0) + body).hex()
        host = Host(cls.base, host_json={"files": {
            "C/Users/alice/AppData/Local/Temp/invoice.ps1": {"attributes": cloud_only, "reparse_tag": "0x9000001a"},
            "C/Users/alice/AppData/Local/Temp/share.dll": {"reparse_data": reparse},
        }})
        temp = os.path.join(host.root, "C/Users/alice/AppData/Local/Temp")
        write(os.path.join(temp, "invoice.ps1"), b"")
        write(os.path.join(temp, "share.dll"), b"")
        write(os.path.join(temp, "dropper.exe"), b"MZ" + os.urandom(20000))
        # An event log over its 256 MiB cap (sparse: it costs no disk).
        big = os.path.join(host.root, "C/Windows/System32/winevt/Logs/Microsoft-Windows-Bulk%4Debug.evtx")
        os.makedirs(os.path.dirname(big), exist_ok=True)
        with open(big, "wb") as f:
            f.truncate(300 << 20)
        cls.run_ = Run(cls.base, host)
        rc, out = cls.run_.run()
        assert rc == 0, out
        [cls.zip] = cls.run_.files("zip")
        [cls.log] = cls.run_.files("log")
        with open(cls.zip, "rb") as f:
            cls.z = f.read()
        cls.console = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def copy(self, name, data=None, log=None):
        d = os.path.join(self.base, "copies")
        os.makedirs(d, exist_ok=True)
        z = os.path.join(d, name + ".zip")
        with open(z, "wb") as f:
            f.write(self.z if data is None else data)
        lp = os.path.join(d, name + ".log")
        with open(self.log) as src, open(lp, "w") as dst:
            text = src.read()
            dst.write(text if log is None else log(text))
        return z, lp

    def test_intact_run_verifies(self):
        rc, out = verify(self.zip, "--log", self.log)
        self.assertEqual(rc, 0, out)
        self.assertIn("Problems: none", out)
        # The figures are the archive's as 7-Zip lists it and the log's.
        listing = subprocess.run(["7z", "l", "-slt", "-p" + PASSWORD, self.zip], stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
        names = re.findall(r"^Path = (.*)$", listing, re.M)[1:]
        self.assertIn("Entries:  %d checked" % len(names), out)
        done = re.search(r"Collection done\. Archive entries: (\d+) \((.*)\)", self.console)
        self.assertIn("Entries:  %s checked (%s)" % (done.group(1), done.group(2)), out)
        files = sum(1 for n in names if n.startswith("artifacts/")
                    and '"export_path"' in subprocess.run(["7z", "x", "-so", "-p" + PASSWORD, self.zip, n],
                                                          stdout=subprocess.PIPE, text=True).stdout)
        self.assertIn("Contents: %d file records' MD5, SHA-1 and SHA-256 match" % files, out)
        self.assertGreater(files, 0)

    def test_damaged_copies(self):
        entries, start = directory(self.z)
        copied = next(e for e in entries if e["name"].startswith(b"files/") and e["csize"] > 200)
        flipped = bytearray(self.z)
        flipped[body_offset(self.z, copied) + 18 + (copied["csize"] - 28) // 2] ^= 0x04
        cases = [
            ("flipped", bytes(flipped), None, {"authentication", "export", "custody"}),
            ("cut", self.z[:len(self.z) * 2 // 3], None, {"incomplete", "truncated", "custody", "count"}),
            ("nodirectory", self.z[:start], None, {"incomplete", "custody"}),
            ("wronglog", None, lambda t: re.sub(r"SHA-256 ([0-9a-f])", lambda m: "SHA-256 " + ("0" if m.group(1) != "0" else "1"), t),
             {"custody"}),
            ("wrongcount", None, lambda t: re.sub(r"Archive entries: (\d+)", lambda m: "Archive entries: %d" % (int(m.group(1)) + 1), t),
             {"count"}),
        ]
        for name, data, log, expected in cases:
            with self.subTest(name):
                z, lp = self.copy(name, data, log)
                rc, out = verify(z, "--log", lp)
                self.assertEqual(rc, 1, out)
                self.assertEqual(problem_kinds(out), expected, out)
                self.assertIn("NOT VERIFIED", out)
        # The flipped entry is named, and every other entry still reads back.
        z, _ = self.copy("flipped", bytes(flipped))
        rc, out = verify(z)
        self.assertIn(copied["name"].decode() + ": the WinZip AES authentication code does not match", out)
        self.assertIn("%d read back intact, 1 damaged" % (len(entries) - 1), out)

    def test_other_writer_form(self):
        data = rewrite_ae2_zip64(self.z)
        z, lp = self.copy("ae2zip64", data)
        t = subprocess.run(["7z", "t", "-p" + PASSWORD, z], stdout=subprocess.PIPE, text=True)
        self.assertEqual(t.returncode, 0, t.stdout)
        self.assertIn("Everything is Ok", t.stdout)
        rc, out = verify(z)
        self.assertEqual(rc, 0, out)
        # Against the original run's log only the archive's digest and size differ.
        rc, out = verify(z, "--log", lp)
        self.assertEqual(problem_kinds(out), {"custody"}, out)
        # Without its directory it is still read entry by entry.
        cut = data[:directory(data)[1]]
        z, _ = self.copy("ae2zip64cut", cut)
        rc, out = verify(z)
        self.assertEqual(problem_kinds(out), {"incomplete"}, out)
        self.assertIn("%d read back intact" % len(directory(data)[0]), out)

    def test_report(self):
        page = os.path.join(self.base, "report.html")
        rc, out = verify(self.zip, "--log", self.log, "--report", page)
        self.assertEqual(rc, 0, out)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        # Self-contained: nothing is fetched.
        for needle in ("<link", " src=", "url(", "@import", "@font-face"):
            self.assertNotIn(needle, text)
        shot, dom_text = chromium(page, self.base)
        with open(shot, "rb") as f:
            png = f.read()
        self.assertTrue(png.startswith(b"\x89PNG"))
        self.assertGreater(len(png), 20000)
        dom = Dom(dom_text)
        ids = dom.by_id
        self.assertEqual(ids["verdict"].strip(), "VERIFIED")
        self.assertEqual(ids["archive-sha256"].strip(), hashlib.sha256(self.z).hexdigest())
        self.assertEqual(ids["archive-size"].strip(), "{:,} bytes".format(len(self.z)))
        self.assertEqual(ids["host"].strip(), "E2EHOST")
        done = re.search(r"Collection done\. Archive entries: (\d+) \((.*)\)", self.console)
        self.assertEqual(ids["entry-folders"].strip(), ", ".join(x.replace("=", " ") for x in done.group(2).split()))
        self.assertIn("complete", ids["exit-state"])
        version = dict(r for r in dom.tables["version"] if len(r) == 2)
        self.assertEqual(version["product"], "wrackline")
        self.assertTrue(ids["started"].strip().startswith(version["started_utc"][:10]))
        # Every record is a row, and the page's script counted them.
        records = int(re.search(r"^Records:  (\d+)", out, re.M).group(1))
        configs = 2
        self.assertEqual(len(dom.tables["item-table"]) - 1, records - configs)
        self.assertEqual(ids["item-table-count"].strip(), "%d shown" % (records - configs))
        # The refusals by reason.
        def items(group):
            return " ".join(r[1] for r in dom.tables.get(group, [])[1:])
        self.assertIn("Temp/invoice.ps1", items("cloud-only"))
        self.assertIn("Temp/share.dll", items("links"))
        self.assertIn("winevt/Logs/Microsoft-Windows-Bulk%4Debug.evtx", items("size caps"))
        # The chart: the copied dropper is its artifact's bytes.
        bars = {b["data-artifact"]: int(b["data-bytes"]) for b in dom.bars}
        self.assertIn(20002, bars.values(), bars)
        self.assertEqual(ids["cim-status"].strip(), "unavailable")
        self.assertTrue(dom.tables["drive-table"][1][0] == "C")

        # A damaged archive's report names its problem.
        entries, _ = directory(self.z)
        copied = next(e for e in entries if e["name"].startswith(b"files/") and e["csize"] > 200)
        flipped = bytearray(self.z)
        flipped[body_offset(self.z, copied) + 18 + (copied["csize"] - 28) // 2] ^= 0x04
        z, _ = self.copy("reportflipped", bytes(flipped))
        page = os.path.join(self.base, "damaged.html")
        rc, out = verify(z, "--report", page)
        self.assertEqual(rc, 1, out)
        _, dom_text = chromium(page, self.base)
        dom = Dom(dom_text)
        self.assertEqual(dom.by_id["verdict"].strip(), "NOT VERIFIED")
        kinds = {r[0] for r in dom.tables["problems"][1:]}
        self.assertEqual(kinds, {"authentication", "export"})
        self.assertIn(copied["name"].decode(), " ".join(r[1] for r in dom.tables["problems"][1:]))

    def test_password_file(self):
        pw = os.path.join(self.base, "pw.txt")
        with open(pw, "w") as f:
            f.write(PASSWORD + "\n")
        self.assertEqual(verify(self.zip, "--password-file", pw)[0], 0)
        with open(pw, "w") as f:
            f.write("wrong\n")
        rc, out = verify(self.zip, "--password-file", pw)
        # WinZip AES checks a password with a 2-byte verifier per entry: a
        # wrong password passes it for about one entry in 65,536 (the salts
        # are random), and that entry then fails its authentication code.
        kinds = problem_kinds(out)
        self.assertEqual(rc, 1, out)
        self.assertIn("password", kinds, out)
        self.assertLessEqual(kinds, {"password", "authentication"}, out)
        rc, out = verify(self.zip, "--password", PASSWORD)
        self.assertEqual(rc, 2, out)
        self.assertNotIn(PASSWORD, out)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv[1])
    PASSWORD = subprocess.run([os.path.abspath(sys.argv[2])], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
    VERIFY = os.path.abspath(sys.argv[3])
    import run_test
    run_test.EXE = EXE
    run_test.PASSWORD = PASSWORD
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
