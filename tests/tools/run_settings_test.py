#!/usr/bin/env python3
"""Tests of what tools/keltcp-summary says of how a run was made and of how
it went: the programs' settings lines, the warning on a disturbed run, and
--partial for a client's trace cut short.

SettingsTests, DisturbedTests and PartialTests feed it hand-cut traces;
RealRunTests run the programs (the client against the server, or against a
scripted peer that answers late on purpose)."""

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary_test as st  # noqa: E402  (the helpers of the summary's tests)

CLIENT_SETTINGS = "client: settings level=3 loss=10 timeout=1000 debug=0 seed=7 version=1.0\n"
SERVER_SETTINGS = "server: settings level=3 loss=10 timeout=1000 debug=0 seed=8 version=1.0\n"


def level3_run(n=10):
    ms = st.texts(n)
    return (st.client_trace([(m, "a") for m in ms], level=3),
            st.server_trace([("new", m) for m in ms], level=3))


class SettingsTests(st.TempFiles, unittest.TestCase):
    def test_lines_beside_the_traces_are_in_the_header_and_the_plot_title(self):
        client, server = level3_run()
        c, s = self.write("client.log", client), self.write("server.log", server)
        self.write("client.settings", CLIENT_SETTINGS)
        self.write("server.settings", SERVER_SETTINGS)
        svg = os.path.join(self.tmp.name, "run.svg")
        status, out, err = st.summarize("--svg", svg, c, s)
        self.assertEqual((status, err), (0, ""), out)
        header = out.split("\n\n", 1)[0]
        self.assertIn("  settings       " + CLIENT_SETTINGS, header + "\n")
        self.assertIn("  settings       " + SERVER_SETTINGS, header + "\n")
        self.assertIn("  ok      the client and the server ran at one level (the client at level 3, the server "
                      "at level 3, by their settings lines)\n", out)
        # The title's block: the lines above the plot, the settings on one of their own.
        title = st.read(svg).decode("utf-8").split("<g", 1)[0]
        self.assertIn("client: level 3, loss 10 %, timeout 1000 µs, seed 7 · server: level 3, loss 10 %, "
                      "timeout 1000 µs, seed 8", title)

    def test_where_the_lines_come_from(self):
        client, server = level3_run()
        disagreeing = SERVER_SETTINGS.replace("level=3", "level=2")
        cases = [
            # (files written, options, expected status, lines expected in the output)
            ("given with --settings", {"a.txt": CLIENT_SETTINGS, "b.txt": SERVER_SETTINGS},
             ["--settings", "b.txt", "--settings", "a.txt"], 0, [CLIENT_SETTINGS, SERVER_SETTINGS]),
            ("inside the traces, standard error into the same file", {}, ["inside"], 0,
             [CLIENT_SETTINGS, SERVER_SETTINGS]),
            ("only the client's", {"client.settings": CLIENT_SETTINGS}, [], 0, [CLIENT_SETTINGS]),
            ("levels that disagree", {"client.settings": CLIENT_SETTINGS, "server.settings": disagreeing}, [], 1,
             ["  FAILED  the client and the server ran at one level (the client at level 3, the server at "
              "level 2, by their settings lines)\n"]),
            ("a client below the server's level",
             {"client.settings": CLIENT_SETTINGS.replace("level=3", "level=2"), "server.settings": SERVER_SETTINGS},
             [], 1, ["  FAILED  the client and the server ran at one level (the client at level 2, the server at "
                     "level 3, by their settings lines)\n"]),
        ]
        for i, (label, files, options, expected, lines) in enumerate(cases):
            with self.subTest(label):
                os.mkdir(os.path.join(self.tmp.name, str(i)))
                for name, text in files.items():
                    self.write(os.path.join(str(i), name), text)
                inside = options == ["inside"]
                c = self.write(os.path.join(str(i), "client.log"), (CLIENT_SETTINGS if inside else "") + client)
                s = self.write(os.path.join(str(i), "server.log"), (SERVER_SETTINGS if inside else "") + server)
                args = [os.path.join(self.tmp.name, str(i), o) if o.endswith(".txt") else o
                        for o in options if o != "inside"]
                status, out, err = st.summarize(*args, c, s)
                self.assertEqual(status, expected, out + err)
                for line in lines:
                    self.assertIn(line, out)
                if len(lines) == 1 and expected == 0:
                    self.assertNotIn("server: settings", out)

    def test_a_settings_file_without_its_line_is_bad_input(self):
        client, _ = level3_run()
        c = self.write("client.log", client)
        bad = self.write("x.settings", "level=3\n")
        status, out, err = st.summarize("--settings", bad, c)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, f"keltcp-summary: {bad}: no settings line (\"client: settings level=...\" or "
                              "\"server: settings ...\")\n")


