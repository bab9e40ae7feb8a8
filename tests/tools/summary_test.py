#!/usr/bin/env python3
"""Tests of tools/keltcp-summary.

FragmentTests, BadInputTests and PlotTests feed the tool traces cut by hand
(or built from the programs' own trace lines); RealTraceTests runs the two
programs at every level with debug 0 and 1 and checks the tool against what
the programs wrote.

The programs' settings are fixed when they are built; the test builds of
the two programs (keltcp_trace_client, keltcp_trace_server) take them from
KELTCP_TEST_VERSION, KELTCP_TEST_DEBUG, KELTCP_TEST_TIMEOUT and
KELTCP_TEST_LOSS_RATE instead. CTest passes the paths of the tool and of
the two programs in KELTCP_SUMMARY, KELTCP_TRACE_CLIENT and
KELTCP_TRACE_SERVER.
"""

import csv
import ctypes
import ctypes.util
import errno
import io
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svg_render  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("KELTCP_SUMMARY", os.path.join(HERE, "..", "..", "tools", "keltcp-summary"))
CLIENT = os.environ.get("KELTCP_TRACE_CLIENT", "")
SERVER = os.environ.get("KELTCP_TRACE_SERVER", "")


def summarize(*args, stdin=None):
    """Runs the tool; returns (status, stdout, stderr)."""
    p = subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def rows_of(csv_text):
    return list(csv.DictReader(io.StringIO(csv_text)))


def totals_of(report):
    """The Totals section of a report: label -> number."""
    section = report.split("\nTotals\n", 1)[1].split("\nInvariants\n", 1)[0]
    out = {}
    for line in section.splitlines():
        parts = re.split(r"\s{2,}", line.strip())
        if len(parts) >= 2 and parts[1].isdigit():
            out[parts[0]] = int(parts[1])
    return out


class TempFiles:
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, content):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
        return path


# ---------------------------------------------------------------------------
# Traces built from the programs' lines, as they print them with debug 0.

RULE = "-" * 34 + "\n"          # an address dump with debug 0
DROP = "[KELTCP-CORE] Perte du paquet\n"
ATTEMPT = "avant creation thread TAA\naprés creation thread TAA\n"
TAKEN = "debug : 169\nTAA: reception effectuee, autodestruction entamee\n"
CLIENT_START = "[KEL-TCP] Appel de la fonction: kel_tcp_socket\n[VARLO] Creation du socket KELTCP: OK\n"
CLIENT_READY = ("[VARLO] Connexion du socket KELTCP: OK\n"
                "[VARLO] Entrez vos message a envoyer, CTRL+D pour quitter\n")
CLIENT_END = "[KEL-TCP] Appel de la fonction :  kel_tcp_close\n"


def client_message(size, script, level):
    """The client's lines for one message. The script: a leading X drops the
    first transmission; then one letter per wait attempt: s silent and sent
    again (S: that transmission dropped), g silent and given up, a the right
    ACK, w a wrong ACK, y a repeated SYN-ACK answered with an ACK (Y: that
    ACK dropped). At level 1 the script is "" or "X"."""
    out = [RULE]
    if script.startswith("X"):
        out.append(DROP)
        script = script[1:]
    out.append("Packet envoye\n")
    for step in script:
        out.append(ATTEMPT)
        if step in "sS":
            if level >= 3:
                out.append("============Perte inacceptable=============\n")
            out.append(DROP if step == "S" else "")
            out.append("Pas de pdu recu, envoi d'un doublon\n")
        elif step == "g":
            out.append("===========Perte Acceptée============\n")
        elif step == "a":
            out.append(TAKEN + "le bon Ack a été reçu\n")
        elif step == "w":
            out.append(TAKEN + "mauvais pdu reçu\n")
        elif step in "yY":
            out.append(TAKEN + "PDU SYN ACK recu a nouveau (Doublon) \n" + RULE + (DROP if step == "Y" else ""))
    out.append(f"[VARLO] Appel de kel_send avec un message de taille : {size}\n")
    out.append(f"[VARLO] Appel de kel_send valeur de retour : {size}\n")
    return "".join(out)


def client_trace(messages, level, handshake=""):
    """messages: (text, script) pairs. handshake (level 4): one letter per
    attempt of the connect: s silent, the SYN sent again (S: dropped), k a
    SYN-ACK answered with an ACK (K: that ACK dropped); a leading X drops
    the first SYN; the connect ends at the silent attempt after the last
    SYN-ACK, which is added."""
    out = [CLIENT_START]
    if level >= 4:
        out.append(RULE)
        if handshake.startswith("X"):
            out.append(DROP)
            handshake = handshake[1:]
        for step in handshake + ".":
            out.append(ATTEMPT)
            if step in "sS":
                out.append((DROP if step == "S" else "") + "SYN ACK pas encore recu, envoi d'un doublon du syn\n")
            elif step in "kK":
                out.append(TAKEN + "Bon PDU SYN ACK recu \n" + RULE + (DROP if step == "K" else ""))
    out.append(CLIENT_READY)
    for text, script in messages:
        out.append(client_message(len(text.encode("utf-8")) + 1, script, level))
    out.append(CLIENT_END)
    return "".join(out)


SERVER_START = ("[KEL-TCP] Appel de la fonction: kel_tcp_socket\n[VARLO] Creation du socket KELTCP: OK\n"
                "[KEL-TCP] Appel de la fonction: kel_tcp_bind\n[VARLO] Bind du socket KELTCP: OK\n"
                "[KEL-TCP] Appel de la fonction: kel_tcp_accept\n")
SERVER_ACCEPTED = ("[VARLO] Accept sur le socket KELTCP: OK\n[VARLO] Appuyez sur CTRL+C pour quitter ...\n")
SERVER_WAITS = ("[VARLO] Attente d'une donnee, appel de kel_recv ...\n"
                "[KEL-TCP] Appel de la fonction: kel_tcp_recv\nprocède au app_buffer_get\n")
