"""The ladder to scale in time, when the event logs are given: each step of
the traces gets the time of its event, and each row of the ladder the
time of its steps, so that an arrow slants with the datagram's one-way
delay.

Where two rows come closer than a row's height (a send a few µs after the
answer before it, a server's ACK in the µs of the DATA it answers), the
later one is moved down to keep the texts apart, and everything below
moves with it: the picture stays to scale between such moves, and an
arrow is as long as its delay plus the moves it crosses, which are a row
each at most. A message's outcome line, which has no time, takes a row.
"""

import math

MIN_GAP = 16          # px between two rows' texts
TALLER = 2            # the rows may take this many times the height they take in the order of events...
LEAST_PIXELS = 1500   # ...or this many pixels, if more
ONE_WAY_PIXELS = 120  # the height the scale gives the median one-way delay, when the bound allows it


def step_times(run, tm):
    """{id(step): µs} for the steps of both traces: each step is the k-th of
    its kind in its trace, and takes the time of the k-th event of that kind
    in its program's log."""
    times = {}

    def pair(steps, events):
        for st, e in zip(steps, events):
            times[id(st)] = e

    c_ev = tm.client.events
    c_steps = run.client.steps
    pair([st for st in c_steps if st.kind == "send"], [e.t for e in c_ev if e.ev == "send"])
    pair([st for st in c_steps if st.kind == "attempt"], [e.t for e in c_ev if e.ev == "attempt_start"])
    pair([st for st in c_steps if st.kind == "silent"], [e.t for e in c_ev if e.ev == "attempt_end" and not e.answered])
    # A PDU taken in: the latest recv of the attempt that held a PDU.
    answered, last_recv = [], None
    for e in c_ev:
        if e.ev == "recv":
            last_recv = e.t
        elif e.ev == "attempt_start":
            last_recv = None
        elif e.ev == "attempt_end" and e.answered:
            answered.append(last_recv if last_recv is not None else e.t)
    pair([st for st in c_steps if st.kind == "receive"], answered)
    if run.server is not None and tm.server is not None:
        s_ev = tm.server.events
        s_steps = run.server.steps
        pair([st for st in s_steps if st.kind == "take"], [e.t for e in s_ev if e.ev == "recv"])
        pair([st for st in s_steps if st.kind == "deliver"], [e.t for e in s_ev if e.ev == "printed"])
        for kind in ("SYN-ACK", "ACK"):
            pair([st for st in s_steps if st.kind == "send" and st.datagram.kind == kind],
                 [e.t for e in s_ev if e.ev == "send" and e.kind == kind])
    return times


def nice(value):
    """The round value (1, 2 or 5 times a power of ten) at or below `value`."""
    if value <= 0:
        return 1
    power = 10 ** math.floor(math.log10(value))
    for k in (5, 2, 1):
        if k * power <= value:
            return k * power
    return power


class Scale:
    def __init__(self):
        self.ys = []              # each row's y, and one more for the bottom
        self.px_per_us = 0.0
        self.bar_us = 0           # the length of the legend's scale bar, in µs
        self.moves = 0            # rows moved down to keep texts apart


def scaled_rows(run, tm, lay, y0, row):
    """The rows' y, to scale in time; None when too few rows have a time."""
    times = step_times(run, tm)
    row_t = []
    for r in range(len(lay.rows)):
        ts = [times[id(st)] for st in lay.row_steps.get(r, []) if id(st) in times]
        row_t.append(min(ts) if ts else None)
    timed = [t for t in row_t if t is not None]
    if len(timed) < 2:
        return None
    transits = [row_t[a.end] - row_t[a.row] for a in lay.arrows
                if a.end is not None and not a.stub and row_t[a.row] is not None and row_t[a.end] is not None
                and row_t[a.end] > row_t[a.row]]
    span = max(timed) - min(timed)
    one_way = sorted(transits)[len(transits) // 2] if transits else max(span, 1)
    sc = Scale()
    most = max(TALLER * len(lay.rows) * row, LEAST_PIXELS)
    sc.px_per_us = min(ONE_WAY_PIXELS / max(one_way, 1), most / max(span, 1))
    t0 = min(timed)
    shift = 0.0                   # how far the rows moved down so far push the times' rows
    for t in row_t:
        prev = sc.ys[-1] if sc.ys else None
        if t is None:
            want = y0 if prev is None else prev + row
        else:
            want = y0 + (t - t0) * sc.px_per_us + shift
            if prev is not None and want < prev + MIN_GAP:
                shift += prev + MIN_GAP - want
                want = prev + MIN_GAP
                sc.moves += 1
        sc.ys.append(want)
    sc.ys.append(sc.ys[-1] + row)
    sc.bar_us = nice(200 / sc.px_per_us)   # a bar of at most 200 px
    return sc


def duration_text(us):
    return f"{us:g} µs" if us < 1000 else f"{us / 1000:g} ms"
