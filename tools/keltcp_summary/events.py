"""The programs' event logs (--events FILE on each program: one JSON object
per line, on the clock both programs share) and what the summary reads in
them: the round trip, the run's duration, the time per message, the time
spent in wait attempts that brought nothing, and the times the time plot
and the ladder to scale are drawn from.

A log is read once, line by line; a line longer than LONGEST is refused,
so that memory follows the events and not the input. Each event is kept
as one small record.
"""

import bisect
import json
import os

from .reader import TraceError

LONGEST = 1 << 16         # bytes in one line: an event takes about 120

NO_NUMBER = 4294967295    # a number with no meaning in a PDU
PDU_EVENTS = ("send", "drop", "dup", "wire", "recv")
ANSWERS = ("ACK", "SYN-ACK")   # kinds with the ACK flag: what the data sender takes as its answer


class Event:
    __slots__ = ("t", "ev", "kind", "seq", "ack", "size", "index", "answered", "copy", "due", "line")

    def __init__(self, t, ev, line):
        self.t = t                # µs, CLOCK_MONOTONIC
        self.ev = ev
        self.line = line          # its line in the file, from 1
        self.kind = self.seq = self.ack = self.size = self.index = self.answered = self.copy = None
        self.due = None           # wire: the due time the delay line gave it


class EventLog:
    def __init__(self, path):
        self.path = path
        self.name = "standard input" if path == "-" else path
        self.side = None          # "client" or "server"
        self.settings = None      # the settings text of its start event
        self.events = []
        self.ended = False        # its end event came: the program ended normally
        self.cut = False          # its last line was cut short (the program was killed), and left out


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def read(path):
    """The event log at `path`; TraceError (status 2) on anything that is not one."""
    log = EventLog(path)
    try:
        f = open(path, "rb")
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}") from None
    with f:
        number = 0
        pending = None            # a line that failed to parse: an error unless it is the cut last line
        while True:
            try:
                raw = f.readline(LONGEST + 1)
            except OSError as e:
                raise TraceError(f"cannot read {path}: {e.strerror}") from None
            if not raw:
                break
            if pending is not None:
                raise TraceError(pending)
            number += 1
            if len(raw) > LONGEST:
                raise TraceError(f"{log.name}:{number}: a line longer than {LONGEST} bytes: not an event log "
                                 "(--events takes the file a program wrote with --events)")
            if not raw.endswith(b"\n"):
                # The last line, with no line break: the program was killed
                # while writing it. Left out if it does not parse.
                try:
                    take(log, raw, number)
                except TraceError:
                    if number == 1:
                        raise
                    log.cut = True
                break
            try:
                take(log, raw, number)
            except TraceError as e:
                pending = str(e)
        if pending is not None:
            raise TraceError(pending)
    if log.side is None:
        raise TraceError(f"{log.name}: empty: not an event log (--events takes the file a program wrote with "
                         "--events)")
    return log


def take(log, raw, number):
    where = f"{log.name}:{number}"
    try:
        obj = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise TraceError(f"{where}: not a JSON object ({e})") from None
    if not isinstance(obj, dict):
        raise TraceError(f"{where}: not a JSON object")
    t, side, ev = obj.get("t_us"), obj.get("side"), obj.get("ev")
    if not is_int(t) or t < 0:
        raise TraceError(f"{where}: no time (\"t_us\", a whole number of µs)")
    if side not in ("client", "server"):
        raise TraceError(f"{where}: \"side\" is neither \"client\" nor \"server\"")
    if not isinstance(ev, str):
        raise TraceError(f"{where}: no event name (\"ev\")")
    if log.side is None:
        log.side = side
    elif side != log.side:
        raise TraceError(f"{where}: an event of the {side}'s in the {log.side}'s log")
    e = Event(t, ev, number)
    if ev in PDU_EVENTS:
        kind = obj.get("kind")
        if kind not in ("SYN", "SYN-ACK", "ACK", "DATA"):
            raise TraceError(f"{where}: a \"{ev}\" event without its PDU's \"kind\"")
        for key in ("seq", "ack_num", "size"):
            if not is_int(obj.get(key)):
                raise TraceError(f"{where}: a \"{ev}\" event without its PDU's \"{key}\"")
        e.kind, e.seq, e.ack, e.size = kind, obj["seq"], obj["ack_num"], obj["size"]
        e.copy = obj.get("copy", 0)
        if ev == "wire" and is_int(obj.get("due_us")):
            e.due = obj["due_us"]
    elif ev in ("accepted", "given_up", "printed"):
        if not is_int(obj.get("index")):
            raise TraceError(f"{where}: a \"{ev}\" event without its message's \"index\"")
        e.index, e.size = obj["index"], obj.get("size")
    elif ev == "attempt_end":
        e.answered = obj.get("answered") is True
    elif ev == "start":
        log.settings = obj.get("settings") if isinstance(obj.get("settings"), str) else None
    elif ev == "end":
        log.ended = True
    elif ev != "attempt_start":
        return                    # ignore, silence, kernel_drops, and events to come: not read
    log.events.append(e)


