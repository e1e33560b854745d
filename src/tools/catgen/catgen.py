#!/usr/bin/env python3
"""Turns the artifact catalogue, written as YAML, into C++ data for the build.

    catgen.py --out FILE.cpp --symbol ns::name [--config CONFIG.yaml] DEFS.yaml...
    catgen.py --check [--config CONFIG.yaml] DEFS.yaml...

Every YAML document of the definition files is one artifact definition; the
catalogue's order is the order of the files on the command line and of the
documents in each file. Every problem is reported as "file:line: problem"
on standard error and the exit status is 1, so that the build stops: YAML
that does not parse, unknown keys, values of the wrong type, repeated keys,
two definitions with one name, group members that are not defined, groups
that contain themselves, configurations that name undefined artifacts.

The output defines one artifacts::CatalogueData value (src/artifacts/builtin.h):
a table of strings and a stream of integers that the program decodes into
its definitions at start-up. Nothing of YAML is left for run time.
"""

import argparse
import os
import re
import sys

import yaml

SOURCE_TYPES = [
    "ARTIFACT_GROUP", "COMMAND", "DIRECTORY", "FILE", "PATH", "REGISTRY_KEY", "REGISTRY_VALUE", "WMI",
    "HOME_SCAN", "PROCESS_MEMSCAN", "VSS_FILE",
]

# The attributes in the order of the program's Attributes structure; the
# position is the field's number in the generated stream.
ATTRIBUTES = [
    ("names", "list"), ("paths", "list"), ("separator", "str"), ("cmd", "str"), ("args", "list"),
    ("keys", "list"), ("query", "str"), ("base_object", "str"), ("key_value_pairs", "kvps"),
    ("timeout", "int"), ("cim", "str"), ("max_size", "size"), ("max_total", "size"),
    ("max_total_fill", "bool"), ("skip_copied", "bool"), ("secret", "str"), ("stdin", "str"),
    ("cmd_alternatives", "list"),
]

DEFINITION_KEYS = ["name", "doc", "sources", "conditions", "provides", "labels", "supported_os", "urls"]
SOURCE_KEYS = ["parent", "type", "attributes", "conditions", "supported_os", "provides"]
PROVIDE_KEYS = ["key", "regex", "wmi_key"]
KVP_KEYS = ["key", "value"]
CONFIG_KEYS = ["artifacts", "user", "case", "output_dir", "vss_generations"]

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1

TAG_NULL = "tag:yaml.org,2002:null"
TAG_INT = "tag:yaml.org,2002:int"
TAG_BOOL = "tag:yaml.org,2002:bool"

STREAM_VERSION = 1


class Problem(Exception):
    def __init__(self, node_or_line, message):
        super().__init__(message)
        if isinstance(node_or_line, int):
            self.line = node_or_line
        else:
            self.line = node_or_line.start_mark.line + 1
        self.message = message


class Reporter:
    def __init__(self):
        self.problems = []

    def add(self, path, line, message):
        self.problems.append(f"{path}:{line}: {message}")


# ---- sizes: the same rules as the program's ParseByteSize ---------------