class DisturbedTests(st.TempFiles, unittest.TestCase):
    def test_stale_acks_beyond_a_small_share_of_attempts_warn(self):
        # (scripts of the messages, whether the totals warn): one attempt
        # each and one more per stale ACK ("w"). 3 of 60 is exactly 5 %,
        # which does not warn; 3 of 59 does.
        cases = [(["a"] * 20, False), (["wa"] * 1 + ["a"] * 19, False), (["wa"] * 2 + ["a"] * 18, False),
                 (["wwwa"] + ["a"] * 19, True), (["wa"] * 20, True),
                 (["wa"] * 3 + ["a"] * 54, False), (["wa"] * 3 + ["a"] * 53, True)]
        for scripts, warns in cases:
            with self.subTest(scripts=scripts[:2], messages=len(scripts)):
                ms = st.texts(len(scripts))
                c = self.write("c.log", st.client_trace(list(zip(ms, scripts)), level=2))
                status, out, err = st.summarize(c)
                self.assertEqual(status, 0, out + err)
                attempts = sum(len(s) for s in scripts)
                stale = sum(s.count("w") for s in scripts)
                warning = (f"  warning: disturbed run: {stale} stale ACKs, {stale / attempts * 100:.0f} % of the "
                           f"{attempts} wait attempts (more than 5 %): answers came after their attempt had "
                           "ended, so the attempts exceed what the drops explain; on a busy machine, give both "
                           "programs a longer --timeout (docs/limits.md: \"What a busy machine does to a run\")\n")
                self.assertEqual(warning in out, warns, out)
                self.assertEqual("warning:" in out, warns, out)
                _, _, csv_err = st.summarize("--csv", c)
                self.assertEqual("keltcp-summary: warning: disturbed run" in csv_err, warns)

    def test_the_warning_names_the_cause_the_settings_point_to(self):
        # 4 stale ACKs in 24 attempts, with each side's settings line.
        ms = st.texts(20)
        client = st.client_trace([(m, "wa" if i < 4 else "a") for i, m in enumerate(ms)], level=2)
        line = "{0}: settings level=2 loss=0 timeout={1} debug=1 seed=7{2} version=1.0\n"
        busy = ("on a busy machine, give both programs a longer --timeout (docs/limits.md: \"What a busy machine "
                "does to a run\")")
        advice = "give the client a --timeout above the round trip"
        cases = [
            # (label, client's timeout and channel, server's channel, the warning's last clause)
            ("no settings line", None, None, busy),
            ("timeout below a loopback round trip", ("40", ""), "",
             "the run's timeout (40 µs) is below its round trip (a loopback round trip takes at least about 50 µs): "
             f"an answer cannot come within an attempt; {advice}"),
            ("timeout above it", ("120", ""), "", busy),
            ("timeout below the channel's delays", ("1000", " delay=5000"), " delay=5000",
             "the run's timeout (1000 µs) is below its round trip (the channel's delays (5000 µs and 5000 µs) and a "
             f"loopback round trip of at least about 50 µs): an answer cannot come within an attempt; {advice}"),
            ("jitter beyond the timeout", ("1000", " delay=300 jitter=2000"), "",
             "the channel's jitter (up to 2000 µs and 0 µs) makes the round trip reach 2350 µs, above the run's "
             f"timeout (1000 µs): the answers that come late are stale; {advice}"),
            ("a duplicating channel", ("1000", ""), " duplicate=10",
             "the channel duplicates (0 % and 10 % of the datagrams): each extra copy of a DATA or an ACK that "
             "passes brings an ACK that no attempt waits for"),
            ("nothing in the run", ("1000", " delay=0 jitter=0 duplicate=0"), " delay=0", busy),
        ]
        for i, (label, mine, theirs, clause) in enumerate(cases):
            with self.subTest(label):
                os.mkdir(os.path.join(self.tmp.name, str(i)))
                c = self.write(os.path.join(str(i), "client.log"), client)
                options = []
                if mine is not None:
                    self.write(os.path.join(str(i), "client.settings"), line.format("client", mine[0], mine[1]))
                    options = ["--settings", self.write(os.path.join(str(i), "s.txt"), line.format(
                        "server", mine[0], theirs).replace("seed=7", "seed=8"))]
                status, out, err = st.summarize(*options, c)
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn("  warning: disturbed run: 4 stale ACKs, 17 % of the 24 wait attempts (more than 5 %): "
                              "answers came after their attempt had ended, so the attempts exceed what the drops "
                              f"explain; {clause}\n", out)


