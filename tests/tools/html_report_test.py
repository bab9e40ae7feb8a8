"""The report page (--html) and the comparison (--compare) on real runs
made by scripts/run-pair.sh: the page's parts by their ids on a run that
is ok and on one whose server trace was altered (FAILED), nothing fetched
from outside the file, the texts of messages kept as text, the ladder's
range on a long run; the comparison's sentences against each run's own
summary."""

import csv
import html.parser
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from run_folders import RUN_PAIR, build_dir, make_run, numbered_lines, summary, with_timeline

IDS = ["settings", "verdict", "messages", "ladder", "totals", "glossary"]


class Page(html.parser.HTMLParser):
    """What the tests look at in a page: the elements by id, the tags, the
    src and href attributes, the rows of the messages' table and the text
    of each element with an id."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.ids = []
        self.tags = {}
        self.links = []
        self.rows = []
        self.cells = None
        self.cell = None
        self.in_tbody = False
        self.stack = []
        self.text = {}
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags[tag] = self.tags.get(tag, 0) + 1
        if "id" in a:
            self.ids.append(a["id"])
        for key in ("src", "href", "xlink:href", "action", "data"):
            if key in a:
                self.links.append((tag, key, a[key]))
        if tag not in ("meta", "br", "img", "input", "link", "rect", "line", "path"):
            self.stack.append(a.get("id"))
        if tag == "tbody" and "messages" in self.stack:
            self.in_tbody = True
        if tag == "tr" and self.in_tbody and "data-message" in a:
            self.cells = [a]
        if tag == "td" and self.cells is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.cells.append("".join(self.cell))
            self.cell = None
        if tag == "tr" and self.cells is not None:
            self.rows.append(self.cells)
            self.cells = None
        if tag == "tbody":
            self.in_tbody = False
        if tag not in ("meta", "br", "img", "input", "link", "rect", "line", "path") and self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)
        for i in self.stack:
            if i is not None:
                self.text[i] = self.text.get(i, "") + data


def read_page(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def csv_rows(folder):
    status, out, err = summary(folder, "--csv")
    assert status in (0, 1), err
    return list(csv.DictReader(io.StringIO(out)))


class ReportTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="keltcp-report-")
        # Texts a page must not take for markup.
        cls.texts = [b"<script>alert(1)</script>", b"\"><img src=x onerror=alert(2)>", b"</pre><b>gras</b>",
                     b"&amp; &lt;", b"a\tb"]
        lines = numbered_lines(10) + b"".join(t + b"\n" for t in cls.texts)
        cls.ok = os.path.join(cls.tmp, "ok")
        status, cls.ok_out, err = make_run(cls.ok, lines, "--level", "4", "--loss", "30", "--seed", "7")
        assert status == 0, f"{cls.ok_out}\n{err}"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_parts(self, page, rows, folder):
        # The timeline, when the programs wrote event logs.
        expected = IDS[:4] + (["timeline"] if with_timeline(folder) else []) + IDS[4:]
        self.assertEqual([i for i in page.ids if i in IDS + ["timeline"]], expected)
        self.assertEqual(len(page.rows), len(rows))
        for cells, row in zip(page.rows, rows):
            attrs, number, text, size, attempts, drops, outcome = cells[:7]
            self.assertEqual((number, size, attempts, drops), (row["message"], row["size"], row["attempts"],
                                                               row["dropped"]))
            self.assertEqual(outcome, row["description"])
            self.assertEqual(text, row["text"])
        for term in ("TAA", "TESA", "SYN", "SYN-ACK", "ACK", "Doublon", "attempt", "accepted loss, given up",
                     "stale ACK, wrong PDU"):
            self.assertIn(term, page.text["glossary"])

    def test_a_run_folder_gives_the_page_and_the_summary(self):
        for name in ("client.log", "server.log", "client.settings", "server.settings", "sent", "report.html"):
            self.assertTrue(os.path.isfile(os.path.join(self.ok, name)), name)
        self.assertIn("KEL-TCP run summary", self.ok_out)
        self.assertIn("report.html", self.ok_out)
        status, out, _ = summary(self.ok)
        self.assertEqual(status, 0)
        self.assertEqual(out, self.ok_out.split("\nrun folder: ")[0])

    def test_run_pair_refusals(self):
        cases = [(("--level", "4", "--bogus"), 1, "the server ended with status 2 before its accept"),
                 ((), 2, "--out DIR is needed")]
        for options, expected, said in cases:
            with self.subTest(options=options):
                out = [] if not options else ["--out", os.path.join(self.tmp, "refused")]
                p = subprocess.run(["bash", RUN_PAIR, *out, "--build", build_dir(), *options], input=b"a\n",
                                   capture_output=True, timeout=60)
                self.assertEqual(p.returncode, expected)
                self.assertIn(said, p.stderr.decode())
        # A folder that holds something else is not written into.
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        with open(os.path.join(other, "notes.txt"), "w") as f:
            f.write("mine\n")
        status, _, err = make_run(other, b"a\n")
        self.assertEqual(status, 2)
        self.assertIn("holds files that are not a run's", err)
        self.assertEqual(os.listdir(other), ["notes.txt"])

    def test_an_ok_run(self):
        page = Page(read_page(os.path.join(self.ok, "report.html")))
        self.check_parts(page, csv_rows(self.ok), self.ok)
        self.assertTrue(page.text["verdict"].strip().startswith("Verdict\nok"), page.text["verdict"][:80])
        self.assertNotIn("FAILED", page.text["verdict"])
        self.assertIn("settings level=4 loss=30", page.text["settings"])

    def test_a_failed_run(self):
        # The server's trace with the second message it printed taken out.
        bad = os.path.join(self.tmp, "failed")
        shutil.copytree(self.ok, bad)
        with open(os.path.join(bad, "server.log"), "rb") as f:
            lines = f.read().split(b"\n")
        at = [i for i, line in enumerate(lines) if line.startswith(b"[VARLO] Message Recu : ")][1]
        self.assertTrue(lines[at - 1].startswith(b"[VARLO] Reception d'un message de taille"))
        del lines[at - 1:at + 1]
        with open(os.path.join(bad, "server.log"), "wb") as f:
            f.write(b"\n".join(lines))
        out_path = os.path.join(bad, "report.html")
        status, out, err = summary(bad, "--html", out_path)
        self.assertEqual(status, 1, err)
        page = Page(read_page(out_path))
        self.check_parts(page, csv_rows(bad), bad)
        verdict = page.text["verdict"]
        self.assertIn("FAILED", verdict)
        failed = [line.split("FAILED", 1)[1].strip() for line in out.splitlines() if line.strip().startswith("FAILED")]
        self.assertTrue(failed)
        for text in failed:
            self.assertIn(text, verdict)

    def test_the_page_needs_nothing_from_outside(self):
        text = read_page(os.path.join(self.ok, "report.html"))
        page = Page(text)
        for tag, key, value in page.links:
            self.assertTrue(value.startswith("#"), f"<{tag} {key}={value!r}>")
        self.assertNotIn("@import", text)
        self.assertIsNone(re.search(r"url\((?!#)", text), "a CSS or SVG url() that is not of the page")
        self.assertIsNone(re.search(r"\b(fetch|XMLHttpRequest|import\()", text))

    def test_the_texts_of_messages_stay_text(self):
        page = Page(read_page(os.path.join(self.ok, "report.html")))
        self.assertEqual(page.tags.get("script"), 1)
        self.assertNotIn("img", page.tags)
        shown = [cells[2] for cells in page.rows]
        for t in self.texts:
            self.assertIn(t.decode(), shown)
        # The embedded traces keep them as text too: the client's dumps each
        # one it sends; the server prints those it delivered.
        delivered = {r["text"] for r in csv_rows(self.ok) if r["delivered"] == "yes"}
        for t in self.texts:
            self.assertIn("Payload Data: " + t.decode(), page.text["client-trace"])
            if t.decode() in delivered:
                self.assertIn("[VARLO] Message Recu : " + t.decode(), page.text["server-trace"])

    def test_a_long_run_is_drawn_over_its_first_messages(self):
        long_run = os.path.join(self.tmp, "long")
        # A long attempt, so that a busy machine adds few stale ACKs (each a
        # row of the ladder); the messages drawn are at most 200 in any case.
        status, _, err = make_run(long_run, numbered_lines(230), "--level", "2", "--loss", "5", "--seed", "1",
                                  "--timeout", "20000")
        self.assertEqual(status, 0, err)
        text = read_page(os.path.join(long_run, "report.html"))
        page = Page(text)
        self.assertEqual(len(page.rows), 230)
        said = re.search(r"The ladder covers messages 1 to (\d+) of 230", page.text["ladder"])
        self.assertIsNotNone(said)
        drawn = set(int(n) for n in re.findall(r'class="band" data-message="(\d+)"', text))
        self.assertEqual(drawn, set(range(1, int(said.group(1)) + 1)))
        self.assertLessEqual(len(drawn), 200)


class CompareTests(unittest.TestCase):
    """The sentences of --compare hold the two runs' own figures."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="keltcp-compare-")
        cls.low, cls.high = os.path.join(cls.tmp, "low"), os.path.join(cls.tmp, "high")
        for folder, loss in ((cls.low, "10"), (cls.high, "50")):
            status, out, err = make_run(folder, numbered_lines(40), "--level", "3", "--loss", loss, "--seed", "4")
            assert status == 0, f"{out}\n{err}"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_differences_in_words(self):
        page_path = os.path.join(self.tmp, "compare.html")
        status, out, err = summary("--compare", self.low, self.high, "--html", page_path)
        self.assertEqual(status, 0, err)
        figures = {}
        for name, folder in (("low", self.low), ("high", self.high)):
            rows = csv_rows(folder)
            attempts = sum(int(r["attempts"]) for r in rows)
            figures[name] = {
                "per": f"{attempts / len(rows):.1f}",
                "delivered": sum(1 for r in rows if r["delivered"] == "yes"),
                "given_up": sum(1 for r in rows if r["outcome"] in ("lost", "arrived", "arrived-last", "given-up")),
                "resends": sum(int(r["sends"]) - 1 for r in rows),
                "n": len(rows),
            }
        lo, hi = figures["low"], figures["high"]
        said = out.split("The differences\n", 1)[1]
        self.assertIn("The runs differ in loss (10 against 50).", said)
        self.assertIn(f"At 50 % loss, {hi['per']} attempts per message against {lo['per']} at 10 % loss.", said)
        self.assertIn(f"At 50 % loss, the server delivered {hi['delivered']} of {hi['n']} messages against "
                      f"{lo['delivered']} of {lo['n']} at 10 % loss.", said)
        if lo["given_up"] or hi["given_up"]:
            self.assertRegex(said, rf"At 50 % loss, {hi['given_up']} messages? given up against {lo['given_up']} "
                                   r"at 10 % loss\.")
        self.assertRegex(said, rf"At 50 % loss, {hi['resends']} data resends? against {lo['resends']} at 10 % loss")
        # The page says the same.
        page = Page(read_page(page_path))
        for sentence in re.findall(r"  - (.*)\n", said):
            self.assertIn(sentence, page.text["differences"])
        self.assertEqual(page.tags.get("svg"), 2)


if __name__ == "__main__":
    unittest.main()
