#!/usr/bin/env python3
"""keltcp_sweep: the figures, the model and the plot of scripts/sweep.sh.

The sweep runs the client and the server over a grid of levels, loss rates
and seeds; for each run this module turns the run's traces into one CSV row
(through the summary tool's --csv rows and its totals), and at the end it
draws the rows beside the protocol's model and says per level how far the
points lie from it.

The model. Each datagram meets one draw of its sender's loss emulator and
is dropped with probability p, in both directions independently: a data
PDU and the ACK that answers it both get through with probability
q = (1 - p)^2, so one attempt succeeds with probability q.
  level 1  one attempt per message; a message arrives with probability 1 - p.
  level 2  attempts until one succeeds: 1/q attempts per message on average,
           every message delivered.
  level 3, 4  the eight-of-ten rule: a message whose first attempt fails is
           given up when at least eight of the ten latest messages were
           acknowledged (the history starts with ten zeros), and is sent
           until acknowledged otherwise. A given-up message whose data
           arrived (only its ACK was lost) puts the server one message
           ahead, and the next acknowledged message is then taken for a
           repeat: it goes missing in its place. The expected attempts,
           accepted losses and deliveries over the run's messages are
           computed exactly, by carrying the probability of every state
           (the ten latest outcomes, and whether the server is ahead) from
           one message to the next. The handshake of level 4 is left out.
The model knows nothing of time: a wait attempt that ends before an answer
that is on its way (a busy machine) is a loss to the sender, and is where
measurement and model part.

Commands:
  header                      the CSV header line
  row RUNDIR LEVEL LOSS SEED CLIENT_SEED SERVER_SEED TIMEOUT DEBUG DURATION STATUS
                              the CSV row of one run whose traces are in RUNDIR
                              (client.log, server.log, sent: the lines sent)
  plot CSV SVG                the plot of the rows, and one line per level on
                              standard output: how far the points lie from the model
  model LEVEL LOSS MESSAGES   the model's figures for one point
"""

import csv
import io
import math
import os
import re
import subprocess
import sys
import xml.sax.saxutils

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.environ.get("KELTCP_SUMMARY", os.path.join(HERE, "keltcp-summary"))

FIELDS = ["level", "loss", "seed", "client_seed", "server_seed", "timeout", "debug", "messages", "sent",
          "delivered", "accepted_losses", "attempts", "attempts_per_message", "delivered_share", "stale_acks",
          "duration_s", "status"]

# Outcomes of the summary's rows for a message that was acknowledged; every
# other outcome from level 2 on is a given-up message.
ACKNOWLEDGED = {"acked", "delivered", "acked-missing"}


# ---------------------------------------------------------------------------
# The model.

def drop_probability(rate):
    """The share of draws that the emulator's threshold drops at `rate` %.

    rand() gives 0 to 2147483647, and a draw at or below the threshold
    drops: (threshold + 1) of the 2^31 values."""
    percent = min(rate, 100)
    threshold = math.floor(float(percent) / 100.0 * 2147483647.0 + 0.5)
    return (threshold + 1) / 2147483648.0


class Model:
    def __init__(self, attempts, delivered, accepted):
        self.attempts = attempts    # attempts per message
        self.delivered = delivered  # share of the messages the server delivers
        self.accepted = accepted    # share of the messages given up


_POPCOUNT = [bin(w).count("1") for w in range(1024)]
_cache = {}


def model(level, rate, messages):
    """The expected figures of a run of `messages` messages at `rate` %."""
    key = (3 if level >= 3 else max(level, 1), rate, messages)
    if key not in _cache:
        _cache[key] = _model(key[0], drop_probability(rate), messages)
    return _cache[key]


