#!/usr/bin/env python3
"""Tests of what tools/keltcp-summary reads in the programs' event logs
(--events FILE): the reader and its refusals, the round trip under Karn's
rule, the time lines, the time-sequence graph (--time-plot).

ReaderTests, KarnTests and TimePlotTests feed it hand-cut traces with event
logs written to match them; RealEventTests run the two programs with
--events (and a channel delay) and check the tool against their logs."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary_test as st  # noqa: E402  (the helpers of the summary's tests)
import outcome_test  # noqa: E402  (the ladder against the words)

SVG = "{http://www.w3.org/2000/svg}"
NO = 4294967295


class Log:
    """An event log written as a program writes it, one JSON object a line."""

    def __init__(self, side, settings):
        self.side = side
        self.lines = []
        self.add(0, "start", settings=settings)

    def add(self, t, ev, **keys):
        self.lines.append(json.dumps({"t_us": t, "side": self.side, "ev": ev, **keys}, separators=(",", ":")))
        return self

    def pdu(self, t, ev, kind, seq=NO, ack=NO, size=0, **keys):
        return self.add(t, ev, kind=kind, seq=seq, ack_num=ack, size=size, **keys)

    def out(self, t, kind, seq=NO, ack=NO, size=0, dropped=False):
        """A datagram handed to the emulator: sent, then dropped or put on the wire."""
        self.pdu(t, "send", kind, seq, ack, size)
        if dropped:
            return self.pdu(t, "drop", kind, seq, ack, size)
        return self.pdu(t, "wire", kind, seq, ack, size, copy=0)

    def text(self, end=True):
        return "\n".join(self.lines + ([json.dumps({"t_us": self.last() + 1, "side": self.side, "ev": "end"})]
                                       if end else [])) + "\n"

    def last(self):
        return json.loads(self.lines[-1])["t_us"]


def one_bit_run():
    """Four messages at level 2, timeout 1000 µs, round trip 150 µs (160 for
    message 4), in which one answer is not what it seems.

    Message 1 (bit 0): its first ACK is held on the way; the client sends it
    again, takes that first ACK as its answer, and the second copy's ACK is
    held too. Message 2 (bit 1) is plain. Message 3 (bit 0) is sent once,
    and the held ACK of message 1 comes during its attempt: the client
    takes it for message 3's ACK, 500 µs after the send; message 3's own
    ACK is dropped by the server's emulator. Message 4 is plain.

    Karn's rule keeps messages 2 and 4: message 1 was sent twice, and when
    message 3 left an ACK with its bit was still on its way."""
    ms = st.texts(4)
    size = len(ms[0].encode()) + 1
    client = st.client_trace([(ms[0], "sa"), (ms[1], "a"), (ms[2], "a"), (ms[3], "a")], level=2)
    server = st.server_trace([("new", ms[0]), ("dup",), ("new", ms[1]), ("new", ms[2], True), ("new", ms[3])],
                             level=2)
    c = Log("client", "settings level=2 loss=0 timeout=1000 debug=1 seed=7 version=1.0")
    s = Log("server", "settings level=2 loss=0 timeout=1000 debug=1 seed=8 version=1.0")
    # Message 1.
    c.out(1000, "DATA", 0, size=size).add(1001, "attempt_start", timeout_us=1000)
    s.pdu(1075, "recv", "DATA", 0, size=size).out(1075, "ACK", ack=0)
    c.add(2001, "attempt_end", answered=False).out(2002, "DATA", 0, size=size)
    c.add(2003, "attempt_start", timeout_us=1000)
    s.pdu(2077, "recv", "DATA", 0, size=size).out(2077, "ACK", ack=0)
    c.pdu(2100, "recv", "ACK", ack=0).add(3003, "attempt_end", answered=True).add(3004, "accepted", index=1, size=size)
    # Message 2.
    c.out(4000, "DATA", 1, size=size).add(4001, "attempt_start", timeout_us=1000)
    s.pdu(4075, "recv", "DATA", 1, size=size).out(4075, "ACK", ack=1)
    c.pdu(4150, "recv", "ACK", ack=1).add(5001, "attempt_end", answered=True).add(5002, "accepted", index=2, size=size)
    # Message 3: the second ACK of message 1 comes in its attempt.
    c.out(6000, "DATA", 0, size=size).add(6001, "attempt_start", timeout_us=1000)
    s.pdu(6075, "recv", "DATA", 0, size=size).out(6075, "ACK", ack=0, dropped=True)
    c.pdu(6500, "recv", "ACK", ack=0).add(7001, "attempt_end", answered=True).add(7002, "accepted", index=3, size=size)
    # Message 4.
    c.out(8000, "DATA", 1, size=size).add(8001, "attempt_start", timeout_us=1000)
    s.pdu(8080, "recv", "DATA", 1, size=size).out(8080, "ACK", ack=1)
    c.pdu(8160, "recv", "ACK", ack=1).add(9001, "attempt_end", answered=True).add(9002, "accepted", index=4, size=size)
    return client, server, c, s


def time_section(report):
    section = report.split("\nTime (", 1)[1].split("\n\n", 1)[0]
    return dict(re.match(r"  (.+?)\s{2,}(.*)", line).groups() for line in section.splitlines()[1:])


class ReaderTests(st.TempFiles, unittest.TestCase):
    def files(self, client_log=None, server_log=None):
        client, server, c, s = one_bit_run()
        paths = [self.write("client.log", client), self.write("server.log", server)]
        logs = [self.write("c.ndjson", client_log if client_log is not None else c.text()),
                self.write("s.ndjson", server_log if server_log is not None else s.text())]
        return paths, logs

    def test_bad_logs_are_refused_in_one_line(self):
        _, _, c, s = one_bit_run()
        good = c.text()
        lines = good.splitlines(keepends=True)
        other = one_bit_run()[2]
        other.add(9500, "accepted", index=5, size=8)
        cases = [
            # (label, client log, server log, the error after "keltcp-summary: ")
            ("a line that is not JSON", "".join(lines[:3] + ["{\"t_us\":1003,\"side\n"] + lines[3:]), None,
             r"\S+c\.ndjson:4: not a JSON object \(.+\)"),
            ("NUL bytes", "".join(lines[:1] + ["\0" * 40 + "\n"] + lines[1:]), None,
             r"\S+c\.ndjson:2: not a JSON object \(.+\)"),
            ("a JSON value that is not an object", "".join(lines[:2] + ["[1, 2]\n"] + lines[2:]), None,
             r"\S+c\.ndjson:3: not a JSON object"),
            ("no time", lines[0].replace('"t_us":0', '"t_us":"0"') + "".join(lines[1:]), None,
             r"\S+c\.ndjson:1: no time \(\"t_us\", a whole number of µs\)"),
            ("a PDU event without its kind", "".join(lines[:1] + [lines[1].replace('"kind":"DATA",', "")] + lines[2:]),
             None, r"\S+c\.ndjson:2: a \"send\" event without its PDU's \"kind\""),
            ("a line far too long", "".join(lines[:2] + ["{\"t_us\":1," + " " * 70000 + "}\n"] + lines[2:]), None,
             r"\S+c\.ndjson:3: a line longer than 65536 bytes: not an event log .*"),
            ("a server event in the client's log", "".join(lines[:2]) + s.text().splitlines(keepends=True)[1]
             + "".join(lines[2:]), None, r"\S+c\.ndjson:3: an event of the server's in the client's log"),
            ("an empty file", "", None, r"\S+c\.ndjson: empty: not an event log .*"),
            ("two client logs", good, good, r"\S+c\.ndjson and \S+s\.ndjson are both the client's event log: give "
             "one for each side"),
            ("the log of another run", other.text(), None,
             r"\S+c\.ndjson is not the event log of \S+client\.log: it holds 5 message\(s\) ended and 5 datagram\(s\) "
             r"sent, the trace 4 and 5"),
        ]
        for label, client_log, server_log, error in cases:
            with self.subTest(label):
                paths, logs = self.files(client_log, server_log)
                status, out, err = st.summarize("--events", logs[0], "--events", logs[1], *paths)
                self.assertEqual((status, out), (2, ""), err)
                self.assertRegex(err, "^keltcp-summary: " + error + "\n$")

    def test_logs_beside_the_traces_are_found_and_a_cut_last_line_is_left_out(self):
        client, server, c, s = one_bit_run()
        paths = [self.write("client.log", client), self.write("server.log", server)]
        self.write("client.ndjson", c.text())
        # The server killed while it wrote its last line: no end, a line cut short.
        self.write("server.ndjson", s.text(end=False) + '{"t_us":9500,"side":"ser')
        status, out, err = st.summarize(*paths)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("Time (event logs: " + os.path.join(self.tmp.name, "client.ndjson") + ", "
                      + os.path.join(self.tmp.name, "server.ndjson") + ")\n", out)
        self.assertIn(f"  note    {os.path.join(self.tmp.name, 'server.ndjson')}: its last line was cut short (the "
                      "program was stopped while writing it) and is left out\n", out)
        self.assertEqual(time_section(out)["round trip"].split(" (")[0], "min 150 µs, median 155 µs, max 160 µs")
        # --events in place of the files beside the traces, in either order.
        logs = [self.write("a.ndjson", s.text()), self.write("b.ndjson", c.text())]
        os.remove(os.path.join(self.tmp.name, "client.ndjson"))
        status, out2, err = st.summarize("--events", logs[0], "--events", logs[1], *paths)
        self.assertEqual((status, err), (0, ""), out2)
        self.assertEqual(time_section(out2)["round trip"], time_section(out)["round trip"])


class KarnTests(st.TempFiles, unittest.TestCase):
    def test_only_answers_no_earlier_send_can_have_brought_count(self):
        client, server, c, s = one_bit_run()
        paths = [self.write("client.log", client), self.write("server.log", server)]
        logs = [self.write("c.ndjson", c.text()), self.write("s.ndjson", s.text())]
        status, out, err = st.summarize("--events", logs[0], "--events", logs[1], *paths)
        self.assertEqual((status, err), (0, ""), out)
        times = time_section(out)
        # Message 1 was sent twice; message 3's answer was message 1's late
        # ACK (500 µs after its send): neither is a sample.
        self.assertEqual(times["round trip"], "min 150 µs, median 155 µs, max 160 µs (2 samples; 2 answers left "
                                              "out: sent more than once, or an earlier send could have brought it "
                                              "(Karn's rule))")
        self.assertEqual(times["duration"], "8003 µs, from the client's first send to its end")
        self.assertEqual(times["time per message"], "2001 µs (4 messages)")
        self.assertEqual(times["messages per second"], "499.8")
        self.assertEqual(times["in attempts that got no answer"], "1000 µs in 1 of 5 attempts, 12 % of the run")

        # The client's log alone cannot tell a repeated answer from the first.
        status, out, err = st.summarize("--events", logs[0], *paths)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(time_section(out)["round trip"], "needs the server's event log too (an answer it repeated "
                                                          "cannot be told from the first)")
        self.assertEqual(time_section(out)["duration"], "8003 µs, from the client's first send to its end")


class TimePlotTests(st.TempFiles, unittest.TestCase):
    def test_the_graph_marks_every_event_on_both_scales(self):
        client, server, c, s = one_bit_run()
        paths = [self.write("client.log", client), self.write("server.log", server)]
        logs = [self.write("c.ndjson", c.text()), self.write("s.ndjson", s.text())]
        svg = os.path.join(self.tmp.name, "time.svg")
        status, out, err = st.summarize("--events", logs[0], "--events", logs[1], "--time-plot", svg, *paths)
        self.assertEqual((status, err), (0, ""), out)
        check_time_plot(self, svg, {"sent": 5, "answer": 4, "acked": 4, "dropped": 0, "given-up": 0})

        status, out, err = st.summarize("--time-plot", svg, *paths)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("--time-plot", err)
        self.assertIn("needs the client's event log", err)


def check_time_plot(test, svg, counts):
    """The graph parses, renders, and holds `counts` marks of each kind, each
    inside the plot; the marks of a message rise with its number and move
    right with time; both axes are named and scaled."""
    root = ET.parse(svg).getroot()
    width, height = float(root.get("width")), float(root.get("height"))
    marks = {}
    for e in root.iter():
        cls = e.get("class", "")
        if cls.startswith("mark "):
            marks.setdefault(cls.split()[1], []).append(e)
    legend = [g for g in root.iter(SVG + "g") if g.get("class") == "legend"]
    for g in legend:  # the legend's own marks are not the run's
        for e in g.iter():
            if e.get("class", "").startswith("mark "):
                marks[e.get("class").split()[1]].remove(e)
    for kind, n in counts.items():
        test.assertEqual(len(marks.get(kind, [])), n, kind)
    frame = [r for r in root.iter(SVG + "rect") if r.get("stroke") == "#444"][0]
    x0, y0 = float(frame.get("x")), float(frame.get("y"))
    x1, y1 = x0 + float(frame.get("width")), y0 + float(frame.get("height"))
    sent = marks.get("sent", [])
    points = [(float(e.get("cx")), float(e.get("cy"))) for e in sent]
    for x, y in points:
        test.assertTrue(x0 <= x <= x1 and y0 <= y <= y1, (x, y))
    test.assertEqual(points, sorted(points, key=lambda p: p[0]), "sends in time order across")
    test.assertEqual([p[1] for p in points], sorted((p[1] for p in points), reverse=True), "later messages higher")
    texts = " ".join(e.text or "" for e in root.iter(SVG + "text"))
    for words in ("time since the client's first send (ms)", "message number (0: the handshake)",
                  "DATA (or SYN) sent", "dropped by the client's emulator", "message acknowledged",
                  "message given up", "ACK taken in: the answer awaited"):
        test.assertIn(words, texts)
    test.assertGreaterEqual(len([e for e in root.iter(SVG + "text") if e.get("class") == "x-tick"]), 3)
    test.assertGreaterEqual(len([e for e in root.iter(SVG + "text") if e.get("class") == "y-tick"]), 2)
    png = svg + ".png"
    subprocess.run(["rsvg-convert", "-o", png, svg], check=True, timeout=60)
    test.assertEqual(st.read(png)[:8], b"\x89PNG\r\n\x1a\n")
    test.assertEqual(tuple(int.from_bytes(st.read(png)[16 + 4 * i:20 + 4 * i], "big") for i in range(2)),
                     (int(width), int(height)))


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


class ReorderingChannelTests(st.TempFiles, unittest.TestCase):
    """A real run kept in data/jitter-reorders (traces, settings lines,
    event logs): 16 messages at level 2, loss 0, timeout 1000 µs, the
    client's channel with a jitter of up to 3000 µs. A late copy of message
    14's DATA met the server when it waited for that bit again: it printed
    message 14 twice, and took message 16 for a repeat."""

    RUN = os.path.join(DATA, "jitter-reorders")

    def test_the_one_bit_sequence_number_fooled_is_put_down_to_the_channel(self):
        paths = [os.path.join(self.RUN, "client.log"), os.path.join(self.RUN, "server.log")]
        ladder, plot = os.path.join(self.tmp.name, "ladder.svg"), os.path.join(self.tmp.name, "time.svg")
        status, out, err = st.summarize("--ladder", ladder, "--time-plot", plot, *paths)
        self.assertEqual((status, err), (1, ""), out)
        self.assertIn("          message 14 was delivered 2 times\n", out)
        self.assertIn("  note    the channel reorders or repeats datagrams, and a one-bit sequence number cannot tell "
                      "a late copy from a new message: the client's channel (jitter up to 3000 µs: it reorders) can "
                      "bring the server a late copy of a DATA when it waits for that bit again: it takes the copy for "
                      "a new message and delivers it again, and the next message with that bit it takes for a repeat, "
                      "which goes missing. This is the protocol's behaviour on such a channel\n", out)
        # The programs' own logs, read beside the traces.
        self.assertRegex(time_section(out)["round trip"], r"^min \d+ µs, median \d+ µs, max \d+ µs \(8 samples; 8 "
                                                          r"answers left out")
        check_time_plot(self, plot, {"sent": 25, "acked": 16, "given-up": 0, "dropped": 0})
        self.assertIn("time runs downward to scale", st.read(ladder).decode())

        # The same failure on a channel that neither reorders nor repeats
        # stays unexplained.
        settings = [self.write(f"{side}.txt", st.read(os.path.join(self.RUN, f"{side}.settings")).decode()
                               .replace("jitter=3000", "jitter=0")) for side in ("client", "server")]
        status, out, err = st.summarize("--settings", settings[0], "--settings", settings[1], *paths)
        self.assertEqual((status, err), (1, ""), out)
        self.assertNotIn("one-bit sequence number", out)


    def test_rows_tell_each_datagram_in_the_order_it_went_on_the_wire(self):
        # The client's log puts message 14's second DATA on the wire after
        # message 15's: the server took it as new when it waited for bit 1
        # again, printed "message 14" a second time, and met message 16 with
        # the repeat row; its ACK, of the late copy, was taken for message 16's.
        paths = [os.path.join(self.RUN, "client.log"), os.path.join(self.RUN, "server.log")]
        svg = os.path.join(self.tmp.name, "ladder.svg")
        status, table, err = st.summarize("--csv", "--ladder", svg, "--messages", "10-16", *paths)
        self.assertEqual(status, 1, err)
        rows = {int(r["message"]): r for r in st.rows_of(table)}
        for n, text, outcome, words in (
                (13, "message 13", "delivered", "acknowledged, delivered"),
                (14, "message 14", "delivered", "acknowledged, delivered twice: the server took a late copy of it "
                                                "for the next message with its sequence bit, and message 16 for a "
                                                "repeat"),
                (15, "message 15", "delivered", "acknowledged, delivered"),
                (16, "", "acked-missing", "acknowledged by the late ACK of message 14, but missing: the server had "
                                          "taken a late copy of message 14 as new in its place, and took it for a "
                                          "repeat")):
            with self.subTest(message=n):
                self.assertEqual((rows[n]["text"], rows[n]["outcome"], rows[n]["description"]), (text, outcome, words))
        self.assertEqual(outcome_test.disagreements(svg, list(rows.values())), [])

        # Without the event logs the traces cannot tell the order: no row
        # takes another message's text or a story the traces do not hold.
        for name in ("client.log", "server.log", "client.settings", "server.settings"):
            shutil.copy(os.path.join(self.RUN, name), self.tmp.name)
        alone = [os.path.join(self.tmp.name, f"{side}.log") for side in ("client", "server")]
        status, out, err = st.summarize(*alone)
        self.assertIn("  note    the client's channel reorders (jitter up to 3000 µs), and without its event log "
                      "(--events) the traces cannot tell which datagram the other side took in when", out)
        status, table, err = st.summarize("--csv", *alone)
        self.assertEqual([r["message"] for r in st.rows_of(table) if r["text"] not in ("", "message " + r["message"])],
                         [])


@unittest.skipUnless(st.CLIENT and st.SERVER, "KELTCP_TRACE_CLIENT and KELTCP_TRACE_SERVER name the test programs")
class RealEventTests(st.TempFiles, unittest.TestCase):
    """The pair at level 2, loss 0, each with a 5 ms channel delay: a round
    trip of two delays and the loopback's own, about 10 ms."""

    def run_pair(self, messages, client_options, server_options, settled=None):
        """Runs the pair into a run folder (client.log, client.settings,
        client.ndjson, and the server's); returns the folder. `settled`
        (default: the server printed every message) tells when the server
        has taken in all it will."""
        folder = self.tmp.name
        lines = self.write("sent", "".join(f"message {i}\n" for i in range(1, messages + 1)))
        procs = []

        def start(program, name, options, stdin):
            with open(os.path.join(folder, f"{name}.log"), "wb") as out, \
                    open(os.path.join(folder, f"{name}.settings"), "wb") as err:
                p = subprocess.Popen([program, *options, "--events", os.path.join(folder, f"{name}.ndjson")],
                                     stdin=stdin, stdout=out, stderr=err)
            procs.append(p)
            self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait(10)))
            return p

        server = start(st.SERVER, "server", ["--level", "2", "--loss", "0", *server_options], subprocess.DEVNULL)
        server_log = os.path.join(folder, "server.log")
        self.assertTrue(st.wait_until(lambda: b"kel_tcp_accept" in st.read(server_log) or server.poll() is not None,
                                      10))
        self.assertIsNone(server.poll(), st.read(os.path.join(folder, "server.settings")))
        with open(lines, "rb") as f:
            client = start(st.CLIENT, "client", ["--level", "2", "--loss", "0", *client_options], f)
        self.assertEqual(client.wait(120), 0)
        self.assertTrue(st.wait_until_quiet(server_log, settled or (
            lambda: st.read(server_log).count(b"Message Recu") == messages), 20))
        # The server's ACKs still on their delay line reach the socket
        # before it is stopped.
        self.assertTrue(st.wait_until(lambda: st.read(os.path.join(folder, "server.ndjson")).count(b'"ev":"wire"')
                                      >= messages, 10))
        server.send_signal(signal.SIGTERM)
        server.wait(10)
        return folder

    def test_a_channel_that_reorders_or_repeats_is_told_datagram_by_datagram(self):
        # Level 2 fooled by late copies: each row's words must be those of
        # its own datagrams, in the order they went on the wire. The texts
        # given with --input let the summary check each message the server
        # printed against the one it lined up.
        cases = (  # (label, client's options, server's options)
            ("jitter", ["--jitter", "3000", "--timeout", "1000"], []),
            ("duplicate", ["--delay", "200", "--jitter", "400", "--duplicate", "30", "--timeout", "600"],
             ["--delay", "200", "--jitter", "400", "--duplicate", "30"]))
        for label, client_options, server_options in cases:
            for seed in (1, 2, 3):
                with self.subTest(channel=label, seed=seed):
                    def settled():
                        # Every copy the client put on the wire was taken in.
                        c, s = (st.read(os.path.join(self.tmp.name, f"{side}.ndjson")) for side in ("client",
                                                                                                    "server"))
                        return s.count(b'"ev":"recv"') >= c.count(b'"ev":"wire"')

                    folder = self.run_pair(30, [*client_options, "--debug", "0", "--seed", str(seed)],
                                           [*server_options, "--debug", "0", "--seed", str(seed + 100)], settled)
                    paths = [os.path.join(folder, "client.log"), os.path.join(folder, "server.log")]
                    given = ["--input", os.path.join(folder, "sent")]
                    status, out, err = st.summarize(*given, *paths)
                    self.assertIn(status, (0, 1), err)
                    self.assertNotIn("do not line up", out)
                    if "could each have been one of two messages'" not in out:
                        self.assertNotIn("the server printed another text than the client sent", out)
                    svg = os.path.join(folder, "ladder.svg")
                    status, table, err = st.summarize("--csv", "--ladder", svg, "--messages", "1-30", *given, *paths)
                    rows = st.rows_of(table)
                    self.assertEqual(outcome_test.disagreements(svg, rows), [])
                    by_number = {int(r["message"]): r for r in rows}
                    for r in rows:
                        n = int(r["message"])
                        # A late ACK or a late copy is an earlier message's,
                        # and a late copy taken as new is told on both rows.
                        for k in re.findall(r"late (?:ACK|copy) of message (\d+)", r["description"]):
                            self.assertLess(int(k), n, r)
                        for k in re.findall(r"a late copy of message (\d+) as new", r["description"]):
                            self.assertRegex(by_number[int(k)]["description"], rf"delivered (twice|\d+ times).*\b{n}\b")

    def test_a_delayed_channel_gives_its_round_trip_and_a_ladder_to_scale(self):
        folder = self.run_pair(10, ["--delay", "5000", "--timeout", "30000"], ["--delay", "5000"])
        paths = [os.path.join(folder, "client.log"), os.path.join(folder, "server.log")]
        ladder, plot = os.path.join(folder, "ladder.svg"), os.path.join(folder, "time.svg")
        status, out, err = st.summarize("--ladder", ladder, "--time-plot", plot, *paths)
        self.assertEqual((status, err), (0, ""), out)
        times = time_section(out)
        # Every message is sent once, and no earlier send can answer it.
        m = re.fullmatch(r"min (\d+) µs, median (\d+) µs, max (\d+) µs \(10 samples\)", times["round trip"])
        self.assertIsNotNone(m, times["round trip"])
        low, mid, high = (int(g) for g in m.groups())
        self.assertGreaterEqual(low, 10000)       # no datagram reaches its socket before its delay
        self.assertLess(mid, 15000, out)          # and the loopback adds far less than 5 ms
        # Each message waits its whole attempt of 30 ms.
        per = re.fullmatch(r"([\d.]+) ms \(10 messages\)", times["time per message"])
        self.assertIsNotNone(per, times["time per message"])
        self.assertGreaterEqual(float(per.group(1)), 30.0)
        self.assertEqual(times["in attempts that got no answer"].split(" in ")[1], "0 of 10 attempts, 0 % of the run")
        self.assertNotIn("warning", out)

        check_time_plot(self, plot, {"sent": 10, "answer": 10, "acked": 10, "dropped": 0, "given-up": 0, "other": 0})

        # The ladder: each DATA arrow, from the client's send to the
        # server's taking it in, slants by its 5 ms and the loopback's
        # share, and by a move of a row at most.
        root = ET.parse(ladder).getroot()
        scale = [g for g in root.iter(SVG + "g") if g.get("class") == "time-scale"][0]
        k = float(scale.get("data-px-per-us"))
        subtitle = " ".join(e.text or "" for e in root.iter(SVG + "text"))
        self.assertIn("time runs downward to scale", subtitle)
        data = [g.find(SVG + "line") for g in root.iter(SVG + "g")
                if g.get("class") == "datagram" and g.get("data-kind") == "DATA"]
        self.assertEqual(len(data), 10)
        for line in data:
            drop = float(line.get("y2")) - float(line.get("y1"))
            self.assertGreaterEqual(drop, 5000 * k - 0.5)
            self.assertLessEqual(drop, (high - 5000) * k + 2 * 16 + 0.5)

    def test_a_timeout_below_the_round_trip_is_named_with_the_measured_figure(self):
        folder = self.run_pair(6, ["--delay", "5000", "--timeout", "2000"], ["--delay", "5000"])
        paths = [os.path.join(folder, "client.log"), os.path.join(folder, "server.log")]
        status, out, err = st.summarize(*paths)
        self.assertEqual((status, err), (0, ""), out)
        # Each message is sent again every 2 ms until its ACK, 10 ms away,
        # comes: the measured figure is the unambiguous samples' or, when
        # there is none, the ACKs' traced back through the server's log. On
        # a loaded machine the ACKs of the repeats queue up at the client
        # and the figure grows; it is never below the two delays.
        m = re.search(r"  warning: disturbed run: .*; the run's timeout \(2000 µs\) is below its measured round trip "
                      r"\(median (\d+) µs, max \d+ µs, of \d+ (unambiguous samples?|ACKs traced back through the "
                      r"server's log to the send each answers)\): an answer cannot come within an attempt; give the "
                      r"client a --timeout above the round trip\n", out)
        self.assertIsNotNone(m, out)
        self.assertGreaterEqual(int(m.group(1)), 10000)
        self.assertNotIn("busy machine", out)
        # Without the event logs, the settings lines give the same cause.
        for side in ("client", "server"):
            os.rename(os.path.join(folder, f"{side}.ndjson"), os.path.join(folder, f"{side}.kept"))
        status, out, err = st.summarize(*paths)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("; the run's timeout (2000 µs) is below its round trip (the channel's delays (5000 µs and "
                      "5000 µs) and a loopback round trip of at least about 50 µs)", out)

    def test_a_duplicating_channel_is_named_as_the_cause(self):
        # The server's channel sends 30 % of its ACKs twice: each second
        # copy meets the next message, which waits for the other bit.
        folder = self.run_pair(40, ["--timeout", "5000", "--seed", "3"], ["--duplicate", "30", "--seed", "4"])
        paths = [os.path.join(folder, "client.log"), os.path.join(folder, "server.log")]
        status, out, err = st.summarize(*paths)
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"  warning: disturbed run: \d+ stale ACKs, .*; the channel duplicates \(0 % and 30 % of "
                              r"the datagrams\): each extra copy of a DATA or an ACK that passes brings an ACK that no "
                              r"attempt waits for\n")
        self.assertIn("  ok      level 2: every message is delivered once, in order\n", out)


if __name__ == "__main__":
    unittest.main()
