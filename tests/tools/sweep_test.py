"""Tests of the sweep (scripts/sweep.sh) and of its modules in the summary
package (model, sweep, sweep_plot).

ModelTests: the model's figures against a direct simulation of the drop
draws, which plays the protocol's rules message by message with both
sequence bits, the ten-slot history and the server's expected bit.
CsvTests: the plot and the lines made from a CSV (no programs run).
SweepRunTests: small real sweeps (they start the programs), whose CSV rows
must agree with the summaries of the traces they kept; ArgumentTests: the
sweep's arguments, refused before any run.
"""

import csv
import json
import math
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
from keltcp_summary import model as models  # noqa: E402
from keltcp_summary import sweep  # noqa: E402
import svg_render  # noqa: E402

SUMMARY = os.environ.get("KELTCP_SUMMARY", os.path.join(ROOT, "tools", "keltcp-summary"))


def simulate_run(level, p, messages, rng):
    """One run of `messages` messages: (attempts, delivered) from the draws."""
    client_bit, server_bit = 0, 0
    history, last = [0] * 10, 0
    attempts = delivered = 0
    for _ in range(messages):
        while True:
            attempts += 1
            data_arrives = rng.random() >= p
            ack_arrives = False
            if data_arrives:
                if client_bit == server_bit:  # new data: delivered
                    delivered += 1
                    server_bit ^= 1
                ack_arrives = rng.random() >= p  # every data PDU is acknowledged
            if ack_arrives:
                client_bit ^= 1
                if level >= 3:
                    last = (last + 1) % 10
                    history[last] = 1
                break
            if level >= 3 and sum(history) > 7:
                last = (last + 1) % 10
                history[last] = 0
                break
    return attempts, delivered



def single_send_answers(events):
    """For each message sent once and accepted, the time in µs from that
    send to the first ACK of its sequence bit the client took in."""
    out, sends, answer = [], [], None
    for e in events:
        if e["ev"] == "send" and e.get("kind") == "DATA":
            sends.append(e)
        elif e["ev"] == "recv" and e.get("kind") == "ACK" and answer is None and sends \
                and e["ack_num"] == sends[-1]["seq"]:
            answer = e["t_us"]
        elif e["ev"] in ("accepted", "given_up"):
            if e["ev"] == "accepted" and len(sends) == 1 and answer is not None:
                out.append(answer - sends[0]["t_us"])
            sends, answer = [], None
    return out

class ModelTests(unittest.TestCase):
    def test_drop_probability_follows_the_emulator_threshold(self):
        # A draw at or below the threshold drops: threshold + 1 of 2^31 values.
        for rate, threshold in [(0, 0), (10, 214748365), (50, 1073741824), (75, 1610612735), (100, 2147483647)]:
            with self.subTest(rate=rate):
                self.assertEqual(models.drop_probability(rate), (threshold + 1) / 2 ** 31)

    def test_level_2_takes_one_over_the_square_of_the_passing_share(self):
        for rate in (0, 10, 30, 50):
            p = models.drop_probability(rate)
            m = models.model(2, rate, 200)
            self.assertAlmostEqual(m.sends, 1 / (1 - p) ** 2, places=9)
            self.assertEqual(m.delivered, 1.0)

    def test_model_meets_a_direct_simulation_of_the_draws(self):
        # (level, loss %, messages, runs): the simulated means must lie
        # within four standard errors of the model.
        cases = [(2, 30, 30, 1500), (3, 10, 30, 3000), (3, 30, 200, 600), (3, 50, 30, 3000), (4, 50, 200, 600)]
        rng = random.Random(20261221)
        for level, rate, messages, runs in cases:
            with self.subTest(level=level, loss=rate, messages=messages):
                p = models.drop_probability(rate)
                per_run = [simulate_run(level, p, messages, rng) for _ in range(runs)]
                attempts = [a / messages for a, _ in per_run]
                delivered = [d / messages for _, d in per_run]
                m = models.model(level, rate, messages)
                for name, values, expected in (("attempts", attempts, m.sends),
                                               ("delivered", delivered, m.delivered)):
                    se = statistics.stdev(values) / len(values) ** 0.5
                    self.assertLess(abs(statistics.mean(values) - expected), 4 * se + 1e-9,
                                    f"{name}: simulated {statistics.mean(values):.4f}, model {expected:.4f}")

    def test_loss_100_has_values(self):
        # Nothing gets through: level 1 sends each message once and none
        # arrives; from level 2 on the first message is sent forever (the
        # history starts with no acknowledgement, so levels 3 and 4 give
        # nothing up either).
        for level, sends, complete in [(1, 1.0, True), (2, math.inf, False), (3, math.inf, False),
                                       (4, math.inf, False)]:
            with self.subTest(level=level):
                m = models.model(level, 100, 200)
                self.assertEqual((m.sends, m.delivered, m.accepted, m.complete()), (sends, 0.0, 0.0, complete))
                self.assertEqual(models.early_end_us(level, 100, 200, 1000, 50) == math.inf, not complete)

    def test_first_eight_messages_are_never_given_up(self):
        # Below nine messages the history cannot hold eight acknowledgements
        # before a message: level 3 then behaves as level 2.
        for rate in (10, 50):
            m3, m2 = models.model(3, rate, 8), models.model(2, rate, 8)
            self.assertAlmostEqual(m3.sends, m2.sends, places=9)
            self.assertEqual(m3.accepted, 0.0)
            self.assertLess(models.model(3, rate, 9).accepted, models.model(3, rate, 30).accepted)