class PartialTests(st.TempFiles, unittest.TestCase):
    def test_a_trace_cut_short_is_summarised_up_to_where_it_stops(self):
        ms = st.texts(6)
        whole = st.client_trace([(m, "a") for m in ms], level=2)
        # Cut inside message 6, after its first silent attempt, then in the
        # middle of a line; its two copies reached the server, which printed
        # it before the client was stopped.
        cut_at = -1
        for _ in range(6):
            cut_at = whole.index("Packet envoye\n", cut_at + 1)
        cut = whole[:cut_at] + "Packet envoye\n" + st.ATTEMPT + "Pas de pdu recu, envoi d'un doublon\n" + "avant cr"
        server = st.server_trace([("new", m) for m in ms] + [("dup",)], level=2)
        c, s = self.write("c.log", cut), self.write("s.log", server)

        status, out, err = st.summarize(c, s)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("cut off in the middle of a line", err)
        self.assertIn("--partial", err)

        status, out, err = st.summarize("--partial", c, s)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("  stopped        the client's trace stops in the middle of message 6, after 2 "
                      "transmission(s) of it and 1 wait attempt(s), which are left out (--partial)\n", out)
        totals = st.totals_of(out)
        self.assertEqual((totals["messages sent"], totals["messages delivered"], totals["wait attempts"]), (5, 5, 5))
        self.assertIn("  note    the server took in message 6, at which the client's trace stops; it is left out\n",
                      out)
        self.assertNotIn("FAILED", out)

    def test_a_server_trace_cut_inside_a_message_line(self):
        # The server stopped while it printed message 3: its line ends in
        # "[VARLO] Message Recu : lin", with no line break.
        ms = st.texts(3)
        client = st.client_trace([(m, "a") for m in ms], level=2)
        server = st.server_trace([("new", m) for m in ms], level=2)
        cut = server[:server.rindex("[VARLO] Message Recu : ") + len("[VARLO] Message Recu : lin")]
        c, s = self.write("c.log", client), self.write("s.log", cut)
        self.assertEqual(st.summarize(c, s)[0], 2)
        status, out, err = st.summarize("--partial", c, s)
        self.assertEqual((status, err), (1, ""), out)
        self.assertIn("  stopped        the server's trace stops in the middle of the line of message 3, which is "
                      "left out (--partial)\n", out)
        self.assertEqual(st.totals_of(out)["messages delivered"], 2)
        self.assertIn("1 message(s) reached the server's buffer but its trace ends before it printed them", out)
        self.assertNotIn("«lin»", out)
        self.assertNotIn(" lin ", out)

    def test_a_trace_cut_in_the_handshake(self):
        c = self.write("c.log", st.CLIENT_START + st.RULE + st.ATTEMPT +
                       "SYN ACK pas encore recu, envoi d'un doublon du syn\n")
        status, out, err = st.summarize("--partial", c)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("the client's trace stops during the handshake: no message was sent (--partial)", out)
        self.assertEqual(st.summarize(c)[0], 2)


