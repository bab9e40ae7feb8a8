"""Tests of the sweep (scripts/sweep.sh) and of its model (tools/keltcp_sweep.py).

ModelTests: the model's figures against a direct simulation of the drop
draws, which plays the protocol's rules message by message with both
sequence bits, the ten-slot history and the server's expected bit.
SmallSweepTests: a small real sweep (it starts the programs), whose CSV
rows must agree with the summaries of the traces it kept.
"""

import csv
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import keltcp_sweep  # noqa: E402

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


class ModelTests(unittest.TestCase):
    def test_drop_probability_follows_the_emulator_threshold(self):
        # A draw at or below the threshold drops: threshold + 1 of 2^31 values.
        for rate, threshold in [(0, 0), (10, 214748365), (50, 1073741824), (75, 1610612735), (100, 2147483647)]:
            with self.subTest(rate=rate):
                self.assertEqual(keltcp_sweep.drop_probability(rate), (threshold + 1) / 2 ** 31)

    def test_level_2_takes_one_over_the_square_of_the_passing_share(self):
        for rate in (0, 10, 30, 50):
            p = keltcp_sweep.drop_probability(rate)
            m = keltcp_sweep.model(2, rate, 200)
            self.assertAlmostEqual(m.attempts, 1 / (1 - p) ** 2, places=9)
            self.assertEqual(m.delivered, 1.0)

    def test_model_meets_a_direct_simulation_of_the_draws(self):
        # (level, loss %, messages, runs): the simulated means must lie
        # within four standard errors of the model.
        cases = [(2, 30, 30, 1500), (3, 10, 30, 3000), (3, 30, 200, 600), (3, 50, 30, 3000), (4, 50, 200, 600)]
        rng = random.Random(20261221)
        for level, rate, messages, runs in cases:
            with self.subTest(level=level, loss=rate, messages=messages):
                p = keltcp_sweep.drop_probability(rate)
                per_run = [simulate_run(level, p, messages, rng) for _ in range(runs)]
                attempts = [a / messages for a, _ in per_run]
                delivered = [d / messages for _, d in per_run]
                m = keltcp_sweep.model(level, rate, messages)
                for name, values, expected in (("attempts", attempts, m.attempts),
                                               ("delivered", delivered, m.delivered)):
                    se = statistics.stdev(values) / len(values) ** 0.5
                    self.assertLess(abs(statistics.mean(values) - expected), 4 * se + 1e-9,
                                    f"{name}: simulated {statistics.mean(values):.4f}, model {expected:.4f}")

    def test_first_eight_messages_are_never_given_up(self):
        # Below nine messages the history cannot hold eight acknowledgements
        # before a message: level 3 then behaves as level 2.
        for rate in (10, 50):
            m3, m2 = keltcp_sweep.model(3, rate, 8), keltcp_sweep.model(2, rate, 8)
            self.assertAlmostEqual(m3.attempts, m2.attempts, places=9)
            self.assertEqual(m3.accepted, 0.0)
            self.assertLess(keltcp_sweep.model(3, rate, 9).accepted, keltcp_sweep.model(3, rate, 30).accepted)


def totals(report):
    """The figures of a summary report's totals, by label."""
    found = {}
    for label in ("messages sent", "messages delivered", "wait attempts", "accepted losses", "stale or wrong ACKs"):
        m = re.search(rf"^  {re.escape(label)}\s+(\d+)(?:\s+(\d+) in the handshake)?", report, re.M)
        if m:
            found[label] = int(m.group(1)) - int(m.group(2) or 0)
    return found


class SmallSweepTests(unittest.TestCase):
    def test_rows_agree_with_the_summaries_of_their_runs(self):
        build = os.environ["KELTCP_BUILD_DIR"]
        with tempfile.TemporaryDirectory() as tmp:
            csv_path, svg_path, keep = (os.path.join(tmp, n) for n in ("rows.csv", "plot.svg", "runs"))
            done = subprocess.run(
                ["bash", os.path.join(ROOT, "scripts", "sweep.sh"), "--build", build, "--levels", "2,4",
                 "--losses", "0,30", "--messages", "30", "--seeds", "5", "--timeout", "5000", "--keep", keep,
                 "--csv", csv_path, "--svg", svg_path],
                capture_output=True, text=True, timeout=600, check=False)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(csv_path, encoding="utf-8", newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["level"], r["loss"]) for r in rows], [("2", "0"), ("2", "30"), ("4", "0"), ("4", "30")])
            for r in rows:
                with self.subTest(level=r["level"], loss=r["loss"]):
                    self.assertEqual(r["status"], "ok")
                    run = os.path.join(keep, f"L{r['level']}-loss{r['loss']}-seed5")
                    for side, seed in (("client", "5"), ("server", "1005")):
                        with open(os.path.join(run, f"{side}.settings"), encoding="utf-8") as f:
                            self.assertRegex(f.read(), f"^{side}: settings level={r['level']} loss={r['loss']} "
                                             f"timeout=5000 debug=0 seed={seed} version=\\S+ delay=0 jitter=0 burst=1 "
                                             f"duplicate=0 early_end=0( max_silence=none)?\n$")
                    report = subprocess.run(
                        [sys.executable, SUMMARY, "--input", os.path.join(run, "sent"),
                         os.path.join(run, "client.log"), os.path.join(run, "server.log")],
                        capture_output=True, text=True, check=False).stdout
                    t = totals(report)
                    self.assertEqual(int(r["sent"]), 30)
                    self.assertEqual(int(r["sent"]), t["messages sent"])
                    self.assertEqual(int(r["delivered"]), t["messages delivered"])
                    self.assertEqual(int(r["accepted_losses"]), t["accepted losses"])
                    self.assertEqual(int(r["attempts"]), t["wait attempts"])
                    self.assertEqual(int(r["stale_acks"]), t["stale or wrong ACKs"])
                    self.assertAlmostEqual(float(r["attempts_per_message"]), t["wait attempts"] / 30, places=3)
                    self.assertAlmostEqual(float(r["delivered_share"]), t["messages delivered"] / 30, places=3)
            # One line per level, and the plot draws the model beside the
            # points: a dashed curve and one point per grid point, per level.
            self.assertEqual(len(re.findall(r"^level [24]: attempts per message ", done.stdout, re.M)), 2,
                             done.stdout)
            with open(svg_path, encoding="utf-8") as f:
                svg = f.read()
            self.assertEqual(svg.count('stroke-dasharray="5,4"/>'), 2 * 2 + 1)  # two panels, two levels; legend
            self.assertEqual(svg.count("<circle cx"), 2 * 4 + 2)  # two panels, four points; legend


if __name__ == "__main__":
    unittest.main()
