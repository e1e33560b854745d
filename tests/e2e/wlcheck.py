"""What the whole-run tests share: digests of host trees and files, and the
records of an extracted archive."""
import glob
import hashlib
import json
import os


def tree_digest(root):
    """A digest over names, contents, modes and modification times of a tree."""
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames + dirnames):
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            h.update(p.encode(errors="surrogateescape"))
            h.update(b"%d %d %d" % (st.st_mode, st.st_size, st.st_mtime_ns))
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
    return h.hexdigest()


def file_digests(path):
    """The MD5, SHA-1 and SHA-256 of a file, keyed as the records key them."""
    hs = [hashlib.md5(), hashlib.sha1(), hashlib.sha256()]
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            for h in hs:
                h.update(block)
    return {"MD5": hs[0].hexdigest(), "SHA-1": hs[1].hexdigest(), "SHA-256": hs[2].hexdigest()}


def load_records(dest):
    """(artifact, record) of every JSON record under dest/artifacts; None for one that is not JSON."""
    records = []
    for path in glob.glob(os.path.join(dest, "artifacts", "*", "*.json")):
        with open(path, "rb") as f:
            try:
                rec = json.load(f)
            except ValueError:
                rec = None
        records.append((os.path.basename(os.path.dirname(path)), rec))
    return records
