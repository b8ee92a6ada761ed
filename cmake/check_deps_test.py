#!/usr/bin/env python3
"""Tests of check_deps.py on a tiny made-up tree: three layers of one library each and a side
library on top, with the links and includes each case changes."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_deps  # noqa: E402

LAYERS = [("top", ["top", "side", "*_test"]), ("middle", ["mid"]), ("bottom", ["low"])]

# Each library's source includes the headers named here.
INCLUDES = {"top": ["mid/mid.h"], "side": [], "mid": ["low/low.h"], "low": []}
LINKS = [("top", "mid"), ("mid", "low")]


class CheckDepsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def graph(self, includes, links, extra_targets=()):
        rows = []
        for t, inc in includes.items():
            d = os.path.join(self.root, "src", t)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, t + ".h"), "w") as f:
                f.write("#pragma once\n")
            with open(os.path.join(d, t + ".cpp"), "w") as f:
                f.write("".join('#include "%s"\n' % h for h in [t + "/" + t + ".h"] + inc))
            rows.append(["target", t, "STATIC_LIBRARY", d])
            rows.append(["source", t, os.path.join(d, t + ".cpp")])
        for t, kind, inc in extra_targets:
            d = os.path.join(self.root, "src", t)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "main.cpp"), "w") as f:
                f.write("".join('#include "%s"\n' % h for h in inc))
            rows.append(["target", t, kind, d])
            rows.append(["source", t, os.path.join(d, "main.cpp")])
        for t, d in links:
            rows.append(["LINK_LIBRARIES", t, d])
            rows.append(["INTERFACE_LINK_LIBRARIES", t, d])
        return rows

    def errors(self, includes=INCLUDES, links=LINKS, extra=()):
        return check_deps.check(self.root, self.graph(includes, links, extra), layers=LAYERS)

    def test_cases(self):
        # (what, includes, links, extra targets, the error expected or None)
        cases = [
            ("links down the layers", INCLUDES, LINKS, (), None),
            ("a link up from the bottom", dict(INCLUDES, low=["side/side.h"]),
             LINKS + [("low", "side")], (),
             "upward link: low (layer 'bottom') links side (layer 'top')"),
            ("a link whose headers go unincluded", INCLUDES, LINKS + [("top", "low")], (),
             "unused link: top links low but none of its files includes a header of low"),
            ("a link used only through another's header", dict(INCLUDES, mid=[]),
             LINKS, (), "unused link: mid links low"),
            ("a target in no layer", INCLUDES, LINKS + [("extra", "mid")],
             [("extra", "STATIC_LIBRARY", ["mid/mid.h"])],
             "extra (src/extra) is in no layer: add it to LAYERS in cmake/check_deps.py, in"
             " one of the layers 'top', 'middle'"),
        ]
        for what, includes, links, extra, want in cases:
            with self.subTest(what):
                got = self.errors(includes, links, extra)
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertTrue(any(e.startswith(want) for e in got), got)
                    self.assertEqual(len(got), 1, got)

    def test_test_program_matched_by_pattern(self):
        extra = [("x_test", "EXECUTABLE", ["top/top.h"])]
        self.assertEqual(self.errors(INCLUDES, LINKS + [("x_test", "top")], extra), [])
        # The same program may not be linked from below.
        got = self.errors(dict(INCLUDES, mid=["low/low.h", "top/top.h"]),
                          LINKS + [("mid", "top")], extra)
        self.assertIn("upward link: mid (layer 'middle') links top (layer 'top'); a target"
                      " links only its own layer and those below it in LAYERS", got)

    def test_failing_graph_fails_the_run(self):
        rows = self.graph(INCLUDES, LINKS + [("top", "low")])
        path = os.path.join(self.root, "graph.tsv")
        with open(path, "w") as f:
            f.write("".join("\t".join(r) + "\n" for r in rows))
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_deps.py")
        # The made-up targets are in none of the real layers: that fails too.
        run = subprocess.run([sys.executable, script, "--root", self.root, "--graph", path],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("check_deps: unused link: top links low", run.stderr)
        self.assertIn("check_deps: low (src/low) is in no layer", run.stderr)


if __name__ == "__main__":
    unittest.main()