SWEEP = os.path.join(ROOT, "scripts", "sweep.sh")
SVG_NS = "{http://www.w3.org/2000/svg}"
# The columns that depend on the machine's speed, not on the draws.
TIMING = ("duration_s", "us_per_message", "round_trip_us")


def run_sweep(*args, env=None, timeout=600):
    return subprocess.run(["bash", SWEEP, *args], capture_output=True, text=True, timeout=timeout, check=False,
                          env=dict(os.environ, **(env or {})))


def run_module(*args):
    return subprocess.run([sys.executable, "-m", "keltcp_summary.sweep", *args], capture_output=True, text=True,
                          timeout=120, check=False, env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tools")))


def read_csv(path):
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def totals(report):
    """The figures of a summary report's totals, by label."""
    found = {}
    for label in ("messages sent", "messages delivered", "wait attempts", "data retransmissions", "accepted losses",
                  "stale or wrong ACKs"):
        m = re.search(rf"^  {re.escape(label)}\s+(\d+)(?:\s+(\d+) in the handshake)?", report, re.M)
        if m:
            found[label] = int(m.group(1)) - int(m.group(2) or 0)
    return found


def row(level, loss, seed, status="ok", sends=None, delivered=None, messages=10, note=""):
    """A CSV row of a run of `messages` messages, as gather writes it."""
    r = dict(level=level, loss=loss, seed=seed, client_seed=seed, server_seed=seed + 1000, timeout=1000, delay=0,
             jitter=0, burst=1, early_end=0, debug=0, messages=messages, status=status, note=note)
    if sends is not None:
        r.update(sent=messages, delivered=round(delivered * messages), accepted_losses=0, attempts=0,
                 sends=round(sends * messages), sends_per_message=f"{sends:.4f}", delivered_share=f"{delivered:.4f}",
                 stale_acks=0, duration_s="0.100", us_per_message="10000.0")
    elif status == "unfinished":
        r.update(sent=0, delivered=0, accepted_losses=0, attempts=0, sends=0, stale_acks=0)
    return r


class CsvTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_failed_and_never_finishing_runs_are_told_apart_and_drawn(self):
        # Twenty seeds make a long title. A FAILED run at level 2, loss 10;
        # runs at loss 100, where level 2 completes no message.
        rows = []
        for seed in range(1, 21):
            rows += [row(1, 0, seed, sends=1, delivered=1), row(1, 100, seed, sends=1, delivered=0),
                     row(2, 0, seed, sends=1, delivered=1), row(2, 100, seed, status="unfinished",
                                                                note="the client was still sending after 3 s")]
            rows.append(row(2, 10, seed, sends=1.2, delivered=1) if seed != 7 else
                        row(2, 10, seed, status="FAILED", sends=9.0, delivered=0.9, note="message 4 missing"))
        sweep.write_csv(rows, self.path("rows.csv"))
        done = run_module("plot", self.path("rows.csv"), self.path("plot.svg"))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, "")
        lines = done.stdout.splitlines()
        # The FAILED run is named, and left out of the distance: with it
        # (sends 9 against 1.23) level 2 would lie far from the model.
        self.assertIn("FAILED: level 2 loss 10 % seed 7 timeout 1000: invariant failed: message 4 missing", lines)
        level2 = next(line for line in lines if line.startswith("level 2:"))
        self.assertRegex(level2, r"sends per message [0-9.]+ % from the model on average \(largest -[0-9.]+ % at "
                                 r"loss 10 %\)")
        self.assertLess(float(re.search(r"sends per message ([0-9.]+) %", level2).group(1)), 5.0)
        self.assertIn("20 run(s) at loss 100 % completed no message, as the model says", level2)
        self.assertIn("1 run(s) left out of the distance", level2)
        self.assertRegex(next(line for line in lines if line.startswith("level 1:")),
                         r"^level 1: sends per message 0\.0 % from the model on average")
        with open(self.path("plot.svg"), encoding="utf-8") as f:
            svg = f.read()
        root = ET.fromstring(svg)
        tips = [t.text for t in root.iter(SVG_NS + "title")]
        self.assertIn("FAILED: level 2, loss 10 %, seed 7: 9.000; message 4 missing", tips)
        # Off the scale: the model's infinite sends at loss 100, and the unfinished runs.
        self.assertEqual(sum(1 for t in tips if t == "model: infinite at 100"), 1)
        self.assertEqual(sum(1 for t in tips if t.startswith("level 2, loss 100 %, seed ") and "unfinished" in t), 20)
        # Levels 1 and 2 lie on one value at loss 0: distinct markers, apart.
        l1 = [t for t in tips if t.startswith("level 1, loss 0 %")]
        l2 = [t for t in tips if t.startswith("level 2, loss 0 %")]
        self.assertEqual((len(l1), len(l2)), (2, 2))
        if svg_render.RSVG:
            self.assertEqual(svg_render.drawn_outside(svg), [], "drawn outside the figure")

    def test_time_per_message_against_the_timeout_beside_the_model(self):
        # Level 2 over timeouts at a 5 ms delay: at loss 0 a message costs
        # one attempt, the timeout plus 300 µs of the attempt's own work; the
        # faithful model at loss 30 is E[attempts] x (timeout + 300 µs).
        rows, p = [], models.drop_probability(30)
        expected = {}
        for timeout in (2000, 5000, 10000, 15000, 20000):
            for loss in (0, 30):
                r = row(2, loss, 1, sends=1 / (1 - p) ** 2 if loss else 1, delivered=1)
                r.update(timeout=timeout, delay=5000, round_trip_us="10150.0",
                         us_per_message=f"{(timeout + 300) * (1.1 if loss else 1):.1f}")
                rows.append(r)
                expected[(timeout, loss)] = (timeout + 300) * (1 / (1 - p) ** 2 if loss else 1)
        import keltcp_summary.sweep_plot as sweep_plot
        for (timeout, loss), want in expected.items():
            got = sweep_plot.time_model([{k: str(v) for k, v in r.items()} for r in rows],
                                        {k: str(v) for k, v in row(2, loss, 1, sends=1, delivered=1).items()}
                                        | {"timeout": str(timeout), "delay": "5000"})
            self.assertAlmostEqual(got, want, delta=1e-6 * want)
        sweep.write_csv(rows, self.path("time.csv"))
        done = run_module("plot", self.path("time.csv"), self.path("time.svg"))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("time.svg"), encoding="utf-8") as f:
            svg = f.read()
        self.assertIn("µs per message against the timeout", svg)
        self.assertIn("timeout below the round trip (10150 µs, measured): no model", svg)
        if svg_render.RSVG:
            self.assertEqual(svg_render.drawn_outside(svg), [], "drawn outside the figure")

    def test_a_bad_csv_is_refused_in_one_line(self):
        good = self.path("good.csv")
        sweep.write_csv([row(2, 0, 1, sends=1, delivered=1)], good)
        with open(good, encoding="utf-8") as f:
            header, line = f.read().splitlines()
        cases = {
            "empty": ("", "no column"),
            "another CSV": ("message,size,attempts\n1,2,3\n", "not a sweep's CSV"),
            "a short row": (header + "\n2,0,1\n", "fields expected"),
            "a long row": (header + "\n" + line + ",extra\n", "fields expected"),
            "a word for a level": (header + "\n" + "x" + line[1:] + "\n", "level 'x' is not a whole number"),
            "a word for a figure": (header + "\n" + line.replace(",1.0000,", ",many,", 1) + "\n", "is not a number"),
            "an unknown status": (header + "\n" + line.replace(",ok,", ",fine,") + "\n", "status 'fine'"),
            "no rows": (header + "\n", "no rows"),
            "not text": (b"\xff\xfe\x00level", "not a CSV"),
        }
        for name, (content, words) in cases.items():
            with self.subTest(name):
                path = self.path("bad.csv")
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
                done = run_module("plot", path, self.path("bad.svg"))
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("sweep: "), done.stderr)
                self.assertIn(words, done.stderr)
                self.assertFalse(os.path.exists(self.path("bad.svg")))


