"""The programs' event logs (--events), on real runs of the built pair:
every line parses as one JSON object with its keys in the agreed order,
the time never goes back on a side, the counts agree with the traces,
the trace is byte for byte the one of a run without the log, and a delay
on both sides shows in the round trips and on the shared clock."""

import difflib
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

CLIENT = os.environ["KELTCP_CLIENT"]
SERVER = os.environ["KELTCP_SERVER"]

PDU_KEYS = ["kind", "seq", "ack_num", "size"]
KINDS = {"SYN", "SYN-ACK", "ACK", "DATA"}


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run_pair(folder, server_args, client_args, lines, printed=None):
    """Runs a server, then a client given `lines`; stops the server by its
    pid once it has printed what it got (`printed` messages: all of them
    unless told). Returns (client status, client trace, server trace)."""
    os.makedirs(folder, exist_ok=True)
    server_out = os.path.join(folder, "server.log")
    with open(server_out, "wb") as out, open(os.path.join(folder, "server.err"), "wb") as err:
        server = subprocess.Popen([SERVER, *server_args], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: b"[VARLO] Bind du socket KELTCP: OK" in read(server_out), 10):
            raise AssertionError("the server did not start: " + read(server_out).decode(errors="replace"))
        client = subprocess.run([CLIENT, *client_args], input="".join(lines).encode(), capture_output=True,
                                timeout=60, check=False)
        expected = len(lines) if printed is None else printed
        wait_for(lambda: read(server_out).count(b"[VARLO] Message Recu") >= expected, 5)
        # Then until its trace stops growing: its last lines, after the
        # last message, come from its two threads at their own pace.
        last = [read(server_out), time.monotonic()]

        def quiet():
            now = read(server_out)
            if now != last[0]:
                last[0], last[1] = now, time.monotonic()
            return time.monotonic() - last[1] >= 0.3
        wait_for(quiet, 5)
    finally:
        server.send_signal(signal.SIGKILL)
        server.wait(10)
    return client.returncode, client.stdout, read(server_out)


def events(path):
    """The events of a log, each checked for its shape."""
    found = []
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if not raw.endswith(b"\n"):
                raise AssertionError(f"{path}:{number}: a cut line: {raw!r}")
            event = json.loads(raw)  # raises on anything but one object
            keys = list(event)
            if keys[:3] != ["t_us", "side", "ev"]:
                raise AssertionError(f"{path}:{number}: keys {keys}")
            if event["ev"] in ("send", "drop", "dup", "wire", "recv"):
                if keys[3:7] != PDU_KEYS or event["kind"] not in KINDS:
                    raise AssertionError(f"{path}:{number}: PDU keys {keys}")
            found.append(event)
    return found


class EventLogTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def check_log(self, log, side):
        self.assertEqual(log[0]["ev"], "start")
        self.assertTrue(log[0]["settings"].startswith("settings level="), log[0])
        self.assertEqual({e["side"] for e in log}, {side})
        times = [e["t_us"] for e in log]
        self.assertEqual(times, sorted(times), f"the {side}'s time goes back")

    def test_level1_log_agrees_with_the_trace_which_is_the_same_without_it(self):
        lines = [f"ligne {i}\n" for i in range(30)]
        common = ["--level", "1", "--loss", "30", "--seed", "5"]
        # The server's record dumps are written in pieces, which its two
        # threads interleave as they run: its trace is compared without them.
        quiet = common + ["--debug", "0"]
        plain = run_pair(os.path.join(self.tmp.name, "plain"), quiet, common, lines)
        c_log = os.path.join(self.tmp.name, "c.ndjson")
        s_log = os.path.join(self.tmp.name, "s.ndjson")
        logged = run_pair(os.path.join(self.tmp.name, "logged"), quiet + ["--events", s_log],
                          common + ["--events", c_log], lines)
        self.assertEqual((plain[0], logged[0]), (0, 0))
        self.assertEqual(logged[1], plain[1], "the client's trace changed with --events")
        # The server's threads interleave their lines as they run: the
        # same lines, in whatever order.
        self.assertEqual(sorted(logged[2].split(b"\n")), sorted(plain[2].split(b"\n")),
                         "".join(difflib.unified_diff(plain[2].decode(errors="replace").splitlines(True),
                                                      logged[2].decode(errors="replace").splitlines(True))))

        client = events(c_log)
        server = events(s_log)
        self.check_log(client, "client")
        self.check_log(server, "server")
        self.assertEqual(client[-1]["ev"], "end")
        count = lambda log, ev: sum(1 for e in log if e["ev"] == ev)
        self.assertEqual(count(client, "send"), len(lines))
        self.assertEqual(count(client, "drop"), logged[1].count(b"[KELTCP-CORE] Perte du paquet\n"))
        self.assertGreater(count(client, "drop"), 0)
        self.assertEqual(count(client, "wire"), len(lines) - count(client, "drop"))
        self.assertEqual([e["size"] for e in client if e["ev"] == "send"], [len(l) + 1 for l in lines])
        data_in = [e for e in server if e["ev"] == "recv" and e["kind"] == "DATA"]
        self.assertEqual(len(data_in), count(client, "wire"))
        printed = [e for e in server if e["ev"] == "printed"]
        self.assertEqual([e["index"] for e in printed], list(range(1, logged[2].count(b"Message Recu") + 1)))
        self.assertEqual(len(printed), len(data_in))

    def test_level3_each_message_is_accepted_or_given_up_once(self):
        lines = [f"message {i}\n" for i in range(40)]
        c_log = os.path.join(self.tmp.name, "c.ndjson")
        common = ["--level", "3", "--loss", "40", "--debug", "0", "--timeout", "5000"]
        status, trace, server_trace = run_pair(os.path.join(self.tmp.name, "l3"), common + ["--seed", "2"],
                                               common + ["--seed", "9", "--events", c_log], lines, printed=0)
        self.assertEqual(status, 0)
        client = events(c_log)
        self.check_log(client, "client")
        outcomes = [e for e in client if e["ev"] in ("accepted", "given_up")]
        self.assertEqual([e["index"] for e in outcomes], list(range(1, len(lines) + 1)))
        self.assertEqual([e["size"] for e in outcomes], [len(l) + 1 for l in lines])
        given_up = sum(1 for e in outcomes if e["ev"] == "given_up")
        self.assertEqual(given_up, trace.count("===========Perte Acceptée============\n".encode()))
        self.assertGreater(given_up, 0, "no message given up at loss 40")

    def test_a_delay_on_both_sides_shows_in_every_round_trip(self):
        delay = 2000
        lines = [f"message {i}\n" for i in range(10)]
        s_log = os.path.join(self.tmp.name, "s.ndjson")
        for name, mode, attempt in (("faithful", [], 30000), ("early", ["--early-end"], 100000)):
            with self.subTest(mode=name):
                c_log = os.path.join(self.tmp.name, f"c-{name}.ndjson")
                common = ["--level", "2", "--loss", "0", "--delay", str(delay), "--debug", "0"]
                status, _, _ = run_pair(os.path.join(self.tmp.name, name), common + ["--events", s_log],
                                        common + ["--timeout", str(attempt), "--events", c_log] + mode, lines)
                self.assertEqual(status, 0)
                client = events(c_log)
                server = events(s_log)
                self.check_log(client, "client")
                self.assertIn(f"early_end={1 if mode else 0}", client[0]["settings"])
                self.assertEqual([e["index"] for e in client if e["ev"] == "accepted"], list(range(1, 11)))
                # Each DATA's first send, to the first ACK taken after it:
                # two crossings of the delay line at least.
                first_send = None
                trips = []
                for e in client:
                    if e["ev"] == "send" and e["kind"] == "DATA" and first_send is None:
                        first_send = e["t_us"]
                    elif e["ev"] == "recv" and e["kind"] == "ACK" and first_send is not None:
                        trips.append(e["t_us"] - first_send)
                        first_send = None
                self.assertEqual(len(trips), len(lines))
                self.assertGreaterEqual(min(trips), 2 * delay, trips)
                # One clock for both: the server takes each DATA in no
                # sooner than the delay after the client sent it.
                sent = [e["t_us"] for e in client if e["ev"] == "send" and e["kind"] == "DATA"]
                taken = [e["t_us"] for e in server if e["ev"] == "recv" and e["kind"] == "DATA"]
                self.assertEqual(len(taken), len(sent))
                for s, t in zip(sent, taken):
                    self.assertGreaterEqual(t - s, delay)
                # A faithful attempt lasts its whole timeout; an early one
                # ends with its answer, long before.
                starts = [e["t_us"] for e in client if e["ev"] == "attempt_start"]
                ends = [e for e in client if e["ev"] == "attempt_end"]
                self.assertEqual(len(starts), len(ends))
                for s, e in zip(starts, ends):
                    if mode and e["answered"]:
                        self.assertLess(e["t_us"] - s, attempt)
                    elif not mode:
                        self.assertGreaterEqual(e["t_us"] - s, attempt)


if __name__ == "__main__":
    unittest.main()
