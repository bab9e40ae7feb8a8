"""The sweep's rows (scripts/sweep.sh): one CSV row per run of the grid,
made from the run's folder with the package's own reading of the traces,
and the lines that say how far the grid's points lie from the model.

A run's folder holds what scripts/sweep.sh wrote there: `job` (the run's
place in the grid, one name=value a line), `result` (the client's elapsed
time in µs, how the run ended, and a note), the traces client.log and
server.log, the settings lines client.settings and server.settings, the
event logs client.ndjson and server.ndjson when the programs wrote them,
and `sent` (the lines the client read).

A row's status:
  ok          the run ended and every invariant of its summary holds
  FAILED      the run ended, and an invariant of its summary fails (note: which)
  unfinished  the client was still sending when the run's limit came; its
              figures are those of the messages that completed
  error       no summary: a program failed, or the traces were refused (note: why)

Commands (python3 -m keltcp_summary.sweep ...):
  check-outputs FILE...       exit 2, with one line, unless every file can be written
  gather CSV SVG RUNDIR...    the rows of the runs, in grid order, into CSV, their
                              plot into SVG, and the lines per level on standard output;
                              exit 1 when a run FAILED, ended in error, or did not
                              finish where the model says its messages complete
  plot CSV SVG                the plot and the lines of a CSV that gather wrote
  model LEVEL LOSS MESSAGES   the model's figures for one point
"""

import csv
import json
import math
import os
import statistics
import sys

from . import model as models
from .cli import load
from .report import invariants
from .settings import from_file
from .reader import TraceError

PROG = "sweep"

FIELDS = ["level", "loss", "seed", "client_seed", "server_seed", "timeout", "delay", "jitter", "burst",
          "early_end", "debug", "messages", "sent", "delivered", "accepted_losses", "attempts", "sends",
          "sends_per_message", "delivered_share", "stale_acks", "duration_s", "us_per_message", "round_trip_us",
          "status", "note"]
STATUSES = ("ok", "FAILED", "unfinished", "error")
# Whole numbers a row must hold; the figures may be empty (a run without them).
WHOLE = ("level", "loss", "seed", "client_seed", "server_seed", "timeout", "delay", "jitter", "burst",
         "early_end", "debug", "messages")
FIGURES = ("sent", "delivered", "accepted_losses", "attempts", "sends", "stale_acks")
REALS = ("sends_per_message", "delivered_share", "duration_s", "us_per_message", "round_trip_us")


class SweepError(Exception):
    """Bad input or output: told in one line, exit status 2."""


# ---------------------------------------------------------------------------
# One run's row.

def read_fields(path):
    """name=value lines."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror}") from None


def read_result(path):
    """(elapsed µs or None, how the run ended, note) from the result file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            parts = f.readline().rstrip("\n").split(" ", 2)
    except OSError:
        return None, "error", "the run wrote no result"
    while len(parts) < 3:
        parts.append("")
    try:
        elapsed = int(parts[0])
    except ValueError:
        elapsed = None
    return elapsed, parts[1] or "error", parts[2]


def read_events(path):
    """The events of an event log, in file order; [] when there is none. A
    line cut short (a program killed at the limit) ends the reading."""
    events = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    break
                if isinstance(e, dict) and isinstance(e.get("t_us"), int):
                    events.append(e)
    except OSError:
        return []
    return events


def event_times(client, server):
    """(time from the client's first send to its end in µs, or None; the
    median round trip in µs, or None), from the two sides' events.

    A round trip is counted only where it is unambiguous (Karn's rule): an
    ACK that answers a data PDU sent once, while no other ACK of that
    sequence number is still to come. Answers still to come are counted
    per sequence number on the one clock of both logs: one per data PDU
    the client sends or duplicates, one more per ACK the server
    duplicates, one less per data PDU the client's emulator drops and per
    ACK the server's drops. Without the server's log its drops are
    unknown, and fewer round trips count."""
    sends = [e["t_us"] for e in client if e.get("ev") == "send"]
    ends = [e["t_us"] for e in client if e.get("ev") == "end"]
    span = ends[-1] - sends[0] if sends and ends else None
    samples, to_come, pending = [], {}, None  # pending: [t_us, seq, sends]
    for e in sorted(client + server, key=lambda e: e["t_us"]):
        ev, kind, side = e.get("ev"), e.get("kind"), e.get("side")
        if side == "client" and kind == "DATA":
            seq = e.get("seq")
            if ev == "send":
                to_come[seq] = to_come.get(seq, 0) + 1
                if pending is not None and pending[1] == seq:
                    pending[2] += 1
                else:
                    pending = [e["t_us"], seq, 1]
            elif ev in ("dup", "drop"):
                to_come[seq] = to_come.get(seq, 0) + (1 if ev == "dup" else -1)
        elif side == "server" and kind == "ACK" and ev in ("dup", "drop"):
            seq = e.get("ack_num")
            to_come[seq] = to_come.get(seq, 0) + (1 if ev == "dup" else -1)
        elif side == "client" and kind == "ACK" and ev == "recv":
            seq = e.get("ack_num")
            if pending is not None and pending[1] == seq and pending[2] == 1 and to_come.get(seq, 0) == 1:
                samples.append(e["t_us"] - pending[0])
            to_come[seq] = to_come.get(seq, 0) - 1
        elif side == "client" and ev in ("accepted", "given_up"):
            pending = None
    return span, (statistics.median(samples) if samples else None)


