#!/usr/bin/env python3
"""Syntax check of the catalogue's PowerShell scripts.

    run.py DEPS_DIR CATALOGUE.yaml...

Collects every PowerShell script of the catalogue (the -Command argument of
powershell.exe, and for the commands fed through standard input both the
loader and the script it loads), installs the tree-sitter PowerShell grammar
into DEPS_DIR from the npm registry when it is not there yet, and parses the
scripts with check.mjs.
"""
import json
import os
import subprocess
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))


def scripts(files):
    out = []
    for path in files:
        with open(path, encoding="utf-8") as f:
            for doc in yaml.safe_load_all(f):
                if not doc:
                    continue
                for i, src in enumerate(doc.get("sources") or []):
                    a = src.get("attributes") or {}
                    if src.get("type") != "COMMAND" or a.get("cmd") != "powershell.exe":
                        continue
                    where = "%s: %s, source %d" % (os.path.basename(path), doc["name"], i + 1)
                    args = a.get("args") or []
                    if "-Command" in args and args.index("-Command") + 1 < len(args):
                        out.append({"where": where + " (-Command)", "script": args[args.index("-Command") + 1]})
                    if a.get("stdin"):
                        out.append({"where": where + " (stdin)", "script": a["stdin"]})
    return out


def install(deps):
    if os.path.isdir(os.path.join(deps, "node_modules", "tree-sitter-powershell")):
        return
    os.makedirs(deps, exist_ok=True)
    for name in ("package.json", "check.mjs"):
        with open(os.path.join(HERE, name), "rb") as src, open(os.path.join(deps, name), "wb") as dst:
            dst.write(src.read())
    subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"], cwd=deps, check=True)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    deps, files = argv[0], argv[1:]
    found = scripts(files)
    if not found:
        print("no PowerShell scripts found", file=sys.stderr)
        return 1
    install(deps)
    with open(os.path.join(HERE, "check.mjs"), "rb") as src, open(os.path.join(deps, "check.mjs"), "wb") as dst:
        dst.write(src.read())
    r = subprocess.run(["node", "--no-deprecation", os.path.join(deps, "check.mjs")], input=json.dumps(found).encode(), cwd=deps)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