class ArgumentTests(unittest.TestCase):
    """Refused before any run: exit 2, one line saying why, no run folder."""

    def test_bad_arguments_and_outputs(self):
        build = os.environ["KELTCP_BUILD_DIR"]
        with tempfile.TemporaryDirectory() as tmp:
            keep = os.path.join(tmp, "runs")
            base = {"--build": build, "--levels": "2", "--losses": "0", "--messages": "5", "--seeds": "1",
                    "--keep": keep, "--csv": os.path.join(tmp, "rows.csv"), "--svg": os.path.join(tmp, "plot.svg")}
            cases = [
                ({"--seeds": "99999999999999999999"}, "--seeds: 99999999999999999999 is outside 1 to 4294966295"),
                # The server runs with --seed N+1000, which would leave 1..4294967295.
                ({"--seeds": "4294966296"}, "--seeds: 4294966296 is outside 1 to 4294966295"),
                # Seed 0 draws what seed 1 draws: the programs refuse it.
                ({"--seeds": "0,1"}, "--seeds: 0 is outside 1 to 4294966295"),
                ({"--messages": "5,5"}, "--messages takes one number, not a list: '5,5'"),
                ({"--messages": "0"}, "--messages: 0 is outside 1 to 1000000"),
                ({"--levels": "2,,3"}, "--levels: '2,,3' has an empty item"),
                ({"--losses": "10,10"}, "--losses: 10 is given twice"),
                ({"--timeouts": "-5"}, "--timeouts: '-5' is not a whole number"),
                ({"--parallel": "0"}, "--parallel: 0 is outside 1 to 256"),
                ({"--csv": "/dev/full"}, "cannot write /dev/full: No space left on device"),
                ({"--svg": "/dev/full"}, "cannot write /dev/full: No space left on device"),
                ({"--svg": os.path.join(tmp, "no", "plot.svg")}, f"the folder {os.path.join(tmp, 'no')} does not exist"),
                ({"--csv": tmp}, "is a folder"),
            ]
            for change, words in cases:
                with self.subTest(change):
                    args = dict(base, **change)
                    done = run_sweep(*[x for kv in args.items() for x in kv], timeout=60)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(words, done.stderr)
                    self.assertEqual(done.stderr.splitlines()[0].startswith("sweep: "), True, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assertFalse(os.path.exists(keep) and os.listdir(keep), "no run before the check")

    def test_leading_zeros_and_the_highest_seed_are_taken(self):
        build = os.environ["KELTCP_BUILD_DIR"]
        with tempfile.TemporaryDirectory() as tmp:
            done = run_sweep("--build", build, "--levels", "02", "--losses", "010", "--messages", "08", "--seeds",
                             "01,4294966295", "--keep", tmp, "--print-jobs", timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            jobs = done.stdout.splitlines()
            self.assertEqual(len(jobs), 2)
            for job, seed in zip(jobs, ("1", "4294966295")):
                self.assertIn(f" level=2 loss=10 seed={seed} client_seed={seed} server_seed={int(seed) + 1000} ", job)
                self.assertIn(" messages=8 ", job)
                self.assertIn(" -- --level 2 --loss 10 --debug 0", job)
            self.assertEqual(os.listdir(tmp), [], "--print-jobs runs nothing")


class SweepRunTests(unittest.TestCase):
    def setUp(self):
        self.build = os.environ["KELTCP_BUILD_DIR"]
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, *names):
        return os.path.join(self.tmp.name, *names)

    def sweep(self, *args, **kw):
        return run_sweep("--build", self.build, "--csv", self.path("rows.csv"), "--svg", self.path("plot.svg"),
                         *args, **kw)

    def test_rows_agree_with_the_summaries_of_their_runs_and_a_failed_run_fails(self):
        keep = self.path("runs")
        done = self.sweep("--levels", "1,2,4", "--losses", "0,30", "--messages", "30", "--seeds", "5",
                          "--timeout", "5000", "--keep", keep)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(self.path("rows.csv"))
        self.assertEqual([(r["level"], r["loss"]) for r in rows],
                         [("1", "0"), ("1", "30"), ("2", "0"), ("2", "30"), ("4", "0"), ("4", "30")])
        for r in rows:
            with self.subTest(level=r["level"], loss=r["loss"]):
                self.assertEqual((r["status"], r["timeout"], r["messages"], r["sent"]), ("ok", "5000", "30", "30"))
                run = os.path.join(keep, f"L{r['level']}-loss{r['loss']}-seed5")
                for side, seed in (("client", "5"), ("server", "1005")):
                    with open(os.path.join(run, f"{side}.settings"), encoding="utf-8") as f:
                        self.assertRegex(f.read(), f"^{side}: settings level={r['level']} loss={r['loss']} "
                                         f"timeout=5000 debug=0 seed={seed} ")
                report = subprocess.run(
                    [sys.executable, SUMMARY, "--input", os.path.join(run, "sent"),
                     os.path.join(run, "client.log"), os.path.join(run, "server.log")],
                    capture_output=True, text=True, check=False).stdout
                t = totals(report)
                self.assertEqual(int(r["delivered"]), t["messages delivered"])
                self.assertEqual(int(r["accepted_losses"]), t["accepted losses"])
                self.assertEqual(int(r["attempts"]), t["wait attempts"])
                self.assertEqual(int(r["stale_acks"]), t["stale or wrong ACKs"])
                # Sends per message: the first send and every resend, at level 1 too.
                self.assertEqual(int(r["sends"]), 30 + t["data retransmissions"])
                self.assertAlmostEqual(float(r["sends_per_message"]), int(r["sends"]) / 30, places=3)
                self.assertAlmostEqual(float(r["delivered_share"]), t["messages delivered"] / 30, places=3)
                self.assertGreater(float(r["us_per_message"]), 0)
        # Level 1 sends each message once, as the model says.
        self.assertRegex(done.stdout, r"(?m)^level 1: sends per message 0\.0 % from the model on average")
        self.assertEqual(len(re.findall(r"(?m)^level [124]: sends per message ", done.stdout)), 3, done.stdout)

        # A run whose server lost a printed message: its summary fails an
        # invariant, and the sweep says so.
        bad = os.path.join(keep, "L2-loss0-seed5")
        with open(os.path.join(bad, "server.log"), encoding="utf-8") as f:
            server = f.read()
        with open(os.path.join(bad, "server.log"), "w", encoding="utf-8") as f:
            f.write(re.sub(r"\[VARLO\] Reception d'un message de taille : \d+\n"
                           r"\[VARLO\] Message Recu : sweep 00004 mesure du protocole\n", "", server, count=1))
        done = run_sweep("--gather", keep, "--csv", self.path("again.csv"), "--svg", self.path("again.svg"))
        self.assertEqual(done.returncode, 1, done.stderr)
        again = read_csv(self.path("again.csv"))
        self.assertEqual([r["status"] for r in again], ["ok", "ok", "FAILED", "ok", "ok", "ok"])
        self.assertRegex(done.stdout, r"(?m)^FAILED: level 2 loss 0 % seed 5 timeout 5000: invariant failed: ")
        with open(self.path("again.svg"), encoding="utf-8") as f:
            self.assertIn("FAILED: level 2, loss 0 %, seed 5", f.read())

    def test_loss_100_ends_with_a_plot(self):
        done = self.sweep("--levels", "1,2,4", "--losses", "0,100", "--messages", "10", "--timeout", "5000",
                          timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(self.path("rows.csv"))
        self.assertEqual([(r["level"], r["loss"], r["status"], r["sent"]) for r in rows],
                         [("1", "0", "ok", "10"), ("1", "100", "ok", "10"), ("2", "0", "ok", "10"),
                          ("2", "100", "unfinished", "0"), ("4", "0", "ok", "10"), ("4", "100", "unfinished", "0")])
        self.assertEqual(rows[1]["delivered"], "0")
        self.assertRegex(done.stdout, r"(?m)^level 2: .*1 run\(s\) at loss 100 % completed no message, as the model")
        with open(self.path("plot.svg"), encoding="utf-8") as f:
            svg = f.read()
        self.assertIn("model: infinite at 100", svg)
        self.assertIn("level 4, loss 100 %, seed 1: unfinished", svg)

    def test_timeouts_and_delays_give_time_per_message_from_the_event_logs(self):
        done = subprocess.run([os.path.join(self.build, "client"), "--help"], capture_output=True, text=True,
                              timeout=30, check=False)
        if "--delay" not in done.stdout + done.stderr:
            self.skipTest("the programs of this build have no --delay")
        keep = self.path("runs")
        done = self.sweep("--levels", "2", "--losses", "0", "--messages", "10", "--timeouts", "4000,20000",
                          "--delays", "0,3000", "--keep", keep, "--parallel", "4")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(self.path("rows.csv"))
        self.assertEqual([(r["timeout"], r["delay"]) for r in rows],
                         [("4000", "0"), ("4000", "3000"), ("20000", "0"), ("20000", "3000")])
        for r in rows:
            with self.subTest(timeout=r["timeout"], delay=r["delay"]):
                run = os.path.join(keep, f"L2-loss0-t{r['timeout']}-d{r['delay']}-seed1")
                with open(os.path.join(run, "client.ndjson"), encoding="utf-8") as f:
                    events = [json.loads(line) for line in f]
                first = next(e["t_us"] for e in events if e["ev"] == "send")
                end = [e["t_us"] for e in events if e["ev"] == "end"][-1]
                self.assertAlmostEqual(float(r["us_per_message"]), (end - first) / 10, delta=0.1)
                # A round trip is two delays and the pair's own work, which a
                # busy machine stretches: so it is held against the run's own
                # log. A median of unambiguous samples lies among the times
                # from a message's only send to the first ACK of its bit.
                rt = float(r["round_trip_us"])
                self.assertGreaterEqual(rt, 2 * int(r["delay"]))
                once = single_send_answers(events)
                self.assertTrue(once, "no message of the run was sent once and answered")
                self.assertGreaterEqual(rt, min(once))
                self.assertLessEqual(rt, max(once))
        # Faithful attempts: a message costs at least its whole attempt.
        self.assertGreater(float(rows[2]["us_per_message"]), 20000)
        with open(self.path("plot.svg"), encoding="utf-8") as f:
            svg = f.read()
        for words in ("µs per message against the timeout", "µs per message against the delay"):
            self.assertIn(words, svg)
        # At 3 ms each way the 4 ms attempt is below the round trip: left out of the distance.
        self.assertIn("1 run(s) with the timeout below the round trip left out of it", done.stdout)

    def test_parallel_and_serial_give_the_same_rows_and_a_printed_job_runs_alone(self):
        # A long attempt, so that a busy machine does not make a late answer
        # of one run (a stale ACK) that the other run has not.
        grid = ["--levels", "2,4", "--losses", "0", "--messages", "20", "--seeds", "1,2,3", "--timeout", "20000"]
        done = self.sweep(*grid)
        self.assertEqual(done.returncode, 0, done.stderr)
        serial = read_csv(self.path("rows.csv"))
        done = self.sweep(*grid, "--parallel", "4")
        self.assertEqual(done.returncode, 0, done.stderr)
        parallel = read_csv(self.path("rows.csv"))

        def plain(rows):
            return [{k: v for k, v in r.items() if k not in TIMING} for r in rows]

        self.assertEqual(plain(parallel), plain(serial))
        self.assertEqual([(r["level"], r["seed"]) for r in serial],
                         [("2", "1"), ("2", "2"), ("2", "3"), ("4", "1"), ("4", "2"), ("4", "3")])

        keep = self.path("jobs")
        done = run_sweep("--build", self.build, *grid, "--keep", keep, "--print-jobs")
        self.assertEqual(done.returncode, 0, done.stderr)
        jobs = done.stdout.splitlines()
        self.assertEqual(len(jobs), 6)
        ran = subprocess.run(["bash", "-c", jobs[4]], capture_output=True, text=True, timeout=120, check=False,
                             cwd="/")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        done = run_sweep("--gather", keep, "--csv", self.path("one.csv"), "--svg", self.path("one.svg"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(plain(read_csv(self.path("one.csv"))), plain(serial)[4:5])


if __name__ == "__main__":
    unittest.main()
