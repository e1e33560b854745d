#!/usr/bin/env python3
"""Runs the catalogue generator on faulty catalogues and checks that each one
stops the build (exit status 1) with the file, the line and the problem."""

import os
import subprocess
import sys
import tempfile

CATGEN = sys.argv[1]

GOOD = "name: Good\nsources:\n- type: FILE\n  attributes:\n    paths: [/x]\n"

# (what, {file name: contents}, config contents or None, expected "file:line: text" fragments)
CASES = [
    ("malformed YAML", {"a.yaml": "name: A\nsources: [\n- type: FILE\n"}, None,
     ["a.yaml:3: malformed YAML"]),
    ("tab indentation", {"a.yaml": "name: A\nsources:\n\t- type: FILE\n"}, None,
     ["a.yaml:3: malformed YAML"]),
    ("unknown definition key", {"a.yaml": "name: A\ndocs: x\n"}, None,
     ['a.yaml:2: definition: unknown key "docs"']),
    ("unknown attribute", {"a.yaml": GOOD + "---\nname: B\nsources:\n- type: FILE\n  attributes:\n    path: [/x]\n"},
     None, ['a.yaml:11: attributes: unknown key "path"']),
    ("unknown provide key", {"a.yaml": "name: A\nsources:\n- type: PATH\n  provides:\n  - key: k\n    regexp: x\n"},
     None, ['a.yaml:6: provide: unknown key "regexp"']),
    ("list where a string belongs", {"a.yaml": "name: A\ndoc: [a, b]\n"}, None,
     ["a.yaml:2: doc: want a string, got a list"]),
    ("string where a list belongs", {"a.yaml": "name: A\nsupported_os: Windows\n"}, None,
     ['a.yaml:2: supported_os: want a list of strings, got "Windows"']),
    ("text timeout", {"a.yaml": "name: A\nsources:\n- type: COMMAND\n  attributes:\n    cmd: x\n    timeout: 10s\n"},
     None, ['a.yaml:6: timeout: want an integer, got "10s"']),
    ("text flag", {"a.yaml": "name: A\nsources:\n- type: FILE\n  attributes:\n    skip_copied: sometimes\n"},
     None, ['a.yaml:5: skip_copied: want true or false, got "sometimes"']),
    ("fractional size", {"a.yaml": "name: A\nsources:\n- type: FILE\n  attributes:\n    max_size: 1.5GB\n"},
     None, ['a.yaml:5: max_size: invalid byte size "1.5GB": want a number of bytes or <n>KB / <n>MB / <n>GB']),
    ("size too large", {"a.yaml": "name: A\nsources:\n- type: FILE\n  attributes:\n    max_total: 9000000000GB\n"},
     None, ['a.yaml:5: max_total: invalid byte size "9000000000GB": too large']),
    ("size as a list", {"a.yaml": "name: A\nsources:\n- type: FILE\n  attributes:\n    max_size: [1]\n"},
     None, ["a.yaml:5: max_size: want a size such as 16MB, got a list"]),
    ("repeated key", {"a.yaml": "name: A\ndoc: x\ndoc: y\n"}, None,
     ["a.yaml:3: definition: key doc given twice (first at line 2)"]),
    ("unknown source type", {"a.yaml": "name: A\nsources:\n- type: FILES\n"}, None,
     ['a.yaml:3: unknown source type "FILES"']),
    ("source without type", {"a.yaml": "name: A\nsources:\n- attributes: {paths: [/x]}\n"}, None,
     ["a.yaml:3: source without a type"]),
    ("definition without name", {"a.yaml": "doc: nameless\n"}, None,
     ["a.yaml:1: definition without a name"]),
    ("foreign parent", {"a.yaml": "name: A\nsources:\n- type: PATH\n  parent: B\n"}, None,
     ["a.yaml:4: parent B is not the definition's name A"]),
    ("duplicate name across files", {"a.yaml": GOOD, "b.yaml": "# again\n" + GOOD}, None,
     ["b.yaml:2: duplicate artifact name Good (first defined at ", "a.yaml:1)"]),
    ("missing group member", {"a.yaml": GOOD + "---\nname: G\nsources:\n- type: ARTIFACT_GROUP\n  attributes:\n"
                              "    names:\n    - Good\n    - Missing\n"}, None,
     ["a.yaml:13: group G names Missing, which is not defined"]),
    ("group cycle", {"a.yaml": "name: G1\nsources:\n- type: ARTIFACT_GROUP\n  attributes: {names: [G2]}\n---\n"
                     "name: G2\nsources:\n- type: ARTIFACT_GROUP\n  attributes:\n    names: [Good, G1]\n---\n" + GOOD},
     None, ["a.yaml:10: group cycle: G1 -> G2 -> G1"]),
    ("group containing itself", {"a.yaml": "name: G\nsources:\n- type: ARTIFACT_GROUP\n  attributes:\n"
                                 "    names:\n    - G\n"}, None,
     ["a.yaml:6: group cycle: G -> G"]),
    ("configuration selects nothing known", {"a.yaml": GOOD}, "artifacts:\n- Good\n- Bad\n",
     ["config.yaml:3: the configuration selects Bad, which is not defined"]),
    ("configuration key", {"a.yaml": GOOD}, "artifacts: [Good]\nusers: true\n",
     ['config.yaml:2: configuration: unknown key "users"']),
]


def run(files, config, out_dir):
    paths = []
    for name, text in files.items():
        p = os.path.join(out_dir, name)
        with open(p, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(p)
    args = [sys.executable, CATGEN, "--out", os.path.join(out_dir, "out.cpp")]
    if config is not None:
        cp = os.path.join(out_dir, "config.yaml")
        with open(cp, "w", encoding="utf-8") as f:
            f.write(config)
        args += ["--config", cp]
    return subprocess.run(args + sorted(paths), capture_output=True, text=True)


def main():
    failures = 0
    for what, files, config, want in CASES:
        with tempfile.TemporaryDirectory() as d:
            r = run(files, config, d)
            problems = [line for line in r.stderr.splitlines() if not line.startswith("catgen: ")]
            ok = r.returncode == 1 and not os.path.exists(os.path.join(d, "out.cpp"))
            ok = ok and any(all(w in line for w in want) for line in problems)
            # The file named in the message is the one given to the generator.
            ok = ok and all(line.startswith(d) for line in problems)
            if not ok:
                failures += 1
                print(f"FAIL {what}: exit {r.returncode}, want {want}, got:\n{r.stderr}")
    # A good catalogue still goes through.
    with tempfile.TemporaryDirectory() as d:
        r = run({"a.yaml": GOOD}, "artifacts: [Good]\n", d)
        if r.returncode != 0 or not os.path.exists(os.path.join(d, "out.cpp")):
            failures += 1
            print(f"FAIL good catalogue: exit {r.returncode}\n{r.stderr}")
    print(f"{len(CASES) + 1 - failures} of {len(CASES) + 1} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
