#!/usr/bin/env python3
"""Checks the include graph of the sources against the CMake link graph.

A header belongs to the target that names it in HEADERS, else to the library of its folder
that compiles a .cpp of the same name, else to the only library of its folder (a header-only
target with named headers owns only those); headers of a folder without a library are private
to the programs built there. A file may include a header only when the header's target is its
own or one its target links (directly or through the public links of those). The link graph of
our targets must have no cycle, and every .cpp of a library folder must be compiled by some
target.

Every link of one of our targets to another is used: some file of the linking target (its
sources, the headers it owns and the private headers they include) includes a header of the
linked one. What a target needs only through another's headers comes with that one's links.

Layers: LAYERS lists the layers from the top (the test programs) down to the bottom (the
header-only base), each naming its targets; a name with "*" takes every target it matches, and
a name given exactly comes before any pattern. A target links only targets of its own layer or
of layers further down the list; within a layer any link is allowed (the cycle check keeps it
acyclic). Every one of our targets is in a layer: a new target is added to the layer it belongs
to, and the error for one in none names the layers its links allow.
"""

import argparse
import collections
import fnmatch
import os
import re
import sys

# Top first; see above. A new target goes into the layer of its kind.
LAYERS = [
    ("tests", ["*_test", "*_bench", "fuzz_*"]),
    ("test support", ["testing", "testing_fakes", "testing_hprose", "frame_testing", "bench_*",
                      "fuzz_common", "fuzz_shim"]),
    ("program", ["tavmira", "cryp_cmd", "deploy_cmd"]),
    ("server core", ["frame"]),
    ("routes", ["frame_routes"]),
    ("operations", ["frame_ops"]),
    ("network", ["tnet", "rpc", "wstun"]),
    ("applications", ["app", "luaApi", "luaApi_base", "EmailService", "dorvet", "dav",
                      "filesystem"]),
    ("object center", ["mimei", "mimei_mmfs", "mimei_mmds"]),
    ("users", ["credit", "user", "cryp", "session"]),
    ("stores", ["mimei_mmpub", "mimei_mmdb", "mimei_mmdb_backup", "mimei_mmdb_boltdb",
                "mimei_mmdb_level", "mimei_mmdb_redis"]),
    ("web API", ["api_remote", "api_runner", "api_data", "api_redis", "api"]),
    ("platform services", ["platform_http", "platform_webdav", "platform_tmpl"]),
    ("common", ["pub_logs", "pub_cache", "log", "pub"]),
    ("engine", ["leveldb", "leveldb_opt", "mimei_mmdb_dbpub"]),
    ("formats", ["platform_value", "platform_table", "platform_bolt", "platform_hprose",
                 "platform_gzip", "platform_iopoll"]),
    ("base", ["base"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def strip_genex(dep):
    # $<LINK_ONLY:x> and the like name x; other generator expressions are not our targets.
    m = re.fullmatch(r"\$<LINK_ONLY:(.*)>", dep)
    return m.group(1) if m else dep


def layer_of(layers):
    """A function giving a target's layer index (0 is the top), or None when it is in none."""
    exact = {n: i for i, (_, names) in enumerate(layers) for n in names if "*" not in n}
    patterns = [(n, i) for i, (_, names) in enumerate(layers) for n in names if "*" in n]

    def match(t):
        if t in exact:
            return exact[t]
        return next((i for n, i in patterns if fnmatch.fnmatchcase(t, n)), None)

    return match


def check(root, rows, no_tests=False, layers=LAYERS):
    """The errors of the graph rows (see deps.cmake) for the sources under root."""
    root = os.path.realpath(root)
    kind, folder = {}, {}
    sources = collections.defaultdict(list)
    named = {}
    links = collections.defaultdict(set)  # every link of a target
    public = collections.defaultdict(set)  # the links it passes on to its users
    own = collections.defaultdict(set)  # the links a target states itself
    for row in rows:
        if row[0] == "target":
            kind[row[1]] = row[2]
            folder[row[1]] = os.path.realpath(row[3])
    for row in rows:
        tag, t = row[0], row[1]
        if tag == "source":
            sources[t].append(os.path.realpath(row[2]))
        elif tag == "header":
            named[os.path.realpath(row[2])] = t
        elif tag in ("LINK_LIBRARIES", "INTERFACE_LINK_LIBRARIES"):
            d = strip_genex(row[2])
            if d in kind and d != t:
                links[t].add(d)
                if tag == "INTERFACE_LINK_LIBRARIES":
                    public[t].add(d)
                # An interface library states its links as its interface only.
                if tag == "LINK_LIBRARIES" or kind[t] == "INTERFACE_LIBRARY":
                    own[t].add(d)
    # Our own targets only: those whose folder lies in the source tree.
    ours = {t for t in kind if folder[t].startswith(root + os.sep)}

    errors = []

    # Every target in a layer, every link going down the layers or staying in one.
    layer = layer_of(layers)
    for t in sorted(ours):
        if layer(t) is not None:
            continue
        below = [layer(d) for d in links[t] if d in ours and layer(d) is not None]
        above = [layer(u) for u in ours if t in links[u] and layer(u) is not None]
        lo = min(below) if below else len(layers) - 1
        hi = max(above) if above else 0
        fits = [layers[i][0] for i in range(hi, lo + 1)]
        errors.append("%s (%s) is in no layer: add it to LAYERS in cmake/check_deps.py, %s"
                      % (t, os.path.relpath(folder[t], root),
                         "in one of the layers " + ", ".join(repr(n) for n in fits) if fits
                         else "(no layer fits its links: it is linked by a layer below one"
                              " it links)"))
    for t in sorted(ours):
        for d in sorted(own[t]):
            lt, ld = layer(t), layer(d)
            if d in ours and lt is not None and ld is not None and ld < lt:
                errors.append("upward link: %s (layer %r) links %s (layer %r); a target links"
                              " only its own layer and those below it in LAYERS"
                              % (t, layers[lt][0], d, layers[ld][0]))

    # No cycle in the link graph.
    state = {}

    def visit(t, path):
        state[t] = 1
        for d in sorted(links[t]):
            if state.get(d) == 1:
                cyc = path[path.index(d):] + [d] if d in path else [t, d]
                errors.append("link cycle: " + " -> ".join(cyc))
            elif d not in state:
                visit(d, path + [d])
        state[t] = 2

    for t in sorted(ours):
        if t not in state:
            visit(t, [t])

    # What each target may include: itself and everything it links, following public links.
    def reach(t):
        seen, todo = {t}, list(links[t])
        while todo:
            d = todo.pop()
            if d in seen:
                continue
            seen.add(d)
            todo.extend(public[d])
        return seen

    libs_of = collections.defaultdict(list)
    # A header-only target with named headers owns those alone.
    for t in ours:
        if kind[t] == "STATIC_LIBRARY" or (kind[t] == "INTERFACE_LIBRARY"
                                           and t not in named.values()):
            libs_of[folder[t]].append(t)
    stems = {}
    for t in ours:
        for s in sources[t]:
            stems[(os.path.dirname(s), os.path.splitext(os.path.basename(s))[0], t)] = True

    def owner(header):
        if header in named:
            return named[header]
        d = os.path.dirname(header)
        stem = os.path.splitext(os.path.basename(header))[0]
        # Fixtures and helpers of tests belong to the test programs that include them.
        if stem.endswith(("_test", "_test_helper")) or stem.startswith("test_"):
            return "fixture:" + d
        libs = libs_of.get(d, [])
        by_stem = [t for t in libs if (d, stem, t) in stems]
        if len(by_stem) == 1:
            return by_stem[0]
        if len(libs) == 1:
            return libs[0]
        if libs:
            return "ambiguous:" + ",".join(sorted(libs))
        return "folder:" + d

    def resolve(name):
        for base in (os.path.join(root, "src"), root):
            p = os.path.realpath(os.path.join(base, name))
            if os.path.isfile(p):
                return p
        return None

    includes_cache = {}

    def includes(path):
        if path not in includes_cache:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            includes_cache[path] = [(n, resolve(n)) for n in INCLUDE.findall(text)]
        return includes_cache[path]

    def rel(p):
        return os.path.relpath(p, root)

    def allowed(t, o, src):
        if o == t:
            return True
        if o.startswith("fixture:"):
            return kind[t] == "EXECUTABLE"
        if o.startswith("folder:"):
            d = o[len("folder:"):]
            return os.path.dirname(src) == d or any(os.path.dirname(s) == d for s in sources[t])
        return o in reach(t)

    # Each file is checked against the target that answers for it: a source against its
    # target, a header against its owner, a private header against the program including it.
    todo = [(s, t) for t in sorted(ours) for s in sources[t] if s.endswith((".cpp", ".h"))]
    for top in ("src", "platform", "tests", "bench", "fuzz"):
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [x for x in dirs if x != "node_modules"]
            for n in files:
                if n.endswith(".h"):
                    h = os.path.realpath(os.path.join(d, n))
                    o = owner(h)
                    if o in ours:
                        todo.append((h, o))
                    elif o.startswith("ambiguous:"):
                        errors.append("%s: which of %s owns it? name it in one's HEADERS"
                                      % (rel(h), o[len("ambiguous:"):]))
    seen = set()
    used = collections.defaultdict(set)  # the targets whose headers a target's files include
    while todo:
        src, t = todo.pop()
        if (src, t) in seen:
            continue
        seen.add((src, t))
        for name, path in includes(src):
            if path is None or not path.startswith(root + os.sep):
                continue
            o = owner(path)
            used[t].add(o)
            if o.startswith("ambiguous:"):
                continue  # reported above
            if not allowed(t, o, src):
                errors.append("%s (%s) includes %s of %s, which it does not link"
                              % (rel(src), t, name, o.replace("folder:", "folder ")))
            todo.append((path, t if o.startswith(("folder:", "fixture:")) else o))

    # Every .cpp of a library folder is compiled by some target.
    compiled = {s for t in ours for s in sources[t]}
    for d in sorted(libs_of):
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            if n.endswith(".cpp") and not n.endswith(("_test.cpp", "_bench.cpp")) \
                    and p not in compiled and not no_tests:
                errors.append("%s is compiled by no target" % rel(p))

    # Every link used.
    for t in sorted(ours):
        for d in sorted(own[t]):
            if d in ours and d not in used[t]:
                errors.append("unused link: %s links %s but none of its files includes a"
                              " header of %s; drop the link" % (t, d, d))

    return sorted(set(errors))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--graph", required=True)
    # Without the test programs a test's helper source is compiled by none.
    ap.add_argument("--no-tests", action="store_true")
    args = ap.parse_args()
    with open(args.graph) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    errors = check(args.root, rows, args.no_tests)
    for e in errors:
        print("check_deps: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