SIZE_UNITS = [("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10), ("B", 1)]
SPACE = set("\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def go_quote(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def trim_space(s):
    i, j = 0, len(s)
    while i < j and s[i] in SPACE:
        i += 1
    while j > i and s[j - 1] in SPACE:
        j -= 1
    return s[i:j]


def parse_byte_size(s):
    """Returns (bytes, None) or (None, error text)."""
    t = "".join(c.upper() if "a" <= c <= "z" else c for c in trim_space(s))
    mult = 1
    for suffix, n in SIZE_UNITS:
        if t.endswith(suffix):
            t = trim_space(t[: -len(suffix)])
            mult = n
            break
    if not re.fullmatch(r"[+-]?[0-9]+", t):
        return None, f"invalid byte size {go_quote(s)}: want a number of bytes or <n>KB / <n>MB / <n>GB"
    n = int(t)
    if n < INT64_MIN or n > INT64_MAX or n < 0:
        return None, f"invalid byte size {go_quote(s)}: want a number of bytes or <n>KB / <n>MB / <n>GB"
    if n > INT64_MAX // mult:
        return None, f"invalid byte size {go_quote(s)}: too large"
    return n * mult, None


# ---- reading typed values from YAML nodes -------------------------------

_constructor = yaml.SafeLoader("")


def kind(node):
    if isinstance(node, yaml.MappingNode):
        return "a mapping"
    if isinstance(node, yaml.SequenceNode):
        return "a list"
    if node.tag == TAG_NULL:
        return "null"
    return go_quote(node.value)


def is_null(node):
    return isinstance(node, yaml.ScalarNode) and node.tag == TAG_NULL


def as_str(node, what):
    if is_null(node):
        return ""
    if not isinstance(node, yaml.ScalarNode):
        raise Problem(node, f"{what}: want a string, got {kind(node)}")
    return node.value


def as_list(node, what):
    if is_null(node):
        return []
    if not isinstance(node, yaml.SequenceNode):
        raise Problem(node, f"{what}: want a list of strings, got {kind(node)}")
    out = []
    for item in node.value:
        if not isinstance(item, yaml.ScalarNode) or is_null(item):
            raise Problem(item, f"{what}: want a string in the list, got {kind(item)}")
        out.append(item.value)
    return out


def as_int(node, what):
    if is_null(node):
        return 0
    if not isinstance(node, yaml.ScalarNode) or node.tag != TAG_INT:
        raise Problem(node, f"{what}: want an integer, got {kind(node)}")
    v = _constructor.construct_object(node)
    if v < INT64_MIN or v > INT64_MAX:
        raise Problem(node, f"{what}: {node.value} does not fit in 64 bits")
    return v


def as_bool(node, what):
    if is_null(node):
        return False
    if not isinstance(node, yaml.ScalarNode) or node.tag != TAG_BOOL:
        raise Problem(node, f"{what}: want true or false, got {kind(node)}")
    return bool(_constructor.construct_object(node))


def as_size(node, what):
    """A YAML integer is a number of bytes; anything else is parsed as a size text."""
    if is_null(node):
        return 0
    if isinstance(node, yaml.ScalarNode) and node.tag == TAG_INT:
        return as_int(node, what)
    if not isinstance(node, yaml.ScalarNode):
        raise Problem(node, f"{what}: want a size such as 16MB, got {kind(node)}")
    v, err = parse_byte_size(node.value)
    if err:
        raise Problem(node, f"{what}: {err}")
    return v


def mapping(node, what, allowed):
    """The (key, value node) pairs of a mapping, checked for unknown and repeated keys."""
    if not isinstance(node, yaml.MappingNode):
        raise Problem(node, f"{what}: want a mapping, got {kind(node)}")
    seen = {}
    out = {}
    for knode, vnode in node.value:
        if not isinstance(knode, yaml.ScalarNode) or is_null(knode):
            raise Problem(knode, f"{what}: a key must be a text, got {kind(knode)}")
        key = knode.value
        if key in seen:
            raise Problem(knode, f"{what}: key {key} given twice (first at line {seen[key]})")
        seen[key] = knode.start_mark.line + 1
        if key not in allowed:
            raise Problem(knode, f"{what}: unknown key {go_quote(key)} (known: {', '.join(allowed)})")
        out[key] = vnode
    return out


# ---- the model ------------------------------------------------------------

class Source:
    def __init__(self):
        self.parent = ""
        self.type = ""
        self.attributes = {}  # name -> value, only the ones given
        self.conditions = []
        self.supported_os = []
        self.provides = []  # (key, regex, wmi_key)
        self.line = 0
        self.name_lines = []  # lines of the group member names


class Definition:
    def __init__(self, path, line):
        self.path = path
        self.line = line
        self.name = ""
        self.doc = ""
        self.sources = []
        self.conditions = []
        self.provides = []
        self.labels = []
        self.supported_os = []
        self.urls = []


def read_source(node, defname):
    m = mapping(node, "source", SOURCE_KEYS)
    s = Source()
    s.line = node.start_mark.line + 1
    if "type" not in m:
        raise Problem(node, "source without a type")
    s.type = as_str(m["type"], "type")
    if s.type not in SOURCE_TYPES:
        raise Problem(m["type"], f"unknown source type {go_quote(s.type)} (known: {', '.join(SOURCE_TYPES)})")
    if "parent" in m:
        s.parent = as_str(m["parent"], "parent")
        if s.parent != defname:
            raise Problem(m["parent"], f"parent {s.parent} is not the definition's name {defname}")
    s.parent = defname
    s.conditions = as_list(m["conditions"], "conditions") if "conditions" in m else []
    s.supported_os = as_list(m["supported_os"], "supported_os") if "supported_os" in m else []
    if "provides" in m and not is_null(m["provides"]):
        pnode = m["provides"]
        if not isinstance(pnode, yaml.SequenceNode):
            raise Problem(pnode, f"provides: want a list of provides, got {kind(pnode)}")
        for item in pnode.value:
            pm = mapping(item, "provide", PROVIDE_KEYS)
            s.provides.append(tuple(as_str(pm[k], k) if k in pm else "" for k in PROVIDE_KEYS))
    if "attributes" in m and not is_null(m["attributes"]):
        am = mapping(m["attributes"], "attributes", [a for a, _ in ATTRIBUTES])
        for name, typ in ATTRIBUTES:
            if name not in am:
                continue
            v = am[name]
            if typ == "str":
                s.attributes[name] = as_str(v, name)
            elif typ == "list":
                s.attributes[name] = as_list(v, name)
                if name == "names" and isinstance(v, yaml.SequenceNode):
                    s.name_lines = [item.start_mark.line + 1 for item in v.value]
            elif typ == "int":
                s.attributes[name] = as_int(v, name)
            elif typ == "bool":
                s.attributes[name] = as_bool(v, name)
            elif typ == "size":
                s.attributes[name] = as_size(v, name)
            elif typ == "kvps":
                pairs = []
                if not is_null(v):
                    if not isinstance(v, yaml.SequenceNode):
                        raise Problem(v, f"{name}: want a list of key and value pairs, got {kind(v)}")
                    for item in v.value:
                        km = mapping(item, "key_value_pair", KVP_KEYS)
                        pairs.append(tuple(as_str(km[k], k) if k in km else "" for k in KVP_KEYS))
                s.attributes[name] = pairs
    return s


def read_definition(node, path):
    d = Definition(path, node.start_mark.line + 1)
    m = mapping(node, "definition", DEFINITION_KEYS)
    if "name" not in m or not as_str(m["name"], "name"):
        raise Problem(node, "definition without a name")
    d.name = as_str(m["name"], "name")
    if "doc" in m:
        d.doc = as_str(m["doc"], "doc")
    for key in ["conditions", "provides", "labels", "supported_os", "urls"]:
        if key in m:
            setattr(d, key, as_list(m[key], key))
    if "sources" in m and not is_null(m["sources"]):
        snode = m["sources"]
        if not isinstance(snode, yaml.SequenceNode):
            raise Problem(snode, f"sources: want a list of sources, got {kind(snode)}")
        for item in snode.value:
            d.sources.append(read_source(item, d.name))
    return d


def read_file(path, reporter):
    try:
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-8")
    except OSError as e:
        reporter.add(path, 0, f"cannot read: {e.strerror}")
        return []
    except UnicodeDecodeError as e:
        line = data[: e.start].count(b"\n") + 1
        reporter.add(path, line, "not UTF-8 text")
        return []
    out = []
    try:
        for doc in yaml.compose_all(text, Loader=yaml.SafeLoader):
            if doc is None or is_null(doc):
                continue
            try:
                out.append(read_definition(doc, path))
            except Problem as p:
                reporter.add(path, p.line, p.message)
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None) or getattr(e, "context_mark", None)
        line = mark.line + 1 if mark is not None else 0
        problem = getattr(e, "problem", None) or str(e)
        context = getattr(e, "context", None)
        reporter.add(path, line, f"malformed YAML: {problem}" + (f" ({context})" if context else ""))
    return out


def read_config(path, reporter):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        docs = [d for d in yaml.compose_all(text, Loader=yaml.SafeLoader) if d is not None]
    except OSError as e:
        reporter.add(path, 0, f"cannot read: {e.strerror}")
        return None
    except UnicodeDecodeError:
        reporter.add(path, 0, "not UTF-8 text")
        return None
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        reporter.add(path, mark.line + 1 if mark else 0, f"malformed YAML: {getattr(e, 'problem', None) or e}")
        return None
    if len(docs) != 1:
        reporter.add(path, 1, f"want one configuration document, got {len(docs)}")
        return None
    try:
        m = mapping(docs[0], "configuration", CONFIG_KEYS)
        cfg = {
            "artifacts": as_list(m["artifacts"], "artifacts") if "artifacts" in m else [],
            "user": as_bool(m["user"], "user") if "user" in m else False,
            "case": as_str(m["case"], "case") if "case" in m else "",
            "output_dir": as_str(m["output_dir"], "output_dir") if "output_dir" in m else "",
            "vss_generations": as_int(m["vss_generations"], "vss_generations") if "vss_generations" in m else 0,
        }
        lines = []
        if "artifacts" in m and isinstance(m["artifacts"], yaml.SequenceNode):
            lines = [item.start_mark.line + 1 for item in m["artifacts"].value]
        cfg["artifact_lines"] = lines
        return cfg
    except Problem as p:
        reporter.add(path, p.line, p.message)
        return None


# ---- catalogue-wide checks ------------------------------------------------

def check_catalogue(defs, reporter):
    first = {}
    for d in defs:
        if d.name in first:
            o = first[d.name]
            reporter.add(d.path, d.line, f"duplicate artifact name {d.name} (first defined at {o.path}:{o.line})")
        else:
            first[d.name] = d
    # Group members must exist.
    members = {}
    for d in defs:
        edges = []
        for s in d.sources:
            if s.type != "ARTIFACT_GROUP":
                continue
            for i, name in enumerate(s.attributes.get("names", [])):
                line = s.name_lines[i] if i < len(s.name_lines) else s.line
                if name not in first:
                    reporter.add(d.path, line, f"group {d.name} names {name}, which is not defined")
                else:
                    edges.append((name, line))
        members.setdefault(d.name, []).extend(edges)
    # Groups must not contain themselves, directly or through other groups.
    WHITE, GREY, BLACK = 0, 1, 2
    color = {name: WHITE for name in first}
    reported = set()
    for root in first:
        if color[root] != WHITE:
            continue
        stack = [(root, 0)]
        path = [root]
        color[root] = GREY
        while stack:
            name, i = stack[-1]
            edges = members.get(name, [])
            if i >= len(edges):
                stack.pop()
                path.pop()
                color[name] = BLACK
                continue
            stack[-1] = (name, i + 1)
            member, line = edges[i]
            if color[member] == GREY:
                cycle = path[path.index(member):] + [member]
                key = frozenset(cycle)
                if key not in reported:
                    reported.add(key)
                    d = first[name]
                    reporter.add(d.path, line, "group cycle: " + " -> ".join(cycle))
            elif color[member] == WHITE:
                color[member] = GREY
                path.append(member)
                stack.append((member, 0))
    return first


# ---- output -----------------------------------------------------------------

class Strings:
    def __init__(self):
        self.index = {}
        self.items = []

    def id(self, s):
        if s not in self.index:
            self.index[s] = len(self.items)
            self.items.append(s)
        return self.index[s]


def cpp_literal(s):
    out = ['"']
    for b in s.encode("utf-8"):
        c = chr(b)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c == "?":
            out.append("\\?")
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def encode(defs, cfg):
    strings = Strings()
    code = [STREAM_VERSION, len(defs)]

    def strlist(values):
        code.append(len(values))
        code.extend(strings.id(v) for v in values)

    for d in defs:
        code.append(strings.id(d.name))
        code.append(strings.id(d.doc))
        for lst in (d.conditions, d.provides, d.labels, d.supported_os, d.urls):
            strlist(lst)
        code.append(len(d.sources))
        for s in d.sources:
            code.append(strings.id(s.parent))
            code.append(strings.id(s.type))
            strlist(s.conditions)
            strlist(s.supported_os)
            code.append(len(s.provides))
            for p in s.provides:
                code.extend(strings.id(x) for x in p)
            given = [(i, name, typ) for i, (name, typ) in enumerate(ATTRIBUTES) if name in s.attributes]
            code.append(len(given))
            for i, name, typ in given:
                v = s.attributes[name]
                code.append(i)
                if typ == "str":
                    code.append(strings.id(v))
                elif typ == "list":
                    strlist(v)
                elif typ in ("int", "size"):
                    code.append(v)
                elif typ == "bool":
                    code.append(1 if v else 0)
                elif typ == "kvps":
                    code.append(len(v))
                    for k, val in v:
                        code.append(strings.id(k))
                        code.append(strings.id(val))
    if cfg is None:
        code.append(0)
    else:
        code.append(1)
        strlist(cfg["artifacts"])
        code.append(1 if cfg["user"] else 0)
        code.append(strings.id(cfg["case"]))
        code.append(strings.id(cfg["output_dir"]))
        code.append(cfg["vss_generations"])
    return strings.items, code


def render(symbol, strings, code, sources):
    ns, _, name = symbol.rpartition("::")
    lines = [
        "// Generated by src/tools/catgen/catgen.py from:",
        *[f"//   {os.path.basename(p)}" for p in sources],
        "// Do not edit.",
        '#include "artifacts/builtin.h"',
        "",
        "namespace {",
        "",
        "const wl::artifacts::CatalogueString kStrings[] = {",
    ]
    for s in strings:
        lines.append(f"    {{{cpp_literal(s)}, {len(s.encode('utf-8'))}}},")
    lines.append("};")
    lines.append("")
    lines.append("const int64_t kCode[] = {")
    for i in range(0, len(code), 16):
        chunk = code[i : i + 16]
        lines.append("    " + ", ".join(f"INT64_C({v})" if v < -(1 << 31) or v > (1 << 31) - 1 else str(v) for v in chunk) + ",")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    if ns:
        lines.append(f"namespace {ns} {{")
    lines.append(f"extern const wl::artifacts::CatalogueData {name};")
    lines.append(
        f"const wl::artifacts::CatalogueData {name} = {{kStrings, sizeof kStrings / sizeof kStrings[0], "
        f"kCode, sizeof kCode / sizeof kCode[0]}};"
    )
    if ns:
        lines.append(f"}}  // namespace {ns}")
    return "\n".join(lines) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description="Turns the YAML artifact catalogue into C++ data.")
    ap.add_argument("--out", help="the C++ file to write")
    ap.add_argument("--symbol", default="wl::assets::catalogueData", help="the qualified name of the data")
    ap.add_argument("--config", help="the YAML file of the built-in configuration")
    ap.add_argument("--check", action="store_true", help="only check the files")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args(argv)
    if not args.check and not args.out:
        ap.error("--out is required unless --check is given")

    reporter = Reporter()
    defs = []
    for path in args.files:
        defs.extend(read_file(path, reporter))
    known = check_catalogue(defs, reporter)
    cfg = None
    if args.config:
        cfg = read_config(args.config, reporter)
        if cfg is not None:
            for i, name in enumerate(cfg["artifacts"]):
                if name not in known:
                    line = cfg["artifact_lines"][i] if i < len(cfg["artifact_lines"]) else 1
                    reporter.add(args.config, line, f"the configuration selects {name}, which is not defined")

    if reporter.problems:
        for p in reporter.problems:
            print(p, file=sys.stderr)
        print(f"catgen: {len(reporter.problems)} problem(s) in the artifact catalogue", file=sys.stderr)
        return 1
    if args.check:
        return 0

    strings, code = encode(defs, cfg)
    text = render(args.symbol, strings, code, args.files + ([args.config] if args.config else []))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