def beside(trace_path):
    """The event log kept beside a trace: client.log -> client.ndjson."""
    if trace_path == "-":
        return None
    return os.path.splitext(trace_path)[0] + ".ndjson"


def gather(given, trace_paths):
    """{side: EventLog}: the files given with --events (a side at most once),
    then, for a side none was given for, the file beside its trace."""
    found = {}
    for path in given:
        log = read(path)
        if log.side in found:
            raise TraceError(f"{found[log.side].name} and {log.name} are both the {log.side}'s event log: give "
                             "one for each side")
        found[log.side] = log
    for role, path in trace_paths:
        other = beside(path)
        if role in found or other is None or not os.path.isfile(other):
            continue
        log = read(other)
        if log.side == role:
            found[role] = log
    return found


# ---------------------------------------------------------------------------
# What the logs say of the run.

class Timing:
    def __init__(self):
        self.client = None        # the EventLog of each side
        self.server = None
        self.samples = []         # unambiguous round trips, µs: (t sent, µs, message number or 0 for the SYN)
        self.left_out = 0         # answered messages (and SYN) that gave no sample
        self.first = None         # the client's first send, µs
        self.last = None          # the client's end (or its last event), µs
        self.messages = 0         # messages ended (acknowledged or given up)
        self.attempts = 0         # wait attempts
        self.silent = 0           # of them with no answer
        self.silent_us = 0        # µs spent in those
        self.spans = []           # the handshake's and each message's Span, for the drawings
        self.round_trip_needs = None   # why there is no round trip, when there is none
        self.traced = []          # every answer's round trip, traced back through the server's log (µs)

    def duration(self):
        return None if self.first is None or self.last is None else self.last - self.first


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


class Span:
    """One message's (or the handshake's) part of the client's log."""
    __slots__ = ("number", "sends", "end", "outcome", "answer", "events")

    def __init__(self, number):
        self.number = number      # 0: the handshake
        self.sends = []           # its DATA (or SYN) send events
        self.end = None           # the time of its accepted or given_up event
        self.outcome = None       # "accepted" or "given_up"
        self.answer = None        # the recv event taken as its answer
        self.events = []          # every event of it


def spans_of(client, once=False):
    """The handshake (0) and each message, in order. A message's part runs
    from the end of the one before (for message 1: its first DATA sent) to
    its own accepted or given_up event; the handshake's is all before.
    once: each DATA is a message of its own (level 1, where none ends with
    an event)."""
    spans = [Span(0)]
    for e in client.events:
        cur = spans[-1]
        if e.ev == "send" and e.kind == "DATA" and (cur.number == 0 or (once and cur.sends)):
            cur = Span(cur.number + 1)
            spans.append(cur)
        cur.events.append(e)
        if e.ev == "send" and e.kind == ("SYN" if cur.number == 0 else "DATA"):
            cur.sends.append(e)
        elif e.ev == "recv" and cur.number == 0:
            if e.kind == "SYN-ACK" and cur.answer is None:
                cur.answer = e    # the first SYN-ACK ends the SYN's wait
        elif e.ev == "recv" and e.kind in ANSWERS and cur.sends and e.ack == cur.sends[0].seq:
            cur.answer = e        # the latest one that can pass for the right ACK
        elif e.ev in ("accepted", "given_up"):
            cur.number, cur.end, cur.outcome = e.index, e.t, e.ev
            spans.append(Span(e.index + 1))
    last = spans[-1]
    if len(spans) > 1 and last.outcome is None and not last.sends:
        spans.pop()               # what follows the last message: its close, the end
        spans[-1].events.extend(last.events)
    return spans


def level_of(log):
    """The level in the settings of the log's start event, None if not told."""
    for field in (log.settings or "").split():
        if field.startswith("level="):
            try:
                return min(max(int(field[6:]), 1), 4)
            except ValueError:
                return None
    return None