def settings_fields(path):
    try:
        return from_file(path).fields
    except TraceError:
        return {}


def run_row(rundir):
    job = read_fields(os.path.join(rundir, "job"))
    row = {k: job.get(k, "") for k in FIELDS}
    for k, default in (("delay", "0"), ("jitter", "0"), ("burst", "1"), ("early_end", "0")):
        row[k] = row[k] or default
    given = settings_fields(os.path.join(rundir, "client.settings"))
    # What the client's settings line says the run was made with wins over the grid's value.
    for k in ("timeout", "delay", "jitter", "burst", "early_end"):
        if k in given:
            row[k] = given[k]
    elapsed, ended, note = read_result(os.path.join(rundir, "result"))
    sent_file = os.path.join(rundir, "sent")
    try:
        with open(sent_file, "rb") as f:
            row["messages"] = sum(1 for _ in f)
    except OSError as e:
        raise SweepError(f"cannot read {sent_file}: {e.strerror}") from None
    if elapsed is not None:
        row["duration_s"] = f"{elapsed / 1e6:.3f}"
    row["status"], row["note"] = ("ok", "") if ended == "ok" else (
        ("unfinished", note) if ended == "unfinished" else ("error", note))
    if row["status"] == "error":
        return row
    try:
        # A client ended at the limit sent fewer messages than the input holds:
        # its texts then come from the traces alone.
        unfinished = row["status"] == "unfinished"
        run = load([os.path.join(rundir, "client.log"), os.path.join(rundir, "server.log")],
                   None if unfinished else sent_file, partial=unfinished)
    except TraceError as e:
        if row["status"] == "ok":
            row["status"], row["note"] = "error", f"the summary refused the traces: {e}"
        elif "handshake" in str(e) or "connected" in str(e):
            row.update(sent=0, delivered=0, accepted_losses=0, attempts=0, sends=0, stale_acks=0)
        return row
    msgs = run.client.messages
    if run.client.cut is not None and run.client.cut in msgs:
        msgs = [m for m in msgs if m is not run.client.cut]
    sent = len(msgs)
    sends = sum(m.sends for m in msgs)
    delivered = sum(1 for m in msgs if m.delivered)
    row.update(sent=sent, delivered=delivered, accepted_losses=sum(1 for m in msgs if m.given_up),
               attempts=sum(m.attempts for m in msgs), sends=sends, stale_acks=sum(m.wrong_acks for m in msgs))
    if row["status"] == "ok":
        failed = [text.strip() for holds, text in invariants(run) if holds is False]
        if failed:
            row["status"], row["note"] = "FAILED", "; ".join(failed)[:300]
        row["sends_per_message"] = f"{sends / sent:.4f}" if sent else ""
        row["delivered_share"] = f"{delivered / sent:.4f}" if sent else ""
    span, round_trip = event_times(read_events(os.path.join(rundir, "client.ndjson")),
                                   read_events(os.path.join(rundir, "server.ndjson")))
    if span is None and row["status"] != "unfinished":
        span = elapsed
    if span is not None and row["messages"]:
        row["us_per_message"] = f"{span / row['messages']:.1f}"
    if round_trip is not None:
        row["round_trip_us"] = f"{round_trip:.1f}"
    return row


def gather(rundirs):
    """The rows of the runs, in grid order (each job's `index`)."""
    rows = []
    for d in rundirs:
        job = read_fields(os.path.join(d, "job"))
        try:
            index = int(job.get("index", ""))
        except ValueError:
            raise SweepError(f"{d}/job: no index=N line: not a run folder of the sweep") from None
        rows.append((index, run_row(d)))
    return [r for _, r in sorted(rows, key=lambda x: x[0])]