class LatePeer:
    """A server that answers every data PDU of a level-2 client with its ACK,
    `delay` seconds late, from the server's UDP port; it speaks the
    datagram's bytes itself (15 header bytes in host byte order)."""

    HEADER = struct.Struct("=HHIIBBB")

    def __init__(self, delay):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 13487))
        self.sock.settimeout(0.005)
        self.delay = delay
        self.due = []  # (time, bytes)

    def serve_until(self, done, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not done():
            try:
                data = self.sock.recv(2048)
                sport, dport, seq, _, syn, ack, _ = self.HEADER.unpack(data[:15])
                if not syn and not ack:
                    answer = self.HEADER.pack(dport, sport, 0xFFFFFFFF, seq, 0, 1, 0)
                    self.due.append((time.monotonic() + self.delay, answer))
            except (socket.timeout, struct.error):
                pass
            now = time.monotonic()
            for t, answer in [d for d in self.due if d[0] <= now]:
                self.sock.sendto(answer, ("127.0.0.1", 13488))
            self.due = [d for d in self.due if d[0] > now]

    def close(self):
        self.sock.close()


class RealRunTests(st.TempFiles, unittest.TestCase):
    def start(self, program, options, stdin, name):
        out = open(os.path.join(self.tmp.name, f"{name}.log"), "wb")
        err = open(os.path.join(self.tmp.name, f"{name}.settings"), "wb")
        p = subprocess.Popen([program] + options, stdin=stdin, stdout=out, stderr=err)
        out.close()
        err.close()
        self.addCleanup(self.end, p)
        return p

    @staticmethod
    def end(p):
        if p.poll() is None:
            p.kill()
        p.wait(10)

    def test_a_pair_run_with_options_is_named_in_the_header(self):
        # Both programs from the build, without a rebuild, at level 2 and
        # 10 %, each with a seed of its own.
        lines = self.write("lines", "".join(f"message {i}\n" for i in range(20)))
        server = self.start(st.SERVER, ["--level", "2", "--loss", "10", "--seed", "8", "--timeout", "5000"],
                            subprocess.DEVNULL, "server")
        server_log = os.path.join(self.tmp.name, "server.log")
        self.assertTrue(st.wait_until(lambda: b"kel_tcp_accept" in st.read(server_log), 10))
        with open(lines, "rb") as f:
            client = self.start(st.CLIENT, ["--level", "2", "--loss", "10", "--seed", "7", "--timeout", "5000"],
                                f, "client")
        self.assertEqual(client.wait(120), 0)
        self.assertTrue(st.wait_until_quiet(server_log, lambda: st.read(server_log).count(b"Message Recu") == 20,
                                            20))
        server.send_signal(signal.SIGTERM)
        server.wait(10)
        status, out, err = st.summarize(os.path.join(self.tmp.name, "client.log"), server_log)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("  settings       client: settings level=2 loss=10 timeout=5000 debug=1 seed=7 version=1.0"
                      " delay=0 jitter=0 burst=1 duplicate=0 early_end=0 max_silence=none\n", out)
        self.assertIn("  settings       server: settings level=2 loss=10 timeout=5000 debug=1 seed=8 version=1.0"
                      " delay=0 jitter=0 burst=1 duplicate=0 early_end=0\n", out)
        self.assertIn("  ok      the client and the server ran at one level", out)

    def test_a_peer_that_answers_late_makes_a_disturbed_run(self):
        # Each ACK comes 50 ms after its data PDU, and the client waits 5 ms
        # per attempt: it sends again some nine times before the first ACK,
        # and the ACKs of those repeats meet the next message as stale ACKs.
        peer = LatePeer(0.050)
        self.addCleanup(peer.close)
        lines = self.write("lines", "".join(f"message {i}\n" for i in range(10)))
        with open(lines, "rb") as f:
            client = self.start(st.CLIENT, ["--level", "2", "--loss", "0", "--timeout", "5000", "--debug", "0"],
                                f, "client")
        peer.serve_until(lambda: client.poll() is not None, 60)
        self.assertEqual(client.wait(10), 0)
        status, out, err = st.summarize("--input", lines, os.path.join(self.tmp.name, "client.log"))
        self.assertEqual(status, 0, out + err)
        self.assertIn("  warning: disturbed run: ", out)
        stale = st.totals_of(out)["stale or wrong ACKs"]
        self.assertGreater(stale, 0.05 * st.totals_of(out)["wait attempts"], out)


if __name__ == "__main__":
    unittest.main()