def analyse(logs, run=None):
    """The Timing of a run from its logs ({side: EventLog}); None without the client's."""
    client, server = logs.get("client"), logs.get("server")
    if client is None:
        return None
    tm = Timing()
    tm.client, tm.server = client, server
    sends = [e for e in client.events if e.ev == "send"]
    tm.first = sends[0].t if sends else None
    tm.last = client.events[-1].t if client.events else None
    started = None
    ended = 0
    for e in client.events:
        if e.ev == "attempt_start":
            started = e.t
        elif e.ev == "attempt_end":
            tm.attempts += 1
            if not e.answered:
                tm.silent += 1
                if started is not None:
                    tm.silent_us += e.t - started
            started = None
        elif e.ev in ("accepted", "given_up"):
            ended += 1
    tm.spans = spans_of(client, once=ended == 0 and level_of(client) == 1)
    # At level 1 no message ends with an ACK: each is its one DATA sent.
    tm.messages = ended or sum(1 for e in sends if e.kind == "DATA")
    if run is not None:
        check_against(run, tm, ended)
    if server is None:
        tm.round_trip_needs = "the server's event log too (an answer it repeated cannot be told from the first)"
    else:
        tm.samples, tm.left_out = round_trips(client, server, tm.spans)
        tm.traced = traced_round_trips(client, server)
    return tm


def round_trips(client, server, spans):
    """(samples, left out): the round trips that no earlier send can have
    caused, from the client's send to the answer it took.

    A message (or the SYN) gives a sample when:
      - it was sent once and answered (acknowledged; the SYN: its first SYN-ACK);
      - the answer is an ACK (for a message; a repeated SYN-ACK that
        passes for the right ACK answers no send of the message);
      - when it was sent, no copy of an earlier DATA with its sequence bit
        was on its way to the server, and no answer with that bit was on
        its way back: each that left one side had been taken in by the
        other. Else the answer could belong to the earlier send.
    The handshake's SYN also needs the server's first SYN-ACK to be the
    only one it had put on the wire when the client took one in."""
    on_bit = lambda field, bit: (lambda e: getattr(e, field) == bit)
    # Per sequence bit, the sorted times of each way a datagram of it can
    # be on its way: DATA left the client / taken in by the server; an
    # answer left the server / taken in by the client.
    ways = {bit: (sorted(left(client, ("DATA",), on_bit("seq", bit))),
                  sorted(taken(server, ("DATA",), on_bit("seq", bit))),
                  sorted(left(server, ANSWERS, on_bit("ack", bit))),
                  sorted(taken(client, ANSWERS, on_bit("ack", bit))))
            for bit in (0, 1)}
    synacks = sorted(left(server, ("SYN-ACK",)))
    samples, out = [], 0
    for span in spans:
        if span.answer is None or (span.number > 0 and span.outcome != "accepted"):
            continue
        if len(span.sends) != 1:
            out += 1
            continue
        t0, t1 = span.sends[0].t, span.answer.t
        if span.number == 0:
            ok = bisect.bisect_right(synacks, t1) == 1
        else:
            w = ways.get(span.sends[0].seq)
            ok = (w is not None and span.answer.kind == "ACK"
                  and bisect.bisect_left(w[0], t0) == bisect.bisect_left(w[1], t0)
                  and bisect.bisect_left(w[2], t0) == bisect.bisect_left(w[3], t0))
        if ok:
            samples.append((t0, t1 - t0, span.number))
        else:
            out += 1
    return samples, out


def traced_round_trips(client, server):
    """The round trip of every ACK the client took in, traced back through
    the server's log to the send it answers, whether that send was the
    message's first or a repeat: the k-th ACK with a bit that the client
    took in is the k-th copy of one that left the server; the server sent
    it on taking in a DATA, the j-th with that bit, which is the j-th copy
    of one that left the client. This reads each direction as first in,
    first out, as a channel without jitter is. Unlike the round trip line
    it has figures when every message was sent more than once, as when
    the timeout is below the round trip."""
    out = []
    for bit in (0, 1):
        data = lambda e: e.kind == "DATA" and e.seq == bit
        ack = lambda e: e.kind == "ACK" and e.ack == bit
        sent = copies(client, data)   # the send time of each DATA copy that left the client
        caused = []                   # per ACK copy that left the server: the index of the DATA it answers
        seen = -1                     # the DATA with the bit the server has taken in, less one
        for e in server.events:
            if e.ev == "recv" and data(e):
                seen += 1
            elif e.ev == "send" and ack(e):
                caused.append(seen)
            elif e.ev == "drop" and ack(e) and caused:
                caused.pop()
            elif e.ev == "dup" and ack(e) and caused:
                caused.append(caused[-1])
        k = 0
        for e in client.events:
            if e.ev == "recv" and ack(e):
                if k < len(caused) and 0 <= caused[k] < len(sent):
                    out.append(e.t - sent[caused[k]])
                k += 1
    return out


