#!/usr/bin/env python3
"""The lab (docs/lab.md) against the real programs.

Each exercise of the lab holds the commands a student runs (its `sh`
blocks, after the lab's own preamble under "Before you start") and a table
of the figures the model answer states: the theory's value, the value the
doc's seeded run gave, and how far a run may lie from the theory. This test
reads the commands and the tables from the doc itself, so that the two
cannot drift apart: it runs each exercise's commands as they stand, in a
folder of its own where `build`, `tools` and `scripts` are the tree's, and
checks every figure of the table on the run folders the commands left, and
the doc's own seeded value too.

The figures come from the summary (tools/keltcp-summary) of each run
folder: its CSV rows and its totals.
"""

import csv
import glob
import io
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAB = os.path.join(ROOT, "docs", "lab.md")
SUMMARY = os.environ.get("KELTCP_SUMMARY", os.path.join(ROOT, "tools", "keltcp-summary"))
BUILD = os.environ.get("KELTCP_BUILD_DIR", os.path.join(ROOT, "build"))
# One exercise's commands, at the doc's sizes, take seconds, and up to a
# minute with the programs under ThreadSanitizer; the bound is for such a
# build on a machine busy on every core.
EXERCISE_LIMIT_S = 400

EXERCISE = re.compile(r"^## Exercise (\d+): (.+)$", re.M)
SH_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)
TABLE_HEADER = "| runs | figure | theory | seeded run | within |"


def parse_lab(text):
    """(preamble commands, [exercise]) from the doc's text."""
    first = EXERCISE.search(text)
    if first is None:
        raise ValueError("no '## Exercise N: ...' heading")
    preamble = "\n".join(SH_BLOCK.findall(text[:first.start()]))
    heads = list(EXERCISE.finditer(text))
    exercises = []
    for i, m in enumerate(heads):
        end = heads[i + 1].start() if i + 1 < len(heads) else len(text)
        body = text[m.end():end]
        exercises.append({"number": int(m.group(1)), "title": m.group(2), "body": body,
                          "commands": "\n".join(SH_BLOCK.findall(body)), "figures": parse_table(body)})
    return preamble, exercises


def number(text):
    return float(text.replace("−", "-"))