TAKEN_IN = "debug : 169\nj'ai recv\n"


def printed(text):
    return (f"payload récupéré\n[VARLO] Reception d'un message de taille : {len(text.encode('utf-8')) + 1}\n"
            f"[VARLO] Message Recu : {text}" + SERVER_WAITS)


def server_trace(events, level):
    """The server's lines. events: ("new", text[, ack dropped]) row 4 and
    the message printed; ("dup"[, ack dropped]) row 5; ("unexpected",) row
    6; ("open"[, SYN-ACK dropped]) row 1; ("tesa"[, dropped]) a SYN-ACK
    that TESA repeats; ("ack",) row 3; ("l1", text) a PDU at level 1."""
    out = [SERVER_START, "[KELTCP-CORE] Demarrage du thread de reception reseau...\nje vais recv\n"]
    if level < 4:
        out.insert(1, SERVER_ACCEPTED + SERVER_WAITS)
    for kind, *args in events:
        dropped = DROP if args and args[-1] is True else ""
        if kind == "tesa":
            out.append(RULE + dropped)
            continue
        out.append(TAKEN_IN)
        if kind == "new":
            out.append("PDU data recu \n" + RULE + dropped + "data in the buffer\nje vais recv\n" + printed(args[0]))
            continue
        if kind == "l1":
            out.append("data in the buffer\nje vais recv\n" + printed(args[0]))
            continue
        out.append({"dup": "PDU data recu (Doublon)\n" + RULE + dropped,
                    "unexpected": "PDU inattendu recu :\n",
                    "open": "[KEL-TCP] Appel de la fonction: process_syn_pdu\n" + RULE + dropped
                            + "avant creation thread TESA\naprés creation thread TESA\n",
                    "ack": "PDU ACK recu \nConnexion établie\n"}[kind])
        out.append("je vais recv\n")
        if kind == "ack":
            out.append(SERVER_ACCEPTED + SERVER_WAITS + "!Destruction du TESA!")
    return "".join(out)


def texts(n, start=1):
    return [f"line {i}\n" for i in range(start, start + n)]


