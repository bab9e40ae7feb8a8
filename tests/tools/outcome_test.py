#!/usr/bin/env python3
"""Tests of what tools/keltcp-summary says of a message given up and missing
at the server: with both traces lined up, what the server did with it."""

import csv
import io
import os
import sys
import unittest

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


if __name__ == "__main__":
    unittest.main()
