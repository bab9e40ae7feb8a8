#!/usr/bin/env python3
"""Tests of tools/keltcp-summary on what the programs write for messages that
hold NUL bytes or end in CR LF.

The client sends a line whole, NUL bytes included; the server prints a
message only up to its first NUL, with no line break of its own, so that
whatever any of its threads prints next runs on the same line. A line that
ends in CR LF carries its CR into the message's text.
"""

import csv
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary_test as st  # noqa: E402  (the helpers of the summary's tests)


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text, newline="")))


class NulFragmentTests(st.TempFiles, unittest.TestCase):
    """The server's line of a message that holds a NUL, followed by each
    kind of line that can come next on the same line: the main thread's,
    the reception thread's, TESA's piece, a dump."""

    def test_the_text_stops_at_the_nul_and_the_next_line_is_read(self):
        ms = ["bonjour\n", "abc\0def\n", "\0tout de suite\n", "fin\0"]
        client = st.client_trace([(m, "a") for m in ms], level=2)
        # What follows each message's printed text, by the thread that
        # printed it.
        followers = {
            "the main thread": st.SERVER_WAITS,
            "the reception thread": st.DROP + st.SERVER_WAITS,
            "a dump": "------------------------------------------\npdu reçu\nACK Flag: 0\n" + st.SERVER_WAITS,
        }
        for who, after in followers.items():
            with self.subTest(who):
                server = [st.SERVER_START, st.SERVER_ACCEPTED, st.SERVER_WAITS,
                          "[KELTCP-CORE] Demarrage du thread de reception reseau...\nje vais recv\n"]
                for m in ms:
                    size = len(m.encode()) + 1
                    shown = m.split("\0")[0]
                    server.append(st.TAKEN_IN + "PDU data recu \n" + st.RULE + "data in the buffer\nje vais recv\n"
                                  + f"payload récupéré\n[VARLO] Reception d'un message de taille : {size}\n"
                                  + f"[VARLO] Message Recu : {shown}" + after)
                c, s = self.write("c.log", client), self.write("s.log", "".join(server))
                status, table, err = st.summarize("--csv", c, s)
                self.assertEqual((status, err), (0, ""), table)
                rows = csv_rows(table)
                self.assertEqual([r["delivered"] for r in rows], ["yes"] * 4)
                self.assertEqual([r["text"] for r in rows], ["bonjour", "abc", "", "fin"])
                status, report, _ = st.summarize(c, s)
                # The line that followed the text was read as a line.
                self.assertEqual(st.totals_of(report)["dropped by the server's emulator"],
                                 4 if "reception" in who else 0)

    def test_input_with_nul_bytes_gives_whole_texts(self):
        data = b"abc\0def\n\0\0\nsans fin\0"
        client = st.client_trace([("abc\0def\n", "a"), ("\0\0\n", "a"), ("sans fin\0", "a")], level=2)
        status, table, err = st.summarize("--csv", "--input", self.write("in.txt", data), self.write("c.log", client))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r["text"] for r in csv_rows(table)], ["abc\0def", "\0\0", "sans fin\0"])


@unittest.skipUnless(st.CLIENT and st.SERVER, "KELTCP_TRACE_CLIENT and KELTCP_TRACE_SERVER name the test programs")
class RealRawBytesTests(st.TempFiles, unittest.TestCase):
    run_pair = st.RealTraceTests.run_pair

    def check(self, data, level, debug):
        tag = f"l{level}d{debug}"
        c_path, s_path = self.run_pair(level, debug, data, tag, timeout_us=5000)
        inp = os.path.join(self.tmp.name, f"{tag}.in")
        lines = st.client_messages(data)
        status, report, err = st.summarize(c_path, s_path)
        self.assertEqual((status, err), (0, ""), report)
        status, table, err = st.summarize("--csv", "--input", inp, c_path, s_path)
        self.assertEqual((status, err), (0, ""), table)
        rows = csv_rows(table)
        # One row per message, read back whole, with the text the client
        # read for it.
        self.assertEqual(len(rows), len(lines))
        self.assertEqual([r["text"].encode() for r in rows], [m.removesuffix(b"\n") for m in lines])
        self.assertEqual([int(r["size"]) for r in rows], [len(m) + 1 for m in lines])
        delivered = sum(r["delivered"] == "yes" for r in rows)
        self.assertEqual(delivered, st.totals_of(report)["messages delivered"])
        if level == 2:
            self.assertEqual(delivered, len(lines))
        return rows

    def test_nul_bytes_in_a_line(self):
        data = b"bonjour\nabc\0def\nsalut\n\0au debut\nfin sans saut\0"
        for level, debug in ((2, 0), (2, 1), (4, 1)):
            with self.subTest(level=level, debug=debug):
                self.check(data, level, debug)

    def test_cr_lf_lines(self):
        data = b"a\r\nb\r\n\r\nfin\r"
        for level, debug in ((2, 0), (4, 1)):
            with self.subTest(level=level, debug=debug):
                rows = self.check(data, level, debug)
                self.assertEqual([r["text"] for r in rows], ["a\r", "b\r", "\r", "fin\r"])


if __name__ == "__main__":
    unittest.main()