class FragmentTests(TempFiles, unittest.TestCase):
    def run_tool(self, client, server=None, *options):
        paths = [self.write("client.log", client)]
        if server is not None:
            paths.append(self.write("server.log", server))
        status, report, err = summarize(*options, *paths)
        self.assertEqual(err, "", report)
        status_csv, table, err = summarize("--csv", *options, *paths)
        self.assertEqual(status_csv, status, err)
        return status, report, rows_of(table)

    def test_each_outcome_told_apart_with_the_servers_trace(self):
        # Eight messages through; 9 lost on the way; 10 arrived but its ACK
        # was lost, so 11, carrying the same sequence bit, is taken for its
        # repeat; 12 goes through.
        ms = texts(12)
        client = client_trace([(m, "a") for m in ms[:8]] + [(ms[8], "Xg"), (ms[9], "g"), (ms[10], "a"),
                                                            (ms[11], "a")], level=3)
        server = server_trace([("new", m) for m in ms[:8]] + [("new", ms[9], True), ("dup",), ("new", ms[11])],
                              level=3)
        status, report, rows = self.run_tool(client, server)
        self.assertEqual(status, 0, report)
        self.assertEqual([r["outcome"] for r in rows],
                         ["delivered"] * 8 + ["lost", "arrived", "acked-missing", "delivered"])
        self.assertEqual([r["delivered"] for r in rows], ["yes"] * 8 + ["no", "yes", "no", "yes"])
        self.assertIn("given up although it had arrived: message 11 went missing in its place", report)
        self.assertIn("acknowledged, but missing: the server took it for a repeat of message 10", report)
        self.assertEqual(rows[10]["description"], "acknowledged, but missing: the server took it for a repeat "
                         "of message 10")
        self.assertIn("given up, missing at the server", report)
        self.assertEqual([r["text"] for r in rows if r["delivered"] == "yes"],
                         [m.rstrip("\n") for i, m in enumerate(ms) if i not in (8, 10)])
        t = totals_of(report)
        self.assertEqual((t["messages sent"], t["messages delivered"], t["missing at the server"]), (12, 10, 2))
        self.assertEqual((t["accepted losses"], t["wait attempts"], t["dropped by the client's emulator"]), (2, 12, 1))
        self.assertEqual((t["datagrams the server sent"], t["dropped by the server's emulator"]), (11, 1))
        self.assertEqual(t["repeats the server acknowledged again"], 1)
        self.assertIn("level 3: missing (2) = accepted losses (2)", report)

        # The client alone can tell only acknowledged from given up.
        status, report, rows = self.run_tool(client)
        self.assertEqual(status, 0, report)
        self.assertEqual([r["outcome"] for r in rows], ["acked"] * 8 + ["given-up", "given-up", "acked", "acked"])
        self.assertEqual({r["delivered"] for r in rows}, {""})
        self.assertIn("needs the server's trace", report)
        self.assertIn("ok      no loss accepted among the first eight messages", report)

    def test_input_ending_inside_a_run_of_given_up_messages(self):
        # Whichever message of the run arrived, the server is one message
        # ahead: one missing fewer than the losses accepted.
        ms = texts(10)
        for arrived in (8, 9):
            with self.subTest(arrived=arrived + 1):
                scripts = ["a"] * 8 + ["g" if i == arrived else "Xg" for i in (8, 9)]
                client = client_trace(list(zip(ms, scripts)), level=4, handshake="k")
                server = server_trace([("open",), ("tesa",), ("ack",)] + [("new", m) for m in ms[:8]]
                                      + [("new", ms[arrived], True)], level=4)
                status, report, rows = self.run_tool(client, server)
                self.assertEqual(status, 0, report)
                self.assertEqual(rows[arrived]["outcome"], "arrived-last")
                self.assertEqual(rows[17 - arrived]["outcome"], "lost")
                self.assertIn("level 4: missing (1) = accepted losses (2) - 1", report)

    def test_failed_invariants_are_reported_and_set_the_status(self):
        # Message 3 met the row of a repeat and message 12 the row of an
        # unexpected PDU, though the client saw both acknowledged.
        ms = texts(12)
        client = client_trace([(m, "a") for m in ms[:8]] + [(ms[8], "Xg"), (ms[9], "g"), (ms[10], "a"),
                                                            (ms[11], "a")], level=3)
        events = [("new", m) for m in ms[:8]] + [("new", ms[9], True), ("dup",), ("unexpected",)]
        events[2] = ("dup",)
        server = server_trace(events, level=3)
        status, report, _ = self.run_tool(client, server)
        self.assertEqual(status, 1, report)
        self.assertIn("FAILED  level 3: missing (4) = accepted losses (2)", report)
        self.assertIn("FAILED  the first eight messages, and all before the first accepted loss (message 9), "
                      "arrived — missing: 3", report)
        _, table, err = summarize("--csv", self.write("c", client), self.write("s", server))
        self.assertIn("invariant failed: level 3: missing (4)", err)
        self.assertTrue(table.startswith("message,size,attempts,sends,dropped,outcome,delivered,text,description\r\n"))

    def test_the_eighth_message_given_up_and_missing_fails(self):
        # The eighth message is the last of the first eight: its loss
        # breaks the invariant, with or without the server's trace.
        ms = texts(10)
        client = client_trace([(m, "a") for m in ms[:7]] + [(ms[7], "Xg"), (ms[8], "a"), (ms[9], "a")], level=3)
        server = server_trace([("new", m) for m in ms[:7] + ms[8:]], level=3)
        status, report, _ = self.run_tool(client, server)
        self.assertEqual(status, 1, report)
        self.assertIn("ok      level 3: missing (1) = accepted losses (1)", report)
        self.assertIn("FAILED  the first eight messages, and all before the first accepted loss (message 8), "
                      "arrived — missing: 8", report)
        status, report, _ = self.run_tool(client)
        self.assertEqual(status, 1, report)
        self.assertIn("FAILED  no loss accepted among the first eight messages (first accepted loss: message 8)",
                      report)

    def test_level_2_retransmissions_and_a_stale_ack(self):
        # 2: first copy dropped; 3: its ACK comes late, after a repeat went
        # out, and the repeat's ACK is then stale for 4.
        ms = texts(4)
        client = client_trace([(ms[0], "a"), (ms[1], "Xsa"), (ms[2], "sa"), (ms[3], "wa")], level=2)
        server = server_trace([("new", ms[0]), ("new", ms[1]), ("new", ms[2]), ("dup",), ("new", ms[3])], level=2)
        status, report, rows = self.run_tool(client, server)
        self.assertEqual(status, 0, report)
        self.assertIn("(level 2, debug 0)", report)
        self.assertEqual([(r["attempts"], r["sends"], r["dropped"]) for r in rows],
                         [("1", "1", "0"), ("2", "2", "1"), ("2", "2", "0"), ("2", "1", "0")])
        t = totals_of(report)
        self.assertEqual((t["data retransmissions"], t["stale or wrong ACKs"], t["messages delivered"]), (2, 1, 4))
        self.assertIn("ok      level 2: every message is delivered once, in order", report)

        # Message 3 missing at the server fails the level's invariant.
        server = server_trace([("new", ms[0]), ("new", ms[1]), ("unexpected",), ("unexpected",), ("new", ms[3])],
                              level=2)
        status, report, _ = self.run_tool(client, server)
        self.assertEqual(status, 1)
        self.assertIn("FAILED  level 2: every message is delivered once, in order — missing: 3", report)

    def test_levels_2_and_3_look_alike_without_a_silent_attempt(self):
        ms = texts(3)
        status, report, _ = self.run_tool(client_trace([(m, "a") for m in ms], level=2),
                                          server_trace([("new", m) for m in ms], level=2))
        self.assertEqual(status, 0, report)
        self.assertIn("(level 2 or 3, debug 0)", report)
        self.assertIn("ok      level 2 or 3, no loss accepted: every message is delivered once, in order", report)

    def test_level_1(self):
        ms = texts(3)
        client = client_trace([(ms[0], ""), (ms[1], "X"), (ms[2], "")], level=1)
        server = server_trace([("l1", ms[0]), ("l1", ms[2])], level=1)
        status, report, rows = self.run_tool(client, server)
        self.assertEqual(status, 0, report)
        self.assertEqual([r["outcome"] for r in rows], ["sent-delivered", "sent-missing", "sent-delivered"])
        self.assertEqual([r["attempts"] for r in rows], ["0", "0", "0"])
        self.assertIn("(level 1, debug 0)", report)
        self.assertNotIn("accepted losses (", report)
        status, _, rows = self.run_tool(client)
        self.assertEqual([r["outcome"] for r in rows], ["sent", "sent-dropped", "sent"])

    def test_handshake_and_half_open_start(self):
        # The first SYN is dropped and sent again; the passive open's
        # SYN-ACK is dropped and TESA's first repeat is answered with an ACK
        # that is dropped in turn; the connect ends, the server is still
        # SYN_RECEIVED and drops the first data PDU (row 6) until the client
        # answers TESA's next SYN-ACK.
        ms = texts(2)
        client = client_trace([(ms[0], "ysa"), (ms[1], "a")], level=4, handshake="XsK")
        server = server_trace([("open", True), ("tesa",), ("unexpected",), ("tesa",), ("ack",), ("new", ms[0]),
                               ("new", ms[1])], level=4)
        status, report, rows = self.run_tool(client, server)
        self.assertEqual(status, 0, report)
        self.assertNotIn("do not line up", report)
        t = totals_of(report)
        self.assertEqual(t["wait attempts"], 3 + 3 + 1)
        self.assertEqual((t["SYNs resent"], t["SYN-ACKs repeated by the server"], t["SYN-ACKs the client received"]),
                         (1, 2, 2))
        self.assertEqual((t["datagrams the client sent"], t["dropped by the client's emulator"]), (7, 2))
        self.assertEqual((t["datagrams the server sent"], t["dropped by the server's emulator"]), (5, 1))
        self.assertEqual(t["PDUs the server did not expect"], 1)
        self.assertEqual([r["outcome"] for r in rows], ["delivered", "delivered"])

    def test_messages_that_run_into_the_next_trace_line(self):
        # Cut from a level-2 run: a line of 1500 characters went as a
        # message of 999 and one of 501 with the newline, and the last line
        # had no newline. The server prints a message with no newline of
        # its own, so the 999 characters and the last line run into the
        # next trace line, whichever thread printed it: here the reception
        # thread's "j'ai recv" of the next datagram.
        long_line = "x" * 1500
        client = client_trace([("bonjour\n", "a"), (long_line[:999], "a"), (long_line[999:] + "\n", "a"),
                               ("fin", "a")], level=2)
        server = (SERVER_START + SERVER_ACCEPTED + SERVER_WAITS
                  + "[KELTCP-CORE] Demarrage du thread de reception reseau...\nje vais recv\n"
                  + TAKEN_IN + "PDU data recu \n" + RULE + "data in the buffer\nje vais recv\n" + printed("bonjour\n")
                  + TAKEN_IN + "PDU data recu \n" + RULE + "data in the buffer\nje vais recv\n"
                  + "debug : 169\npayload récupéré\n[VARLO] Reception d'un message de taille : 1000\n"
                  + "[VARLO] Message Recu : " + long_line[:999]
                  + "j'ai recv\n" + "PDU data recu \n" + RULE + "data in the buffer\nje vais recv\n"
                  + SERVER_WAITS + printed(long_line[999:] + "\n")
                  + TAKEN_IN + "PDU data recu \n" + RULE + "data in the buffer\nje vais recv\n" + printed("fin"))
        status, report, rows = self.run_tool(client, server)
        self.assertEqual(status, 0, report)
        self.assertNotIn("do not line up", report)
        self.assertEqual([r["size"] for r in rows], ["9", "1000", "503", "4"])
        self.assertEqual([r["delivered"] for r in rows], ["yes"] * 4)
        self.assertEqual([r["text"] for r in rows], ["bonjour", long_line[:999], long_line[999:], "fin"])
        self.assertEqual(totals_of(report)["messages delivered"], 4)

    def test_traces_of_two_runs_do_not_line_up(self):
        ms = texts(3)
        client = client_trace([(m, "a") for m in ms], level=2)
        server = server_trace([("new", ms[0]), ("dup",), ("new", "another line\n"), ("new", ms[2])], level=2)
        status, report, _ = self.run_tool(client, server)
        self.assertEqual(status, 1)
        self.assertIn("the two traces do not line up datagram for datagram", report)
        self.assertIn("the server printed a message of 14 bytes that matches none the client sent after message 1",
                      report)

    def test_files_in_either_order_and_standard_input(self):
        ms = texts(3)
        client, server = client_trace([(m, "a") for m in ms], 2), server_trace([("new", m) for m in ms], 2)
        c, s = self.write("c.log", client), self.write("s.log", server)
        body = lambda report: report.split("\n", 3)[3]  # after the names of the traces
        status, expected, _ = summarize(c, s)
        self.assertEqual(status, 0)
        self.assertIn("acknowledged, delivered", expected)
        self.assertEqual(body(summarize(s, c)[1]), body(expected))
        status, out, _ = summarize("-", s, stdin=client.encode())
        self.assertEqual((status, body(out)), (0, body(expected)))
        status, out, _ = summarize(stdin=client.encode())
        self.assertEqual(status, 0)
        self.assertIn("client trace   standard input", out)

    def test_input_file_gives_the_texts(self):
        ms = ["court\n", "y" * 1200 + "\n", "dernier"]
        client = client_trace([("court\n", "a"), ("y" * 999, "a"), ("y" * 201 + "\n", "a"), ("dernier", "a")], 2)
        inp = self.write("input.txt", "".join(ms))
        status, table, err = summarize("--csv", "--input", inp, self.write("c.log", client))
        self.assertEqual(status, 0, err)
        self.assertEqual([r["text"] for r in rows_of(table)], ["court", "y" * 999, "y" * 201, "dernier"])
        status, _, err = summarize("--input", self.write("other.txt", "court\nautre\n"), self.write("c.log", client))
        self.assertEqual(status, 2)
        self.assertIn("the input gives 2 messages and the client sent 4", err)

    def test_help(self):
        status, out, _ = summarize("--help")
        self.assertEqual(status, 0)
        direct = subprocess.run([TOOL, "--help"], capture_output=True, timeout=60)  # executable as it is
        self.assertEqual((direct.returncode, direct.stdout.decode()), (0, out))
        for words in ("usage: keltcp-summary", "--svg FILE", "--csv", "given up, but arrived", "exit status"):
            self.assertIn(words, out)