# ---------------------------------------------------------------------------
# The CSV, written and read back.

def check_outputs(paths):
    """Refuses, before any run, a file that cannot be written: a missing or
    read-only folder, a file without write permission, a device that takes
    no bytes (/dev/full)."""
    for path in paths:
        folder = os.path.dirname(path) or "."
        if os.path.isdir(path):
            raise SweepError(f"{path} is a folder: give a file")
        if not os.path.isdir(folder):
            raise SweepError(f"cannot write {path}: the folder {folder} does not exist")
        if os.path.exists(path) and not os.path.isfile(path):
            try:
                with open(path, "wb") as f:
                    f.write(b"\n")
            except OSError as e:
                raise SweepError(f"cannot write {path}: {e.strerror}") from None
        elif not os.access(path if os.path.exists(path) else folder, os.W_OK):
            raise SweepError(f"cannot write {path}: permission denied")


def write_csv(rows, path):
    try:
        with open(path, "w", encoding="utf-8", newline="") as f:
            w = csv.DictWriter(f, FIELDS, lineterminator="\n")
            w.writeheader()
            for r in rows:
                w.writerow({k: r.get(k, "") for k in FIELDS})
    except OSError as e:
        raise SweepError(f"cannot write {path}: {e.strerror}") from None


def read_rows(path):
    """The rows of a CSV that gather wrote, each value checked."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            reader = csv.DictReader(f)
            missing = [k for k in FIELDS if k not in (reader.fieldnames or [])]
            if missing:
                raise SweepError(f"{path}: not a sweep's CSV (no column {', '.join(missing)})")
            rows = []
            for r in reader:
                where = f"{path}, line {reader.line_num}"
                if None in r or any(r[k] is None for k in FIELDS):
                    raise SweepError(f"{where}: {len(FIELDS)} fields expected")
                for k in WHOLE:
                    # A run whose client wrote no settings line may not know its timeout.
                    if not r[k].isdigit() and not (k == "timeout" and r[k] == "" and r["status"] == "error"):
                        raise SweepError(f"{where}: {k} '{r[k]}' is not a whole number")
                for k in FIGURES:
                    if r[k] and not r[k].isdigit():
                        raise SweepError(f"{where}: {k} '{r[k]}' is not a whole number")
                for k in REALS:
                    if r[k]:
                        try:
                            if not math.isfinite(float(r[k])) or float(r[k]) < 0:
                                raise ValueError
                        except ValueError:
                            raise SweepError(f"{where}: {k} '{r[k]}' is not a number") from None
                if r["status"] not in STATUSES:
                    raise SweepError(f"{where}: status '{r['status']}' is none of {', '.join(STATUSES)}")
                if r["status"] in ("ok", "FAILED") and r["sent"] != "0" and not r["sends_per_message"]:
                    raise SweepError(f"{where}: a row with status {r['status']} and no sends_per_message")
                rows.append(r)
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror}") from None
    except (csv.Error, UnicodeDecodeError) as e:
        raise SweepError(f"{path}: not a CSV ({e})") from None
    if not rows:
        raise SweepError(f"{path}: no rows")
    return rows


# ---------------------------------------------------------------------------
# The grid against the model.

def model_of(r):
    return models.model(int(r["level"]), int(r["loss"]), int(r["messages"]))


def below_round_trip(r):
    """Whether the run's timeout is below its round trip (measured from its
    event log, else 2 x delay + jitter): the loss model does not hold there."""
    rt = float(r["round_trip_us"]) if r.get("round_trip_us") else 2 * float(r["delay"] or 0) + float(r["jitter"] or 0)
    return float(r["timeout"] or 0) < rt


def expected_unfinished(r):
    """A run that cannot finish: the model says its messages never complete."""
    return not model_of(r).complete()


def mean(xs):
    return sum(xs) / len(xs)


def signed(x):
    """+1.2, -3.4; a value that rounds to zero reads +0.0."""
    text = f"{x:+.1f}"
    return "+0.0" if text == "-0.0" else text


def name(r):
    """A run's place in the grid, in words."""
    text = f"level {r['level']} loss {r['loss']} % seed {r['seed']} timeout {r['timeout'] or '?'}"
    for k, plain in (("delay", "0"), ("jitter", "0"), ("burst", "1")):
        if r[k] not in ("", plain):
            text += f" {k} {r[k]}"
    return text


