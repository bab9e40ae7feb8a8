#!/usr/bin/env python3
"""The run summary tool as installed: `cmake --install` of the build into a
fresh prefix (the tool's component only), then the tool run from there.

KELTCP_BUILD_DIR names the build to install and CMAKE_COMMAND the cmake
that configured it (CTest passes both).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary_test as st  # noqa: E402  (the helpers of the summary's tests)

BUILD = os.environ.get("KELTCP_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


@unittest.skipUnless(BUILD, "KELTCP_BUILD_DIR names the build to install")
class InstalledToolTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()  # a folder of this run's own
        self.prefix = os.path.join(self.tmp.name, "prefix")
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix, "--component", "keltcp_summary"],
                       check=True, capture_output=True, timeout=120)
        ms = st.texts(3)
        self.client = os.path.join(self.tmp.name, "c.log")
        self.server = os.path.join(self.tmp.name, "s.log")
        with open(self.client, "w", encoding="utf-8") as f:
            f.write(st.client_trace([(m, "a") for m in ms], level=2))
        with open(self.server, "w", encoding="utf-8") as f:
            f.write(st.server_trace([("new", m) for m in ms], level=2))

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, path, *args):
        return subprocess.run([path, *args], capture_output=True, timeout=60, cwd=self.tmp.name)

    def test_runs_from_the_prefix_as_from_the_source_tree(self):
        tool = os.path.join(self.prefix, "bin", "keltcp-summary")
        package = os.path.join(self.prefix, "share", "keltcp", "python", "keltcp_summary")
        self.assertTrue(os.access(tool, os.X_OK))
        modules = sorted(f for f in os.listdir(os.path.join(st.HERE, "..", "..", "tools", "keltcp_summary"))
                         if f.endswith(".py"))
        self.assertEqual(sorted(os.listdir(package)), sorted(modules + ["__pycache__"]))
        # Each module compiled at install, so that a prefix nobody writes
        # to is not compiled again on every run.
        compiled = os.listdir(os.path.join(package, "__pycache__"))
        self.assertEqual(sorted(f.split(".")[0] + ".py" for f in compiled), modules)
        source = self.run_tool(st.TOOL, self.client, self.server)
        self.assertEqual(source.returncode, 0, source.stderr)
        # Run as installed, and through a link from another folder.
        link = os.path.join(self.tmp.name, "elsewhere", "keltcp-summary")
        os.makedirs(os.path.dirname(link))
        os.symlink(tool, link)
        for path in (tool, link):
            with self.subTest(path=path):
                p = self.run_tool(path, self.client, self.server)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, source.stdout, b""))
        # It is the prefix's package that runs: without it the tool says so.
        shutil.rmtree(package)
        p = self.run_tool(tool, self.client)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"its package keltcp_summary is neither beside it nor in ../share/keltcp/python", p.stderr)


if __name__ == "__main__":
    unittest.main()
