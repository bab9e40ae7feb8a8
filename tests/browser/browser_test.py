"""The HTML report and the comparison of real runs, read in Chromium as
people read them: report_test.js drives the browser (playwright-core,
from package-lock.json) and tells what the pages showed; the checks here
hold that against the runs' own summaries (--csv).

Exits 77 (the test's SKIP_RETURN_CODE) with the reason on standard output
when there is no Chromium, no Node.js or no playwright-core to drive it.
"""

import csv
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from run_folders import make_run, numbered_lines, summary, with_timeline  # noqa: E402

SKIP = 77
CHROMIUM = os.environ.get("KELTCP_CHROMIUM", "/usr/bin/chromium")


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def node_modules():
    """The folder holding playwright-core: the one `npm ci` made beside
    package.json (as .ci/run does), or one made now in the build folder."""
    local = os.path.join(HERE, "node_modules")
    if os.path.isdir(os.path.join(local, "playwright-core")):
        return local
    where = os.path.join(os.environ.get("KELTCP_BUILD_DIR", tempfile.gettempdir()), "browser-test")
    if os.path.isdir(os.path.join(where, "node_modules", "playwright-core")):
        return os.path.join(where, "node_modules")
    if shutil.which("npm") is None:
        skip("playwright-core is not installed and there is no npm to install it (npm ci in tests/browser)")
    os.makedirs(where, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copy(os.path.join(HERE, name), where)
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    p = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=where, env=env, capture_output=True,
                       text=True, timeout=300)
    if p.returncode != 0:
        skip("playwright-core could not be installed (npm ci in tests/browser failed: "
             f"{(p.stderr or p.stdout).strip().splitlines()[-1:]})")
    return os.path.join(where, "node_modules")


