#!/usr/bin/env python3
"""Tests of what tools/keltcp-summary says of a message given up and missing
at the server: with both traces lined up, what the server did with it."""

import csv
import gzip
import io
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary_test as st  # noqa: E402  (the helpers of the summary's tests)


class MissingOutcomeTests(st.TempFiles, unittest.TestCase):
    def test_what_the_server_did_with_a_missing_message(self):
        # 9 arrives but its ACK is lost and it is given up; 10 carries the
        # same sequence bit, meets the repeat row, and is given up too; 11
        # meets the repeat row as well, but its ACK comes back. 12's first
        # copy is dropped and it is given up; 13 goes through.
        ms = st.texts(13)
        client = st.client_trace([(m, "a") for m in ms[:8]] + [(ms[8], "g"), (ms[9], "g"), (ms[10], "a"),
                                                               (ms[11], "Xg"), (ms[12], "a")], level=3)
        server = st.server_trace([("new", m) for m in ms[:8]] + [("new", ms[8], True), ("dup", True), ("dup",),
                                                                 ("new", ms[12])], level=3)
        c, s = self.write("c.log", client), self.write("s.log", server)
        status, table, err = st.summarize("--csv", c, s)
        self.assertEqual((status, err), (0, ""), table)
        rows = list(csv.DictReader(io.StringIO(table, newline="")))
        self.assertEqual([r["outcome"] for r in rows[8:]], ["arrived", "lost", "acked-missing", "lost", "delivered"])
        self.assertEqual(rows[9]["description"],
                         "given up, missing at the server: it reached the server, which took it for a repeat "
                         "of message 9")
        self.assertEqual(rows[11]["description"],
                         "given up, missing at the server: none of its datagrams reached the server")
        # The client's trace alone does not tell.
        status, table, _ = st.summarize("--csv", c)
        self.assertEqual(list(csv.DictReader(io.StringIO(table, newline="")))[9]["description"],
                         "given up (whether it arrived needs the server's trace)")


SVG = "{http://www.w3.org/2000/svg}"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def disagreements(svg_path, rows):
    """Where the ladder of a run and the words of its rows tell different
    stories: for each message drawn, whose ACK the arrow that ends at its
    "right ACK" note answers, and whether any of its data arrows passed
    the client's emulator, against what its description says."""
    root = ET.parse(svg_path).getroot()
    texts = list(root.iter(SVG + "text"))
    bands = [(float(r.get("y")), float(r.get("y")) + float(r.get("height"))) for r in root.iter(SVG + "rect")
             if r.get("x") == "6" and r.get("width") == "6"]
    tags = [(float(t.get("y")), t.text) for t in texts if t.get("class") == "tag"]

    def message_at(y):
        for top, bottom in bands:
            if top <= y <= bottom:
                names = [text for ty, text in tags if top <= ty <= bottom]
                return int(names[0].split()[1]) if names and names[0].startswith("message ") else None
        return None

    server_ends = {}
    for g in root.iter(SVG + "g"):
        if g.get("class") == "datagram" and g.get("data-from") == "server" and g.get("data-answers"):
            line = g.find(SVG + "line")
            server_ends[float(line.get("y2"))] = int(g.get("data-answers"))
    answered_by = {}
    for t in texts:
        if t.get("class") == "client-note" and t.text == "right ACK":
            y = float(t.get("y"))
            answered_by[message_at(y)] = server_ends.get(y - 4)
    passed = {}
    for g in root.iter(SVG + "g"):
        if g.get("class") == "datagram" and g.get("data-kind") == "DATA":
            n = int(g.get("data-message"))
            passed[n] = passed.get(n, False) or g.get("data-dropped") == "0"
    out = []
    for r in rows:
        n, words = int(r["message"]), r["description"]
        if n not in passed:
            continue              # not drawn
        late = re.search(r"by the late ACK of message (\d+)", words)
        if n in answered_by and answered_by[n] is not None:
            told = int(late.group(1)) if late else n
            if told != answered_by[n]:
                out.append(f"message {n}: the ladder's right ACK answers message {answered_by[n]}; "
                           f"the words: {words!r}")
        if ("none of its datagrams reached the server" in words and passed[n]) or (
                ("reached the server, which" in words or "for a repeat" in words or "delivered" in words)
                and not passed[n]):
            out.append(f"message {n}: the ladder has {'a' if passed[n] else 'no'} data arrow past the "
                       f"emulator; the words: {words!r}")
    return out


class LateAckTests(st.TempFiles, unittest.TestCase):
    def test_a_message_acknowledged_by_the_late_ack_of_the_one_before(self):
        # A real run (level 4, 50 % loss, --timeout 40, seed 2): message 11
        # reached the server but was given up; 12, with the same sequence
        # bit, had its only DATA dropped by the client's emulator and took
        # the late ACK of 11 for its own.
        c = os.path.join(FIXTURES, "late-ack", "client.log")
        s = os.path.join(FIXTURES, "late-ack", "server.log")
        status, table, err = st.summarize("--csv", c, s)
        self.assertEqual((status, err), (0, ""), table)
        rows = list(csv.DictReader(io.StringIO(table, newline="")))
        self.assertEqual([(r["outcome"], r["description"]) for r in rows[10:12]], [
            ("arrived", "given up although it had arrived: its late ACK was taken for message 12's"),
            ("acked-missing", "acknowledged by the late ACK of message 11, but missing: none of its datagrams "
                              "reached the server")])
        svg = os.path.join(self.tmp.name, "ladder.svg")
        status, _, err = st.summarize("--ladder", svg, c, s)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(disagreements(svg, rows), [])


class QueueOverflowTests(st.TempFiles, unittest.TestCase):
    def test_level_1_messages_the_kernel_dropped(self):
        folder = os.path.join(FIXTURES, "queue-overflow")
        for name in ("client.log", "server.log"):
            with gzip.open(os.path.join(folder, name + ".gz"), "rb") as f:
                self.write(name, f.read())
        c, s = os.path.join(self.tmp.name, "client.log"), os.path.join(self.tmp.name, "server.log")
        cases = [  # (settings files, the note, why the missing messages are missing)
            ([], "the two traces do not line up datagram for datagram (12000 left the client's emulator, the "
                 "server took in 10082): messages matched by size and text instead (are the two traces of one "
                 "run?)", "sent once, missing at the server"),
            (["server.settings"], "the server's receive queue overflowed: the kernel dropped 1918 datagrams; "
                                  "level 1 has no pacing (12000 left the client's emulator, the server took in "
                                  "10082): messages matched by size and text",
             "sent once, missing at the server: the kernel dropped it, the server's receive queue being full")]
        for files, note, words in cases:
            with self.subTest(files=files):
                options = [a for f in files for a in ("--settings", os.path.join(folder, f))]
                status, out, err = st.summarize(*options, c, s)
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn(f"  note    {note}\n", out)
                _, table, _ = st.summarize("--csv", *options, c, s)
                missing = [r for r in csv.DictReader(io.StringIO(table, newline="")) if r["delivered"] == "no"]
                self.assertEqual(len(missing), 1918)
                self.assertEqual({r["description"] for r in missing}, {words})


if __name__ == "__main__":
    unittest.main()