def copies(log, match):
    """The send times of the copies of the matching datagrams that left the
    sender's emulator, in order: one per send not dropped, two for one it
    duplicated."""
    out = []
    for e in log.events:
        if e.ev == "send" and match(e):
            out.append(e.t)
        elif e.ev == "drop" and match(e) and out:
            out.pop()
        elif e.ev == "dup" and match(e) and out:
            out.append(out[-1])
    return out


def left(log, kinds, match=lambda e: True):
    """The times the datagrams of `kinds` left the sender's emulator: its
    wire events (one per copy), or, in a log without them, the sends it did
    not drop and the copies it added."""
    if any(e.ev == "wire" for e in log.events):
        return [e.t for e in log.events if e.ev == "wire" and e.kind in kinds and match(e)]
    out = []
    sent = None
    for e in log.events:
        if e.kind not in kinds or not match(e):
            continue
        if e.ev == "send":
            if sent is not None:
                out.append(sent)
            sent = e.t
        elif e.ev == "drop":
            sent = None
        elif e.ev == "dup":
            out.append(e.t)
    if sent is not None:
        out.append(sent)
    return out


def taken(log, kinds, match=lambda e: True):
    return [e.t for e in log.events if e.ev == "recv" and e.kind in kinds and match(e)]


def check_against(run, tm, ended):
    """The client's log must be of the run whose trace is read: as many
    messages ended, and as many datagrams sent (at least as many, when the
    trace or the log was cut short)."""
    c = run.client
    log = tm.client
    in_trace = sum(1 for m in c.messages if m.acked or m.given_up)
    sends = sum(1 for e in log.events if e.ev == "send")
    if (ended, sends) == (in_trace, len(c.datagrams)):
        return
    if (c.stopped is not None or not log.ended) and ended >= in_trace and sends >= len(c.datagrams):
        return
    raise TraceError(f"{log.name} is not the event log of {c.name}: it holds {ended} message(s) ended and "
                     f"{sends} datagram(s) sent, the trace {in_trace} and {len(c.datagrams)}")


# ---------------------------------------------------------------------------
# The report's lines.

def us(value):
    return f"{value:.0f} µs" if value < 10000 else f"{value / 1000:,.1f} ms".replace(",", " ")


def round_trip_text(tm):
    if tm.round_trip_needs is not None:
        return f"needs {tm.round_trip_needs}"
    rtts = [s[1] for s in tm.samples]
    why = (f"; {tm.left_out} answer{'s' if tm.left_out != 1 else ''} left out: sent more than once, or an earlier "
           "send could have brought it (Karn's rule)") if tm.left_out else ""
    if not rtts and not tm.left_out:
        return "no answer to time: no message was answered"
    if not rtts:
        return f"no unambiguous sample{why}"
    return (f"min {min(rtts)} µs, median {median(rtts):.0f} µs, max {max(rtts)} µs "
            f"({len(rtts)} sample{'s' if len(rtts) != 1 else ''}{why})")


def rows(tm):
    """(label, text) rows of the report's Time section."""
    out = [("round trip", round_trip_text(tm))]
    d = tm.duration()
    if d is not None:
        out.append(("duration", f"{us(d)}, from the client's first send to its "
                                + ("end" if tm.client.ended else "last event (its log has no end)")))
        if tm.messages:
            out.append(("time per message", f"{us(d / tm.messages)} ({tm.messages} messages)"))
            if d > 0:
                out.append(("messages per second", f"{tm.messages * 1e6 / d:,.1f}".replace(",", " ")))
    share = f", {tm.silent_us / d * 100:.0f} % of the run" if d else ""
    out.append(("in attempts that got no answer", f"{us(tm.silent_us)} in {tm.silent} of {tm.attempts} "
                                                  f"attempts{share}"))
    return out