class BadInputTests(TempFiles, unittest.TestCase):
    """Each bad input: one line on standard error, status 2, nothing on
    standard output, and never a traceback."""

    def check(self, args, expected, stdin=None):
        status, out, err = summarize(*args, stdin=stdin)
        self.assertEqual(status, 2, err)
        self.assertEqual(out, "")
        self.assertNotIn("Traceback", err)
        self.assertEqual(len(err.splitlines()), 1 if not err.startswith("usage") else 2, err)
        self.assertIn(expected, err)

    def test_bad_inputs(self):
        ms = texts(10)
        client = client_trace([(m, "a") for m in ms], level=3)
        server = server_trace([("new", m) for m in ms], level=3)
        lines = client.splitlines(keepends=True)
        result_lines = [i for i, line in enumerate(lines) if "valeur de retour" in line]
        cases = [
            ("empty file", "", "empty file"),
            ("not a trace", "hello\nworld\n", "not a KEL-TCP trace"),
            ("binary", b"\x7fELF\x02\x01\x01\0\0\0" * 50, "not a KEL-TCP trace (binary data)"),
            ("cut mid-line", client[:-10], "cut off in the middle of a line"),
            ("cut mid-message", "".join(lines[:result_lines[4] - 3]), "cut off in the middle of message 5"),
            ("cut between messages", "".join(lines[:result_lines[6] + 1]), "cut off after message 7"),
            ("cut in the handshake", client_trace([], 4, "ss")[:-len(CLIENT_READY + CLIENT_END)],
             "cut off during the handshake"),
            ("socket not created", "[KEL-TCP] Appel de la fonction: kel_tcp_socket\n"
                                   "[VARLO] Erreur a la creation du socket KELTCP!\n", "could not create its socket"),
            ("a send that is not a message", client.replace("Packet envoye\n", "", 1), "no \"Packet envoye\""),
            # A line far longer than any the programs print is refused as
            # soon as it is read: memory follows the messages, not the input.
            ("a line of 300,000 bytes", client.replace("Packet envoye\n", "a" * 300000 + "\n", 1),
             "a line of more than 65536 bytes after line "),
        ]
        for what, content, expected in cases:
            with self.subTest(what):
                self.check([self.write("trace.log", content)], expected)
        c, s = self.write("c.log", client), self.write("s.log", server)
        with self.subTest("an endless input without a line break"):
            # /dev/zero: refused within a small memory, at once.
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
            p = subprocess.run([sys.executable, TOOL, "/dev/zero"], capture_output=True, timeout=60,
                               preexec_fn=limit)
            self.assertEqual((p.returncode, p.stdout), (2, b""), p.stderr[-300:])
            self.assertEqual(p.stderr, b"keltcp-summary: /dev/zero: not a KEL-TCP trace (binary data)\n")
        with self.subTest("the server's trace alone"):
            self.check([s], "is the server's trace: the summary needs the client's trace")
        with self.subTest("two client traces"):
            self.check([c, self.write("c2.log", client)], "are both client traces")
        with self.subTest("server cut between a size line and its message"):
            cut = server[:server.rindex("[VARLO] Message Recu")]
            self.check([c, self.write("s2.log", cut)], "cut off between a size line and its message")
        with self.subTest("traces of different levels"):
            # Of one run or of two, the two sides are named with their levels.
            self.check([c, self.write("s1.log", server_trace([("l1", m) for m in ms], 1))],
                       "the client ran at level 2 or 3 and the server at level 1, by their traces")
            self.check([self.write("c4.log", client_trace([(m, "a") for m in ms], 4, "k")), s],
                       "the client ran at level 4 and the server at level 2 or 3, by their traces")
        with self.subTest("a file that does not exist"):
            self.check([os.path.join(self.tmp.name, "nothing.log")], "cannot read")
        with self.subTest("a plot that cannot be written"):
            self.check(["--svg", os.path.join(self.tmp.name, "no", "such", "dir.svg"), c], "cannot write")
        with self.subTest("three traces"):
            self.check([c, s, c], "at most two traces")
        with self.subTest("an unknown option"):
            self.check(["--bogus", c], "unrecognized arguments")
        with self.subTest("empty standard input"):
            self.check([], "standard input: empty file", stdin=b"")
        for option in ([], ["--csv"], ["--help"]):
            with self.subTest("standard output that cannot be written", option=option):
                with open("/dev/full", "wb") as full:
                    p = subprocess.run([sys.executable, TOOL, *option, c, s], stdout=full, stderr=subprocess.PIPE,
                                       timeout=120)
                err = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 2, err)
                self.assertEqual(err, f"keltcp-summary: standard output: {os.strerror(errno.ENOSPC)}\n")
        with self.subTest("standard output closed"):
            p = subprocess.run([sys.executable, TOOL, c, s], preexec_fn=lambda: os.close(1), stderr=subprocess.PIPE,
                               timeout=120)
            self.assertEqual((p.returncode, p.stderr), (2, b"keltcp-summary: standard output is closed\n"))


    def test_an_error_names_its_line(self):
        # Far into a long trace (past the first read of 64 KiB and the first
        # lines, read apart), and right after the client's phase changes
        # within a read: the number is the bad line's own.
        ms = texts(3000)
        client = client_trace([(m, "a") for m in ms], level=2).splitlines(keepends=True)
        server = server_trace([("new", m) for m in ms], level=2).splitlines(keepends=True)
        ready = client.index(CLIENT_READY.splitlines(keepends=True)[-1])
        results = [i for i, line in enumerate(client) if "valeur de retour" in line]
        sizes = [i for i, line in enumerate(server) if line.startswith("[VARLO] Reception d'un message")]
        not_connected = "l'utilisateur n’est pas connecté \n"
        cases = [
            ("client", ready + 1, not_connected, "the client sent on a socket that was not connected"),
            ("client", 20001, not_connected, "the client sent on a socket that was not connected"),
            ("client", results[2221] + 1, "[VARLO] Appel de kel_send avec un message de taille : 5\n",
             "message 2223 has no \"Packet envoye\" before its size line"),
            ("server", sizes[2500] + 1, server[sizes[2500]], "a size line without its message line"),
            ("server", sizes[2500] + 2, server[sizes[2500] + 1], "a message line without its size line"),
        ]
        for side, at, line, expected in cases:
            with self.subTest(side=side, at=at):
                lines = list(client if side == "client" else server)
                lines.insert(at, line)
                bad = self.write(f"{side}.log", "".join(lines))
                ok = self.write("other.log", "".join(server if side == "client" else client))
                self.check([bad, ok], f"{bad}: line {at + 1}: {expected}")