def _model(level, p, messages):
    q = (1.0 - p) ** 2
    if level <= 1:
        return Model(1.0, 1.0 - p, 0.0)
    if level == 2:
        return Model(1.0 / q, 1.0, 0.0)
    if messages <= 0:
        return Model(0.0, 0.0, 0.0)
    # P(the data arrived | the attempt failed): only its ACK was lost.
    arrived = (1.0 - p) * p / (1.0 - q) if q < 1.0 else 0.0
    # state = window * 2 + ahead; the window's bits are the ten latest
    # outcomes (1 acknowledged), the newest lowest.
    prob = {0: 1.0}
    attempts = delivered = accepted = 0.0
    for _ in range(messages):
        nxt = {}
        for state, w in prob.items():
            window, ahead = state >> 1, state & 1
            acked = ((window << 1) | 1) & 1023
            if _POPCOUNT[window] < 8:
                # Sent until acknowledged.
                attempts += w / q
                if not ahead:
                    delivered += w
                s = acked << 1
                nxt[s] = nxt.get(s, 0.0) + w
                continue
            attempts += w
            # The first attempt succeeds.
            ws = w * q
            if not ahead:
                delivered += ws
            s = acked << 1
            nxt[s] = nxt.get(s, 0.0) + ws
            # It fails: the message is given up.
            wf = w - ws
            accepted += wf
            lost = (window << 1) & 1023
            if ahead:
                s = (lost << 1) | 1
                nxt[s] = nxt.get(s, 0.0) + wf
            else:
                delivered += wf * arrived
                s1 = (lost << 1) | 1
                nxt[s1] = nxt.get(s1, 0.0) + wf * arrived
                s0 = lost << 1
                nxt[s0] = nxt.get(s0, 0.0) + wf * (1.0 - arrived)
        prob = nxt
    return Model(attempts / messages, delivered / messages, accepted / messages)


# ---------------------------------------------------------------------------
# One run's row.