def png_colours(path):
    """How many distinct colours the PNG holds, from its pixel rows
    (8-bit RGB or RGBA, as Chromium writes them)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at < len(data):
        length, tag = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and kind in (2, 6), f"PNG of depth {depth}, colour type {kind}"
        elif tag == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    bpp = 3 if kind == 2 else 4
    stride = width * bpp
    previous = bytearray(stride)
    colours = set()
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        f, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if f == 1:
                row[i] = (row[i] + a) & 255
            elif f == 2:
                row[i] = (row[i] + b) & 255
            elif f == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        if y % 4 == 0:
            for x in range(0, width, 2):
                colours.add(bytes(row[x * bpp:x * bpp + 3]))
        previous = row
    return len(colours)


def csv_rows(folder):
    status, out, err = summary(folder, "--csv")
    assert status in (0, 1), err
    return list(csv.DictReader(io.StringIO(out)))


class BrowserTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="keltcp-browser-")
        with open(os.path.join(HERE, "..", "..", "demo", "sample.txt"), "rb") as f:
            sample = f.read()
        runs = {"first": (sample, ("--level", "4", "--loss", "30", "--seed", "7")),
                "low": (numbered_lines(30), ("--level", "2", "--loss", "10", "--seed", "5")),
                "high": (numbered_lines(30), ("--level", "2", "--loss", "50", "--seed", "5"))}
        for name, (lines, options) in runs.items():
            status, out, err = make_run(os.path.join(cls.tmp, name), lines, *options)
            assert status == 0, f"run {name}: status {status}\n{out}\n{err}"
        cls.compare = os.path.join(cls.tmp, "compare.html")
        status, out, err = summary("--compare", os.path.join(cls.tmp, "low"), os.path.join(cls.tmp, "high"),
                                   "--html", cls.compare)
        assert status == 0, err
        env = dict(os.environ, NODE_PATH=cls.modules, KELTCP_CHROMIUM=CHROMIUM)
        p = subprocess.run(["node", os.path.join(HERE, "report_test.js"),
                            os.path.join(cls.tmp, "first", "report.html"), cls.compare, cls.tmp],
                           env=env, capture_output=True, text=True, timeout=240)
        assert p.returncode == 0, f"report_test.js failed:\n{p.stderr}"
        cls.seen = json.loads(p.stdout)
        cls.rows = csv_rows(os.path.join(cls.tmp, "first"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_no_console_error_and_no_network(self):
        self.assertEqual(self.seen["errors"], [])
        self.assertEqual(self.seen["external"], [])

    def test_the_report_shows_every_part_and_every_message(self):
        r = self.seen["report"]
        # The timeline, when the programs wrote event logs.
        events = with_timeline(os.path.join(self.tmp, "first"))
        self.assertEqual(r["ids"], ["settings", "verdict", "messages", "ladder"] + (["timeline"] if events else [])
                         + ["totals", "glossary"])
        self.assertEqual(r["verdict"], "ok")
        self.assertEqual([x["message"] for x in r["rows"]], [int(row["message"]) for row in self.rows])
        self.assertEqual([x["outcome"] for x in r["rows"]], [row["outcome"] for row in self.rows])
        self.assertGreater(r["ladderArrows"], len(self.rows))
        for word in ("TAA", "TESA", "SYN", "SYN-ACK", "ACK", "Doublon", "attempt"):
            self.assertIn(word, r["glossary"])

    def test_clicking_a_row_shows_its_arrows_and_its_trace_lines(self):
        c, n = self.seen["click"], self.seen["target"]
        row = self.rows[n - 1]
        self.assertGreater(int(row["attempts"]), 1, "the row clicked is a message that was resent")
        self.assertEqual(c["selected"], [n])
        self.assertEqual(c["highlightedMessages"], [n])
        self.assertEqual(c["arrows"], c["arrowsOfMessage"])
        # The client's sends of it, and the server's ACKs.
        self.assertGreaterEqual(c["arrows"], int(row["sends"]))
        # Brought into view from the bottom of the ladder: its first arrow, and
        # all of them when the message is no taller than the box (a message
        # resent among many other rows can be taller; then more than one).
        self.assertTrue(c["firstArrowInView"], "the message's arrows are scrolled into view")
        if c["fitsInBox"]:
            self.assertEqual(c["arrowsInView"], c["arrows"])
        else:
            self.assertGreater(c["arrowsInView"], 1)
        self.assertEqual(c["strokes"], ["rgb(230, 0, 126)"])
        self.assertNotIn("rgb(230, 0, 126)", c["otherStrokes"])
        self.assertTrue(c["shown"])
        self.assertIn(f"Message {n}", c["title"])
        # Its own lines: the client's send of its size and its return value,
        # and the server printing its text; no other message's.
        size = row["size"]
        self.assertIn(f"[VARLO] Appel de kel_send avec un message de taille : {size}", c["client"])
        self.assertIn(f"[VARLO] Appel de kel_send valeur de retour : {size}", c["client"])
        self.assertEqual(c["client"].count("[VARLO] Appel de kel_send valeur de retour"), 1)
        if row["delivered"] == "yes":
            self.assertIn("[VARLO] Message Recu : " + row["text"], c["server"])
        else:
            self.assertNotIn("[VARLO] Message Recu : " + row["text"], c["server"])

    def test_each_filter_keeps_the_messages_of_its_outcome(self):
        f = self.seen["filters"]
        every = [int(r["message"]) for r in self.rows]
        self.assertEqual(f["all"], every)
        given_up = [int(r["message"]) for r in self.rows if r["outcome"] in ("lost", "arrived", "arrived-last",
                                                                           "given-up")]
        missing = [int(r["message"]) for r in self.rows if r["delivered"] == "no"]
        # A filter is offered when some message matches it.
        self.assertEqual(f.get("given-up", []), given_up)
        self.assertEqual("given-up" in f, bool(given_up))
        self.assertEqual(f.get("missing", []), missing)
        self.assertEqual("missing" in f, bool(missing))
        for key, shown in f.items():
            if key.startswith("outcome:"):
                self.assertEqual(shown, [int(r["message"]) for r in self.rows if r["outcome"] == key[8:]])

    def test_without_javascript_the_page_reads_the_same(self):
        n = self.seen["noScript"]
        self.assertEqual(n["rows"], len(self.rows))
        self.assertTrue(n["ladder"])
        self.assertTrue(n["glossary"])
        self.assertEqual(n["verdict"], "ok")
        self.assertEqual(n["controls"], 0, "no control that would do nothing")

    def test_printed_and_at_a_phones_width(self):
        p = self.seen["print"]
        self.assertEqual((p["traces"], p["chosen"], p["ladderBox"]), ("none", "none", "none"))
        self.assertEqual(p["rowsShown"], len(self.rows))
        phone = self.seen["phone"]
        self.assertLessEqual(phone["width"], 390)
        self.assertLessEqual(phone["ladderBox"], 390)

    def test_the_pages_render(self):
        for name in ("report.png", "report-clicked.png", "compare.png"):
            self.assertGreater(png_colours(os.path.join(self.tmp, name)), 8, f"{name} is blank")

    def test_the_comparison_shows_both_runs(self):
        c = self.seen["compare"]
        self.assertEqual(c["ids"], ["settings", "totals", "differences", "ladders", "ladder-a", "ladder-b"])
        self.assertEqual(c["ladders"], 2)
        self.assertTrue(any("at 10 % loss" in d and "attempts per message" in d for d in c["differences"]))


if __name__ == "__main__":
    if not os.access(CHROMIUM, os.X_OK):
        skip(f"no Chromium at {CHROMIUM} (apt-get install chromium; or set KELTCP_CHROMIUM)")
    if shutil.which("node") is None:
        skip("no Node.js to drive Chromium (apt-get install nodejs npm)")
    BrowserTests.modules = node_modules()
    unittest.main()