def distances(rows):
    """One line per level: how far the measured means lie from the model,
    and what kept runs out of it."""
    lines = []
    for level in sorted({int(r["level"]) for r in rows}):
        mine = [r for r in rows if int(r["level"]) == level]
        groups = {}
        below = [r for r in mine if below_round_trip(r)]
        for r in mine:
            if r["status"] == "ok" and model_of(r).complete() and r not in below:
                groups.setdefault(int(r["loss"]), []).append(r)
        stale = sum(int(r["stale_acks"] or 0) for r in mine)
        attempts = sum(int(r["attempts"] or 0) for r in mine)
        stale_text = (f"stale ACKs {stale} in {len(mine)} run(s)"
                      + (f", {stale / attempts * 100:.1f} % of the wait attempts" if attempts else ""))
        parts = []
        if groups:
            snd, dlv = [], []
            for loss, rs in sorted(groups.items()):
                m = model_of(rs[0])
                s = mean([float(r["sends_per_message"]) for r in rs])
                d = mean([float(r["delivered_share"]) for r in rs])
                snd.append(((s - m.sends) / m.sends * 100.0, loss))
                dlv.append(((d - m.delivered) * 100.0, loss))
            ws = max(snd, key=lambda x: abs(x[0]))
            wd = max(dlv, key=lambda x: abs(x[0]))
            parts.append(f"sends per message {mean([abs(x) for x, _ in snd]):.1f} % from the model on average "
                         f"(largest {signed(ws[0])} % at loss {ws[1]} %); delivered share "
                         f"{mean([abs(x) for x, _ in dlv]):.1f} points on average (largest {signed(wd[0])} at "
                         f"loss {wd[1]} %)")
        never = [r for r in mine if r["status"] == "unfinished" and expected_unfinished(r)]
        if never:
            parts.append(f"{len(never)} run(s) at loss 100 % completed no message, as the model says")
        out = [r for r in mine if r["status"] in ("FAILED", "error")
               or (r["status"] == "unfinished" and not expected_unfinished(r))]
        if out:
            parts.append(f"{len(out)} run(s) left out of the distance")
        if below:
            parts.append(f"{len(below)} run(s) with the timeout below the round trip left out of it")
        if not groups and not never and not out:
            parts.append("no run gave figures")
        lines.append(f"level {level}: " + "; ".join(parts + [stale_text]))
    return lines


def bad_runs(rows):
    """The rows that make the sweep fail, each named with why."""
    out = []
    for r in rows:
        if r["status"] == "FAILED":
            out.append(f"FAILED: {name(r)}: invariant failed: {r['note']}")
        elif r["status"] == "error":
            out.append(f"error: {name(r)}: {r['note']}")
        elif r["status"] == "unfinished" and not expected_unfinished(r):
            out.append(f"unfinished: {name(r)}: {r['note']}")
    return out


def finish(rows, svg):
    from .sweep_plot import write_svg  # the drawing is needed only here

    write_svg(rows, svg)
    for line in distances(rows):
        print(line)
    bad = bad_runs(rows)
    for line in bad:
        print(line)
    return 1 if bad else 0


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if argv else 2
    command, args = argv[0], argv[1:]
    try:
        if command == "check-outputs" and args:
            check_outputs(args)
            return 0
        if command == "gather" and len(args) >= 3:
            check_outputs(args[:2])
            rows = gather(args[2:])
            write_csv(rows, args[0])
            return finish(rows, args[1])
        if command == "plot" and len(args) == 2:
            check_outputs(args[1:])
            return finish(read_rows(args[0]), args[1])
        if command == "model" and len(args) == 3 and all(a.isdigit() for a in args):
            m = models.model(int(args[0]), int(args[1]), int(args[2]))
            print(f"sends per message {m.sends:.4f}, delivered share {m.delivered:.4f}, "
                  f"accepted losses {m.accepted:.4f}")
            return 0
    except (SweepError, TraceError) as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 2
    except OSError as e:
        sys.stderr.write(f"{PROG}: {e.filename or 'standard output'}: {e.strerror or e}\n")
        return 2
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # never a traceback: a fault of the tool, told in one line
        sys.stderr.write(f"{PROG}: internal error ({type(e).__name__}: {e}); please report it with the CSV\n")
        return 2
    sys.stderr.write(f"{PROG}: bad command line: {' '.join(argv)} (--help lists the commands)\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