class PlotTests(TempFiles, unittest.TestCase):
    SVG = "{http://www.w3.org/2000/svg}"

    def plot(self, client, server=None):
        paths = [self.write("c.log", client)] + ([self.write("s.log", server)] if server else [])
        svg = os.path.join(self.tmp.name, "run.svg")
        status, out, err = summarize("--svg", svg, *paths)
        self.assertIn(status, (0, 1), err)
        root = ET.parse(svg).getroot()  # well-formed, self-contained XML
        self.assertFalse([e for e in root.iter() if any("href" in k for k in e.attrib)], "no external reference")
        return root

    def texts_in(self, root):
        return [e.text or "" for e in root.iter(self.SVG + "text")]

    def columns(self, root):
        """The columns: one group per column, titled with what it holds."""
        return [g for g in root.iter(self.SVG + "g") if g.find(self.SVG + "title") is not None]

    def test_ten_messages_one_column_each(self):
        ms = texts(10)
        scripts = ["a", "sa", "Sa", "a", "a", "a", "a", "a", "Xg", "a"]
        client = client_trace(list(zip(ms, scripts)), level=3)
        server = server_trace([("new", ms[0]), ("new", ms[1]), ("dup",)] + [("new", m) for m in ms[2:8]]
                              + [("new", ms[9])], level=3)
        root = self.plot(client, server)
        cols = self.columns(root)
        self.assertEqual([c.find(self.SVG + "title").text.split(":")[0] for c in cols],
                         [f"message {i}" for i in range(1, 11)])
        words = " ".join(self.texts_in(root))
        for label in ("wait attempts per message", "message number", "dropped", "outcome",
                      "acknowledged, delivered", "given up, missing", "datagrams dropped by the",
                      "one column per message", "10 messages sent, 9 delivered, 1 loss accepted"):
            self.assertIn(label, words)
        # Every message number is marked along the bottom at this width.
        for i in range(1, 11):
            self.assertIn(str(i), self.texts_in(root))
        # Message 2 took two attempts: its bar is twice as tall as message 1's.
        heights = [sum(float(r.get("height")) for r in c.findall(self.SVG + "rect")[:1]) for c in cols]
        self.assertAlmostEqual(heights[1], 2 * heights[0], places=1)
        width = float(root.get("width"))
        for r in root.iter(self.SVG + "rect"):
            self.assertGreaterEqual(float(r.get("height")), 0)
            self.assertLessEqual(float(r.get("x", 0)) + float(r.get("width")), width)

    @unittest.skipUnless(svg_render.RSVG, "rsvg-convert is not installed")
    def test_title_and_settings_fit_inside_the_figure(self):
        # Rendered: nothing of the title, the settings lines or the trace
        # names may fall outside the figure.
        ms = texts(10)
        client = client_trace([(m, "a") for m in ms], level=3)
        server = server_trace([("new", m) for m in ms], level=3)
        for side in ("c", "s"):
            program = "client" if side == "c" else "server"
            self.write(f"{side}.settings", f"{program}: settings level=3 loss=100 timeout=2147483647 debug=1 "
                                           "seed=4294967295 version=1.0\n")
        paths = [self.write("c.log", client), self.write("s.log", server)]
        svg = os.path.join(self.tmp.name, "run.svg")
        status, _, err = summarize("--svg", svg, *paths)
        self.assertEqual(status, 0, err)
        with open(svg, encoding="utf-8") as f:
            self.assertEqual(svg_render.drawn_outside(f.read()), [], "drawn outside the figure")

    def test_ten_thousand_messages_grouped_into_columns(self):
        n = 10000
        ms = [f"m{i}\n" for i in range(n)]
        scripts = ["a" if i < 8 or i % 4 else ("Xg" if i % 8 else "sSa") for i in range(n)]
        client = client_trace(list(zip(ms, scripts)), level=3)
        root = self.plot(client)
        cols = self.columns(root)
        titles = [c.find(self.SVG + "title").text for c in cols]
        per = int(re.search(r"one column per (\d+) messages", " ".join(self.texts_in(root))).group(1))
        self.assertLessEqual(len(cols), 760)  # no more columns than pixels across the plot
        self.assertEqual(len(cols), -(-n // per))
        self.assertTrue(titles[0].startswith(f"messages 1–{per}:"), titles[0])
        self.assertTrue(titles[-1].startswith(f"messages {(len(cols) - 1) * per + 1}–{n}:"), titles[-1])
        self.assertIn("10000", self.texts_in(root))
        self.assertIn("given up", " ".join(self.texts_in(root)))

    def test_a_few_tall_columns_do_not_flatten_the_others(self):
        ms = texts(40)
        scripts = ["a"] * 40
        scripts[20] = "s" * 200 + "a"
        root = self.plot(client_trace(list(zip(ms, scripts)), level=2))
        cols = self.columns(root)
        bar = [float(c.findall(self.SVG + "rect")[0].get("height")) for c in cols]
        self.assertGreater(bar[0], 250 / 10)  # one attempt stays a visible bar
        self.assertEqual(bar[20], 250)         # the tall one is cut at the top...
        capped = [r for r in cols[20].findall(self.SVG + "rect") if r.get("fill") == "black"]
        self.assertTrue(capped)                # ...and capped
        self.assertIn("201 attempts", cols[20].find(self.SVG + "title").text)


# ---------------------------------------------------------------------------
# The real programs.

LOSS = 50
THRESHOLD = 1073741824  # the loss emulator's drop threshold at 50 %


def drop_pattern(n):
    """The first n draws of the never-seeded rand(): True where the loss
    emulator drops the datagram."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.srand(1)  # glibc's rand() starts as if seeded with 1
    return [libc.rand() <= THRESHOLD for _ in range(n)]


def client_messages(data):
    """What the text client sends for an input: lines of at most 999 bytes."""
    out = []
    while data:
        cut = data.find(b"\n", 0, 999)
        cut = min(len(data), 999) if cut == -1 else cut + 1
        out.append(data[:cut])
        data = data[cut:]
    return out


def udp_receive_queue_overflows():
    """The datagrams this network namespace's kernel dropped because a UDP
    receive queue was full."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def end_by_sigterm(p):
    """Ends a program as a user would (SIGTERM), and by SIGKILL if it has
    not ended 10 s later."""
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(timeout=10)


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def wait_until_quiet(path, condition, seconds, quiet=0.5):
    """Waits, at most `seconds`, until `condition` holds and the file at
    `path` has not grown for `quiet` seconds: a slow server (a sanitizer
    build, a loaded machine) may still have datagrams queued when the client
    is done, and takes them in later."""
    end = time.monotonic() + seconds
    size, since = -1, time.monotonic()
    while time.monotonic() < end:
        now_size = os.path.getsize(path)
        if now_size != size:
            size, since = now_size, time.monotonic()
        elif time.monotonic() - since >= quiet and condition():
            return True
        time.sleep(0.02)
    return False


@unittest.skipUnless(CLIENT and SERVER, "KELTCP_TRACE_CLIENT and KELTCP_TRACE_SERVER name the test programs")
class RealTraceTests(TempFiles, unittest.TestCase):
    def run_pair(self, level, debug, data, tag, timeout_us):
        """Runs the server, then the client on `data`; returns the paths of
        the client's and the server's traces."""
        env = dict(os.environ, KELTCP_TEST_VERSION=str(level), KELTCP_TEST_DEBUG=str(debug),
                   KELTCP_TEST_TIMEOUT=str(timeout_us), KELTCP_TEST_LOSS_RATE=str(LOSS))
        inp = self.write(f"{tag}.in", data)
        c_path = os.path.join(self.tmp.name, f"{tag}-client.log")
        s_path = os.path.join(self.tmp.name, f"{tag}-server.log")
        with open(s_path, "wb") as s_out, open(c_path, "wb") as c_out, open(inp, "rb") as c_in:
            server = subprocess.Popen([SERVER], stdin=subprocess.DEVNULL, stdout=s_out, stderr=subprocess.STDOUT,
                                      env=env)
            client = None
            try:
                ready = b"kel_tcp_accept" if level >= 4 else b"[VARLO] Appuyez sur CTRL+C"
                self.assertTrue(wait_until(lambda: ready in read(s_path) or server.poll() is not None, 20))
                self.assertIsNone(server.poll(), read(s_path)[-2000:])
                client = subprocess.Popen([CLIENT], stdin=c_in, stdout=c_out, stderr=subprocess.STDOUT, env=env)
                self.assertEqual(client.wait(timeout=120), 0, read(c_path)[-2000:])
                # The server prints each new message after it acknowledged it:
                # wait until it has printed every one its dispatcher took in.
                new = b"data in the buffer" if level == 1 else b"PDU data recu \n"
                size_line = b"[VARLO] Reception d'un message de taille : "
                settled = lambda: read(s_path).count(new) == read(s_path).count(size_line)
                self.assertTrue(wait_until_quiet(s_path, settled, 30), "the server did not print all it took in")
            finally:
                for p in (client, server):
                    if p is not None and p.poll() is None:
                        end_by_sigterm(p)
        return c_path, s_path

    def check_run(self, level, debug, data, tag, timeout_us):
        overflows = udp_receive_queue_overflows()
        c_path, s_path = self.run_pair(level, debug, data, tag, timeout_us)
        overflowed = udp_receive_queue_overflows() > overflows
        client_log, server_log = read(c_path), read(s_path)
        expected = client_messages(data)

        status, report, err = summarize(c_path, s_path)
        self.assertEqual((status, err), (0, ""), report)  # the invariants hold
        self.assertIn(f"(level {level}, debug {debug})", report)
        self.assertIn(f"server trace   {s_path} (debug {debug})", report)
        # One run: the traces match datagram for datagram, unless the
        # server's receive queue overflowed (the kernel then drops datagrams
        # that had left the client's emulator). At level 1 nothing paces the
        # client, and on a loaded machine a datagram can go missing below
        # the emulator without that counter moving (seen under
        # ThreadSanitizer with every core busy): there the tool's fallback,
        # matching by size and text, is what the checks below hold to.
        lined_up = "do not line up" not in report
        self.assertTrue(lined_up or overflowed or level == 1, report)
        status, table, err = summarize("--csv", c_path, s_path)
        rows = rows_of(table)

        # The rows are the messages the client made of its input.
        self.assertEqual([int(r["size"]) for r in rows], [len(m) + 1 for m in expected])
        # Delivered: what the server printed, counted by its size lines.
        printed_sizes = [int(x) for x in re.findall(rb"\[VARLO\] Reception d'un message de taille : (\d+)\n",
                                                     server_log)]
        delivered = [(i, r) for i, r in enumerate(rows) if r["delivered"] == "yes"]
        self.assertEqual([int(r["size"]) for _, r in delivered], printed_sizes)
        for i, r in delivered:
            self.assertEqual(r["text"].encode("utf-8"), expected[i].rstrip(b"\n"))
        # Given up: the messages whose send printed "Perte Acceptée".
        sends = client_log.split(b"[VARLO] Appel de kel_send valeur de retour")[:-1]
        self.assertEqual(len(sends), len(rows))
        for r, piece in zip(rows, sends):
            self.assertEqual(r["outcome"] in ("lost", "arrived", "arrived-last"), "Perte Accept".encode() in piece)

        # Each program's loss emulator draws once per datagram from the
        # never-seeded rand(): whatever the timing did to the number of
        # sends, the drops counted must be the drops of that many draws.
        t = totals_of(report)
        pattern = drop_pattern(max(t["datagrams the client sent"], t["datagrams the server sent"]))
        self.assertEqual(t["dropped by the client's emulator"], sum(pattern[:t["datagrams the client sent"]]))
        self.assertEqual(t["dropped by the server's emulator"], sum(pattern[:t["datagrams the server sent"]]))
        self.assertEqual(t["dropped by the client's emulator"], client_log.count(b"[KELTCP-CORE] Perte du paquet"))

        if level == 1:
            # One datagram per message: the k-th draw decides the k-th
            # message, whatever the timing.
            self.assertEqual(t["datagrams the client sent"], len(expected))
            if lined_up and not overflowed:
                self.assertEqual([r["delivered"] == "yes" for r in rows], [not d for d in pattern[:len(rows)]])
        elif level == 2:
            self.assertEqual(len(printed_sizes), len(expected))
        else:
            self.assertEqual([r["delivered"] for r in rows[:8]], ["yes"] * 8)
            self.assertEqual(t["missing at the server"] + t["messages delivered"], len(expected))
        return report, rows

    def test_every_level_with_debug_0_and_1(self):
        # 40 lines, one of 1500 characters (two messages, the first with no
        # newline) and a last line without one. Attempts of 5 ms: with the
        # default 1 ms, a busy machine that makes the server's dispatcher
        # slower than one datagram a millisecond gets the client resending
        # faster than the server answers, and one run can take a minute.
        lines = [f"ligne {i:02d} {'é' * (i % 7)}{'abcdefghij' * (i % 5)}\n" for i in range(1, 41)]
        lines[13] = "L" * 1500 + "\n"
        data = "".join(lines)[:-1].encode("utf-8")
        for level in (1, 2, 3, 4):
            for debug in (0, 1):
                with self.subTest(level=level, debug=debug):
                    self.check_run(level, debug, data, f"l{level}d{debug}", timeout_us=5000)

    def test_a_server_trace_that_ends_with_tesa_glue_is_whole(self):
        # TESA looks at the socket once per server timeout, and prints
        # "!Destruction du TESA!" with no line break at its first look after
        # the connection is open. With the client's whole exchange far
        # shorter than that period, the look comes after the last message
        # is printed, and the server's trace ends with that piece: whole,
        # not cut. (A loaded machine does the same to the lab's 5 ms runs
        # when TESA's wake-up comes late.) The server's standard error goes
        # elsewhere, as in a run by hand: its end line would end the piece.
        tesa_period_us = 2000000
        base = dict(os.environ, KELTCP_TEST_VERSION="4", KELTCP_TEST_DEBUG="0", KELTCP_TEST_LOSS_RATE="0")
        c_path, s_path = (os.path.join(self.tmp.name, f"glue-{side}.log") for side in ("client", "server"))
        inp = self.write("glue.in", b"bonjour\n")
        with open(s_path, "wb") as s_out, open(c_path, "wb") as c_out, open(inp, "rb") as c_in:
            server = subprocess.Popen([SERVER], stdin=subprocess.DEVNULL, stdout=s_out, stderr=subprocess.DEVNULL,
                                      env=dict(base, KELTCP_TEST_TIMEOUT=str(tesa_period_us)))
            try:
                self.assertTrue(wait_until(lambda: b"kel_tcp_accept" in read(s_path) or server.poll() is not None,
                                           20))
                client = subprocess.run([CLIENT], stdin=c_in, stdout=c_out, stderr=subprocess.DEVNULL,
                                        env=dict(base, KELTCP_TEST_TIMEOUT="5000"), timeout=60)
                self.assertEqual(client.returncode, 0, read(c_path)[-2000:])
                # TESA's piece goes out at once: its thread flushes as it ends.
                self.assertTrue(wait_until(lambda: b"!Destruction du TESA!" in read(s_path), 20), read(s_path))
            finally:
                end_by_sigterm(server)
        self.assertEqual(server.returncode, -signal.SIGTERM)
        trace = read(s_path)
        # The piece stands last, after the message and its own line.
        self.assertTrue(trace.endswith(b"\n!Destruction du TESA!"), trace[-300:])
        self.assertLess(trace.index(b"[VARLO] Message Recu : bonjour\n"), trace.index(b"!Destruction du TESA!"))
        status, report, err = summarize(c_path, s_path)
        self.assertEqual((status, err), (0, ""), report)
        self.assertEqual(totals_of(report)["messages delivered"], 1, report)
        # A trace really cut off in the middle of a line is still told.
        status, _, err = summarize(c_path, self.write("cut-server.log", trace[:-len(b"TESA!")]))
        self.assertEqual(status, 2)
        self.assertIn("cut off in the middle of a line", err)

    def test_two_hundred_messages_at_level_4_and_50_percent(self):
        # A 5 ms attempt, as the other whole exchanges of the suite: with
        # 1 ms, a machine busy on every core lets most wait threads start
        # after their attempt has ended, and 200 messages outlast any bound.
        data = "".join(f"message {i:03d} {'x' * (i % 50)}\n" for i in range(1, 201)).encode()
        report, rows = self.check_run(4, 1, data, "default", timeout_us=5000)
        self.assertEqual(len(rows), 200)
        c_path = os.path.join(self.tmp.name, "default-client.log")
        s_path = os.path.join(self.tmp.name, "default-server.log")
        svg = os.path.join(self.tmp.name, "default.svg")
        status, _, err = summarize("--svg", svg, c_path, s_path)
        self.assertEqual((status, err), (0, ""))
        root = ET.parse(svg).getroot()
        titled = [g for g in root.iter("{http://www.w3.org/2000/svg}g")
                  if g.find("{http://www.w3.org/2000/svg}title") is not None]
        self.assertEqual(len(titled), 200)


if __name__ == "__main__":
    unittest.main()