def summary(args):
    done = subprocess.run([sys.executable, SUMMARY] + args, capture_output=True, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def run_row(rundir, level, loss, seed, client_seed, server_seed, timeout, debug, duration, status):
    row = dict(level=level, loss=loss, seed=seed, client_seed=client_seed, server_seed=server_seed,
               timeout=timeout, debug=debug, duration_s=duration, status=status)
    # The timeout the run was made with, as its client's settings line says.
    settings = read_settings(os.path.join(rundir, "client.settings"))
    if "timeout" in settings:
        row["timeout"] = settings["timeout"]
    sent_file = os.path.join(rundir, "sent")
    with open(sent_file, "rb") as f:
        row["messages"] = sum(1 for _ in f)
    traces = [os.path.join(rundir, "client.log"), os.path.join(rundir, "server.log")]
    code, out, err = summary(["--csv", "--input", sent_file] + traces)
    if code >= 2:
        row["status"] = status if status != "ok" else "summary failed: " + err.strip().splitlines()[-1][:120]
        return row
    rows = list(csv.DictReader(io.StringIO(out)))
    code, report, _ = summary(["--input", sent_file] + traces)
    stale = re.search(r"^\s*stale or wrong ACKs\s+(\d+)", report, re.M)
    sent = len(rows)
    attempts = sum(int(r["attempts"]) for r in rows)
    delivered = sum(1 for r in rows if r["delivered"] == "yes")
    row.update(sent=sent, delivered=delivered, attempts=attempts,
               accepted_losses=0 if int(level) < 3 else sum(1 for r in rows if r["outcome"] not in ACKNOWLEDGED),
               attempts_per_message=f"{attempts / sent:.4f}" if sent else "",
               delivered_share=f"{delivered / sent:.4f}" if sent else "",
               stale_acks=stale.group(1) if stale else "")
    return row


def read_settings(path):
    """The fields of a settings line ("client: settings level=4 loss=50 ..."), or {}."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            line = f.readline()
    except OSError:
        return {}
    return dict(field.split("=", 1) for field in line.split() if "=" in field)


def write_row(row, out):
    csv.DictWriter(out, FIELDS, lineterminator="\n").writerow(row)


# ---------------------------------------------------------------------------
# The grid's rows, the distance to the model, and the plot.

def read_rows(path):
    with open(path, encoding="utf-8", newline="") as f:
        return [r for r in csv.DictReader(f)]


def points(rows):
    """{level: {loss: [rows]}} of the runs that gave figures."""
    grid = {}
    for r in rows:
        if r["status"] != "ok" or not r["attempts_per_message"]:
            continue
        grid.setdefault(int(r["level"]), {}).setdefault(int(r["loss"]), []).append(r)
    return grid


def mean(xs):
    return sum(xs) / len(xs)


def distances(rows):
    """One line per level: how far the measured means lie from the model."""
    lines = []
    grid = points(rows)
    failed = [r for r in rows if r["status"] != "ok"]
    for level in sorted(grid):
        att, dlv, stale_share = [], [], []
        for loss, rs in sorted(grid[level].items()):
            m = model(level, loss, int(rs[0]["messages"]))
            a = mean([float(r["attempts_per_message"]) for r in rs])
            d = mean([float(r["delivered_share"]) for r in rs])
            att.append(((a - m.attempts) / m.attempts * 100.0, loss))
            dlv.append(((d - m.delivered) * 100.0, loss))
            stale = sum(int(r["stale_acks"] or 0) for r in rs)
            stale_share.append(stale / max(1, sum(int(r["attempts"]) for r in rs)) * 100.0)
        worst_a = max(att, key=lambda x: abs(x[0]))
        worst_d = max(dlv, key=lambda x: abs(x[0]))
        lines.append(
            f"level {level}: attempts per message {mean([abs(x) for x, _ in att]):.1f} % from the model on average "
            f"(largest {worst_a[0]:+.1f} % at loss {worst_a[1]} %); delivered share "
            f"{mean([abs(x) for x, _ in dlv]):.1f} points on average (largest {worst_d[0]:+.1f} at loss "
            f"{worst_d[1]} %); stale ACKs {mean(stale_share):.1f} % of attempts")
    if failed:
        lines.append(f"{len(failed)} run(s) gave no figures: "
                     + "; ".join(f"level {r['level']} loss {r['loss']} seed {r['seed']}: {r['status']}"
                                 for r in failed[:5]))
    return lines


COLOURS = {1: "#7a7a7a", 2: "#1f77b4", 3: "#d62728", 4: "#2ca02c"}


def nice_top(value):
    if value <= 0:
        return 1.0
    power = 10 ** math.floor(math.log10(value))
    for step in (1, 2, 2.5, 5, 10):
        if value <= step * power:
            return step * power
    return 10 * power


def write_svg(rows, path):
    grid = points(rows)
    levels = sorted(grid)
    losses = sorted({loss for lv in grid.values() for loss in lv})
    if not levels:
        raise SystemExit("keltcp_sweep: no run gave figures: nothing to plot")
    messages = int(next(iter(next(iter(grid.values())).values()))[0]["messages"])
    seeds = sorted({int(r["seed"]) for r in rows}, key=int)
    top_loss = max(losses) if max(losses) > 0 else 10
    curve_losses = sorted(set(losses) | set(range(0, top_loss + 1, 5)))

    att_top = 0.0
    for level in levels:
        for rs in grid[level].values():
            att_top = max(att_top, max(float(r["attempts_per_message"]) for r in rs))
        att_top = max(att_top, max(model(level, x, messages).attempts for x in curve_losses))
    att_top = nice_top(att_top)

    W, H = 1000, 420
    panel_w, panel_h, top, left = 350, 280, 70, 70
    gap = 100
    out = []
    w = out.append
    w(f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}" '
      'font-family="sans-serif" font-size="12">')
    w(f'<rect width="{W}" height="{H}" fill="white"/>')
    title = (f"KEL-TCP sweep: {messages} messages per run, seeds {', '.join(str(s) for s in seeds)}, "
             f"timeout {rows[0]['timeout']} µs, debug {rows[0]['debug']}")
    w(f'<text x="{W / 2}" y="24" text-anchor="middle" font-size="15">{esc(title)}</text>')
    w(f'<text x="{W / 2}" y="44" text-anchor="middle" fill="#555">points: mean over the seeds, bar: their '
      'spread (lowest to highest); dashed line: the model</text>')

    def panel(x0, label, value_of, model_of, y_top, y_fmt):
        def px(loss):
            return x0 + loss / top_loss * panel_w

        def py(v):
            return top + panel_h - v / y_top * panel_h

        w(f'<rect x="{x0}" y="{top}" width="{panel_w}" height="{panel_h}" fill="none" stroke="#999"/>')
        for i in range(6):
            v = y_top * i / 5
            w(f'<line x1="{x0 - 4}" y1="{py(v):.1f}" x2="{x0}" y2="{py(v):.1f}" stroke="#999"/>')
            w(f'<text x="{x0 - 7}" y="{py(v) + 4:.1f}" text-anchor="end">{y_fmt(v)}</text>')
        for loss in losses:
            w(f'<text x="{px(loss):.1f}" y="{top + panel_h + 16}" text-anchor="middle">{loss}</text>')
        w(f'<text x="{x0 + panel_w / 2}" y="{top + panel_h + 34}" text-anchor="middle">loss rate (%)</text>')
        w(f'<text x="{x0}" y="{top - 8}">{esc(label)}</text>')
        for level in levels:
            colour = COLOURS.get(level, "#000")
            path = " ".join(f"{'M' if i == 0 else 'L'}{px(x):.1f},{py(min(model_of(level, x), y_top)):.1f}"
                            for i, x in enumerate(curve_losses))
            w(f'<path d="{path}" fill="none" stroke="{colour}" stroke-width="1.5" stroke-dasharray="5,4"/>')
            for loss, rs in sorted(grid[level].items()):
                vs = [value_of(r) for r in rs]
                m, lo, hi = mean(vs), min(vs), max(vs)
                x = px(loss)
                w(f'<line x1="{x:.1f}" y1="{py(min(lo, y_top)):.1f}" x2="{x:.1f}" y2="{py(min(hi, y_top)):.1f}" '
                  f'stroke="{colour}" stroke-width="2"/>')
                w(f'<circle cx="{x:.1f}" cy="{py(min(m, y_top)):.1f}" r="3.5" fill="{colour}">'
                  f'<title>level {level}, loss {loss} %: {m:.3f} (seeds {lo:.3f} to {hi:.3f}), model '
                  f'{model_of(level, loss):.3f}</title></circle>')

    panel(left, "wait attempts per message", lambda r: float(r["attempts_per_message"]),
          lambda lv, x: model(lv, x, messages).attempts, att_top,
          lambda v: f"{v:g}")
    panel(left + panel_w + gap, "share of the messages delivered", lambda r: float(r["delivered_share"]),
          lambda lv, x: model(lv, x, messages).delivered, 1.0, lambda v: f"{v:.1f}")
    lx = left + 2 * panel_w + gap + 18
    for i, level in enumerate(levels):
        y = top + 10 + i * 22
        w(f'<circle cx="{lx}" cy="{y}" r="4" fill="{COLOURS.get(level, "#000")}"/>')
        w(f'<text x="{lx + 10}" y="{y + 4}">level {level}</text>')
    w(f'<line x1="{lx - 6}" y1="{top + 14 + len(levels) * 22}" x2="{lx + 6}" y2="{top + 14 + len(levels) * 22}" '
      'stroke="#000" stroke-dasharray="5,4"/>')
    w(f'<text x="{lx + 10}" y="{top + 18 + len(levels) * 22}">model</text>')
    w("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def esc(text):
    return xml.sax.saxutils.escape(str(text))


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if argv else 2
    command, args = argv[0], argv[1:]
    if command == "header" and not args:
        csv.writer(sys.stdout, lineterminator="\n").writerow(FIELDS)
        return 0
    if command == "row" and len(args) == 10:
        write_row(run_row(*args), sys.stdout)
        return 0
    if command == "plot" and len(args) == 2:
        rows = read_rows(args[0])
        write_svg(rows, args[1])
        for line in distances(rows):
            print(line)
        return 0
    if command == "model" and len(args) == 3:
        m = model(int(args[0]), int(args[1]), int(args[2]))
        print(f"attempts per message {m.attempts:.4f}, delivered share {m.delivered:.4f}, "
              f"accepted losses {m.accepted:.4f}")
        return 0
    sys.stderr.write(f"keltcp_sweep: bad command line: {' '.join(argv)} (--help lists the commands)\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