def parse_table(body):
    """The figure rows of an exercise: runs glob, figure, bound, theory, seeded, within."""
    lines = body.splitlines()
    if TABLE_HEADER not in lines:
        return []
    rows = []
    for line in lines[lines.index(TABLE_HEADER) + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        runs, figure, theory, seeded, within = cells
        bound = "≥" if theory.startswith("≥") else "="
        rows.append({"runs": runs.strip("`"), "figure": figure, "bound": bound,
                     "theory": number(theory.lstrip("≥ ")), "seeded": number(seeded), "within": number(within)})
    return rows


def summary_of(folder):
    """(CSV rows, totals text) of the run in folder."""
    traces = [os.path.join(folder, "client.log"), os.path.join(folder, "server.log")]
    csv_run = subprocess.run([SUMMARY, "--csv", *traces], capture_output=True, text=True, timeout=120)
    text_run = subprocess.run([SUMMARY, *traces], capture_output=True, text=True, timeout=120)
    # 1 is a run whose invariants failed: still a run, whose figures count.
    for run in (csv_run, text_run):
        if run.returncode not in (0, 1):
            raise AssertionError(f"summary of {folder}: status {run.returncode}: {run.stderr}")
    return list(csv.DictReader(io.StringIO(csv_run.stdout))), text_run.stdout


def total(text, label):
    m = re.search(r"^  " + re.escape(label) + r" +(\d+)(.*)$", text, re.M)
    if m is None:
        raise AssertionError(f"no total '{label}' in the summary:\n{text}")
    return int(m.group(1)), m.group(2)


def handshake_attempts(rows, text):
    _, rest = total(text, "wait attempts")
    m = re.search(r"(\d+) in the handshake", rest)
    return int(m.group(1)) if m else 0


FIGURES = {
    "attempts per message": lambda rows, text: sum(int(r["attempts"]) for r in rows) / len(rows),
    "delivered share": lambda rows, text: sum(r["delivered"] == "yes" for r in rows) / len(rows),
    "sent-once share": lambda rows, text: sum(r["attempts"] == "1" for r in rows) / len(rows),
    "missing share": lambda rows, text: total(text, "missing at the server")[0] / len(rows),
    "retransmissions per message": lambda rows, text: total(text, "data retransmissions")[0] / len(rows),
    "stale ACKs per message": lambda rows, text: total(text, "stale or wrong ACKs")[0] / len(rows),
    "SYNs resent": lambda rows, text: total(text, "SYNs resent")[0],
    "handshake attempts": handshake_attempts,
}


def figure_over(pattern, figure):
    """The figure, averaged over the run folders that pattern names."""
    folders = sorted(glob.glob(pattern))
    if not folders:
        raise AssertionError(f"the commands left no run folder {pattern}")
    values = []
    for folder in folders:
        rows, text = summary_of(folder)
        if not rows:
            raise AssertionError(f"no message in the run {folder}")
        values.append(FIGURES[figure](rows, text))
    return sum(values) / len(values)


def holds(row, value):
    if row["bound"] == "≥":
        return value >= row["theory"] - row["within"]
    return abs(value - row["theory"]) <= row["within"] + 1e-9


class LabShapeTests(unittest.TestCase):
    """The doc itself: what a teacher hands out."""

    def test_every_exercise_has_commands_a_question_an_answer_and_checked_figures(self):
        with open(LAB, encoding="utf-8") as f:
            preamble, exercises = parse_lab(f.read())
        self.assertIn("pair()", preamble)
        self.assertEqual([e["number"] for e in exercises], list(range(1, len(exercises) + 1)))
        for e in exercises:
            with self.subTest(exercise=e["number"]):
                self.assertTrue(e["commands"].strip(), "no sh block of commands")
                self.assertIn("\n### Question\n", e["body"])
                self.assertIn("\n### Model answer\n", e["body"])
                self.assertTrue(e["figures"], "no table of figures")
                for row in e["figures"]:
                    self.assertIn(row["figure"], FIGURES)
                    # The doc's own seeded run must meet the doc's own bound.
                    self.assertTrue(holds(row, row["seeded"]), row)

    def test_parse_reads_bounds_and_stops_at_the_table_end(self):
        body = ("\n" + TABLE_HEADER + "\n|---|---|---|---|---|\n"
                "| `runs/a` | delivered share | 0.70 | 0.71 | 0.10 |\n"
                "| `runs/b-*` | attempts per message | ≥ 2 | 29 | 0 |\n\nprose | not a row |\n")
        rows = parse_table(body)
        self.assertEqual([(r["runs"], r["bound"], r["theory"]) for r in rows],
                         [("runs/a", "=", 0.70), ("runs/b-*", "≥", 2.0)])
        self.assertTrue(holds(rows[0], 0.79) and not holds(rows[0], 0.81))
        self.assertTrue(holds(rows[1], 2.0) and not holds(rows[1], 1.9))


class LabRunTests(unittest.TestCase):
    """Each exercise's commands, run as the doc gives them."""

    @classmethod
    def setUpClass(cls):
        with open(LAB, encoding="utf-8") as f:
            cls.preamble, cls.exercises = parse_lab(f.read())

    def run_exercise(self, exercise):
        work = tempfile.mkdtemp(prefix="keltcp-lab-")
        self.addCleanup(shutil.rmtree, work, True)
        os.symlink(BUILD, os.path.join(work, "build"))
        for tree in ("tools", "scripts", "demo"):
            os.symlink(os.path.join(ROOT, tree), os.path.join(work, tree))
        script = self.preamble + "\n" + exercise["commands"] + "\n"
        proc = subprocess.Popen(["sh", "-c", script], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=EXERCISE_LIMIT_S)
        except subprocess.TimeoutExpired:
            # The group holds every program the commands started.
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            self.fail(f"exercise {exercise['number']} did not end within {EXERCISE_LIMIT_S} s:\n{out}")
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for row in exercise["figures"]:
            with self.subTest(runs=row["runs"], figure=row["figure"]):
                value = figure_over(os.path.join(work, row["runs"]), row["figure"])
                print(f"exercise {exercise['number']}: {row['runs']} {row['figure']} = {value:.4f}"
                      f" (theory {row['bound']} {row['theory']}, within {row['within']}, doc's run {row['seeded']})")
                self.assertTrue(holds(row, value),
                                f"{row['figure']} of {row['runs']}: {value:.4f}, the lab says "
                                f"{row['bound']} {row['theory']} within {row['within']}\n{out}")


def add_exercise_tests():
    with open(LAB, encoding="utf-8") as f:
        _, exercises = parse_lab(f.read())
    for e in exercises:
        name = "test_exercise_%d_%s" % (e["number"], re.sub(r"\W+", "_", e["title"].lower()).strip("_"))
        setattr(LabRunTests, name, lambda self, n=e["number"]: self.run_exercise(
            next(x for x in self.exercises if x["number"] == n)))


add_exercise_tests()

if __name__ == "__main__":
    unittest.main()
