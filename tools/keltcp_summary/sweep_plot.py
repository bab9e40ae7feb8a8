"""The sweep's figures, beside the model: per level, against the loss rate,
the data PDU's sends per message, the share of the messages delivered and
the share given up; and, when the grid has more than one timeout or delay,
the time per message against the timeout and against the delay.

Each level has its own colour and marker, and its points sit a few pixels
apart, so that levels 3 and 4, which the model puts on one curve, stay
apart. A point is the mean over the seeds of the runs that passed, its bar
the seeds' spread; a FAILED run is a red cross at its own value; a run that
did not finish is an open triangle on the top edge, as is a model value
that is infinite (nothing completes at loss 100 from level 2 on)."""

import math

from . import model as models
from .drawing import esc, nice_step, nice_top, save, title_lines
from .sweep import below_round_trip

COLOURS = {1: "#7a7a7a", 2: "#1f77b4", 3: "#d62728", 4: "#2ca02c"}
MARKERS = {1: "square", 2: "circle", 3: "triangle", 4: "diamond"}
FAILED_COLOUR = "#c00000"
LOSS_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf"]

WIDTH = 1120
KEY_COLUMNS = 3
LEFT, PANEL_H, GAP = 70, 250, 90


def offset(level):
    """Levels side by side: 1 and 2 left of the loss, 3 and 4 right."""
    return (level - 2.5) * 4.0


def marker(kind, x, y, colour, tip=None, size=4.0, fill=None):
    fill = colour if fill is None else fill
    if kind == "square":
        shape = (f'<rect x="{x - size:.1f}" y="{y - size:.1f}" width="{2 * size:.1f}" height="{2 * size:.1f}" '
                 f'fill="{fill}" stroke="{colour}"')
    elif kind == "triangle":
        shape = (f'<path d="M{x:.1f},{y - size * 1.2:.1f} L{x + size * 1.1:.1f},{y + size * 0.8:.1f} '
                 f'L{x - size * 1.1:.1f},{y + size * 0.8:.1f} Z" fill="{fill}" stroke="{colour}"')
    elif kind == "diamond":
        shape = (f'<path d="M{x:.1f},{y - size * 1.3:.1f} L{x + size * 1.1:.1f},{y:.1f} L{x:.1f},'
                 f'{y + size * 1.3:.1f} L{x - size * 1.1:.1f},{y:.1f} Z" fill="{fill}" stroke="{colour}"')
    else:
        shape = f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{size:.1f}" fill="{fill}" stroke="{colour}"'
    return shape + (f'><title>{esc(tip)}</title></{shape.split()[0][1:]}>' if tip else "/>")


def cross(x, y, tip):
    return (f'<g stroke="{FAILED_COLOUR}" stroke-width="2.2"><title>{esc(tip)}</title>'
            f'<line x1="{x - 5:.1f}" y1="{y - 5:.1f}" x2="{x + 5:.1f}" y2="{y + 5:.1f}"/>'
            f'<line x1="{x - 5:.1f}" y1="{y + 5:.1f}" x2="{x + 5:.1f}" y2="{y - 5:.1f}"/></g>')


def off_scale(x, y_top, colour, tip):
    """An open triangle pointing up on the top edge, and "∞"."""
    return (f'<g><title>{esc(tip)}</title><path d="M{x:.1f},{y_top - 1:.1f} L{x + 5:.1f},{y_top + 8:.1f} '
            f'L{x - 5:.1f},{y_top + 8:.1f} Z" fill="white" stroke="{colour}" stroke-width="1.5"/>'
            f'<text x="{x:.1f}" y="{y_top - 4:.1f}" text-anchor="middle" font-size="11" fill="{colour}">∞</text></g>')


def mean(xs):
    return sum(xs) / len(xs)


class Panel:
    """A frame with a linear x axis over `x_values` and a y axis from 0 to
    `y_top`, at (x0, y0)."""

    def __init__(self, out, x0, y0, w, x_values, y_top, title, x_label, y_fmt, x_lo=None, x_hi=None):
        self.out, self.x0, self.y0, self.w, self.h, self.y_top = out, x0, y0, w, PANEL_H, y_top
        self.lo = min(x_values) if x_lo is None else x_lo
        self.hi = max(x_values) if x_hi is None else x_hi
        if self.hi <= self.lo:
            self.hi = self.lo + 1
        o = out.append
        o(f'<rect x="{x0}" y="{y0}" width="{w}" height="{self.h}" fill="none" stroke="#999"/>')
        for i in range(6):
            v = y_top * i / 5
            o(f'<line x1="{x0 - 4}" y1="{self.py(v):.1f}" x2="{x0}" y2="{self.py(v):.1f}" stroke="#999"/>')
            o(f'<text x="{x0 - 7}" y="{self.py(v) + 4:.1f}" text-anchor="end">{y_fmt(v)}</text>')
        shown = sorted(set(x_values))
        if len(shown) > 12:
            step = nice_step(self.hi - self.lo, 8)
            shown = [v for v in range(int(self.lo), int(self.hi) + 1) if v % step == 0]
        for v in shown:
            o(f'<text x="{self.px(v):.1f}" y="{y0 + self.h + 16}" text-anchor="middle" font-size="11">{v:g}</text>')
        o(f'<text x="{x0 + w / 2}" y="{y0 + self.h + 34}" text-anchor="middle">{esc(x_label)}</text>')
        o(f'<text x="{x0}" y="{y0 - 8}" font-weight="bold">{esc(title)}</text>')

    def px(self, v):
        return self.x0 + (v - self.lo) / (self.hi - self.lo) * self.w

    def py(self, v):
        return self.y0 + self.h - min(v, self.y_top) / self.y_top * self.h

    def curve(self, points, colour):
        """The model's dashed line; it stops at a value that is infinite,
        which gets the off-scale mark."""
        path, pen = [], "M"
        for x, y in points:
            if not math.isfinite(y):
                self.out.append(off_scale(self.px(x), self.y0, colour, f"model: infinite at {x:g}"))
                pen = "M"
                continue
            path.append(f"{pen}{self.px(x):.1f},{self.py(y):.1f}")
            pen = "L"
        if path:
            self.out.append(f'<path d="{" ".join(path)}" fill="none" stroke="{colour}" stroke-width="1.5" '
                            'stroke-dasharray="5,4"/>')

    def shade_below(self, x_to, text):
        """The region of the x axis left of `x_to`, shaded and labelled."""
        if x_to <= self.lo:
            return
        x1 = self.px(min(x_to, self.hi))
        self.out.append(f'<rect x="{self.x0}" y="{self.y0}" width="{x1 - self.x0:.1f}" height="{self.h}" '
                        f'fill="#f3e3b5" opacity="0.6"><title>{esc(text)}</title></rect>')
        self.out.append(f'<text x="{self.x0 + 4}" y="{self.y0 + 14}" font-size="10" fill="#8a6d1a">'
                        f'{esc(text)}</text>')

    def shade_above(self, x_from, text):
        if x_from >= self.hi:
            return
        x1 = self.px(max(x_from, self.lo))
        self.out.append(f'<rect x="{x1:.1f}" y="{self.y0}" width="{self.x0 + self.w - x1:.1f}" height="{self.h}" '
                        f'fill="#f3e3b5" opacity="0.6"><title>{esc(text)}</title></rect>')
        self.out.append(f'<text x="{self.x0 + self.w - 4}" y="{self.y0 + 14}" font-size="10" fill="#8a6d1a" '
                        f'text-anchor="end">{esc(text)}</text>')


def loss_panel(out, x0, y0, w, rows, value, model_value, title, y_top=None, y_fmt=lambda v: f"{v:g}",
               levels=None, unfinished=False):
    rows = [r for r in rows if not below_round_trip(r)] or rows[:1]
    """One figure against the loss rate: per level the mean of the passed
    runs, their spread, failed runs, and the model; with `unfinished`, the
    runs that did not finish, off the scale."""
    levels = levels or sorted({int(r["level"]) for r in rows})
    losses = sorted({int(r["loss"]) for r in rows})
    messages = int(rows[0]["messages"])
    top_loss = max(losses) if max(losses) > 0 else 10
    curve_losses = sorted(set(losses) | set(range(0, top_loss + 1, 5)))
    passed = {}
    for r in rows:
        if r["status"] == "ok" and value(r) is not None and int(r["level"]) in levels:
            passed.setdefault((int(r["level"]), int(r["loss"])), []).append(value(r))
    if y_top is None:
        finite = [v for vs in passed.values() for v in vs]
        finite += [value(r) for r in rows if r["status"] == "FAILED" and value(r) is not None]
        finite += [model_value(lv, x, messages) for lv in levels for x in losses]
        finite = [v for v in finite if math.isfinite(v)]
        y_top = nice_top(max(finite) * 1.05 if finite else 1.0)
    p = Panel(out, x0, y0, w, losses, y_top, title, "loss rate (%)", y_fmt, x_lo=0, x_hi=top_loss)
    for level in levels:
        colour = COLOURS.get(level, "#000")
        p.curve([(x, model_value(level, x, messages)) for x in curve_losses], colour)
        for loss in losses:
            x = p.px(loss) + offset(level)
            m = model_value(level, loss, messages)
            vs = passed.get((level, loss))
            if vs:
                lo, hi, mv = min(vs), max(vs), mean(vs)
                out.append(f'<line x1="{x:.1f}" y1="{p.py(lo):.1f}" x2="{x:.1f}" y2="{p.py(hi):.1f}" '
                           f'stroke="{colour}" stroke-width="2"/>')
                tip = (f"level {level}, loss {loss} %: {mv:.3f} over {len(vs)} run(s) ({lo:.3f} to {hi:.3f}); "
                       f"model {m:.3f}")
                if mv > y_top:
                    out.append(off_scale(x, p.y0, colour, tip))
                else:
                    out.append(marker(MARKERS.get(level, "circle"), x, p.py(mv), colour, tip))
            for r in rows:
                if int(r["level"]) != level or int(r["loss"]) != loss:
                    continue
                if r["status"] == "FAILED" and value(r) is not None:
                    out.append(cross(x, p.py(value(r)), f"FAILED: level {level}, loss {loss} %, seed {r['seed']}: "
                                     f"{value(r):.3f}; {r['note']}"))
                elif r["status"] == "unfinished" and unfinished:
                    out.append(off_scale(x, p.y0, colour, f"level {level}, loss {loss} %, seed {r['seed']}: "
                                         f"unfinished ({r['note']})"))
    return p


def legend(out, x, y, levels, extra):
    for level in levels:
        out.append(marker(MARKERS.get(level, "circle"), x + 6, y - 4, COLOURS.get(level, "#000")))
        out.append(f'<text x="{x + 16}" y="{y}">level {level}</text>')
        x += 80
    out.append(f'<line x1="{x}" y1="{y - 4}" x2="{x + 22}" y2="{y - 4}" stroke="#000" stroke-dasharray="5,4"/>')
    out.append(f'<text x="{x + 28}" y="{y}">model</text>')
    x += 80
    if "failed" in extra:
        out.append(cross(x + 6, y - 4, "a FAILED run"))
        out.append(f'<text x="{x + 16}" y="{y}">FAILED run</text>')
        x += 100
    out.append(off_scale(x + 6, y - 8, "#555", "off the scale"))
    out.append(f'<text x="{x + 16}" y="{y}">off the scale: infinite, or a run that did not finish</text>')


# ---------------------------------------------------------------------------
# Time against the timeout and the delay.

def number(r, k):
    try:
        return float(r[k]) if r[k] != "" else None
    except (KeyError, ValueError):
        return None


def round_trip(rows, group):
    """The round trip of the group's runs: the median their event logs
    measured, or twice the delay plus the jitter."""
    measured = [number(r, "round_trip_us") for r in group if number(r, "round_trip_us") is not None]
    if measured:
        return median(measured), "measured"
    r = group[0]
    return 2 * float(r["delay"]) + float(r["jitter"]), "2 × delay + jitter"


def median(xs):
    xs = sorted(xs)
    return (xs[(len(xs) - 1) // 2] + xs[len(xs) // 2]) / 2


def loss0(rows, r, keys):
    """The times per message of the passed runs at loss 0 that share `keys`
    with `r` and whose timeout is not below their round trip."""
    return [number(o, "us_per_message") for o in rows if o["status"] == "ok" and o["loss"] == "0"
            and all(o[k] == r[k] for k in keys) and number(o, "us_per_message") is not None
            and not below_round_trip(o)]


def time_model(rows, r):
    """The model's time per message for the settings of `r`, from the runs
    at loss 0 of the same sweep; None without them.
      faithful: E[attempts] x (timeout + overhead), the overhead the median
                over the runs at loss 0 of the level of the time per message
                less its attempts' timeouts;
      early end: (E[attempts] - 1) x timeout + the round trip, the round trip
                the median time per message at loss 0 of the same channel."""
    level, loss, messages, timeout = int(r["level"]), int(r["loss"]), int(r["messages"]), int(r["timeout"])
    channel = ("level", "delay", "jitter", "burst", "early_end")
    if level <= 1 or r["early_end"] == "1":
        base = loss0(rows, r, channel)
        if not base:
            return None
        return models.early_end_us(level, loss, messages, timeout, median(base))
    a0 = models.attempts(level, 0, messages)
    overheads = [us / a0 - float(o["timeout"]) for o in rows if o["status"] == "ok" and o["loss"] == "0"
                 and all(o[k] == r[k] for k in ("level", "jitter", "burst", "early_end"))
                 and (us := number(o, "us_per_message")) is not None and not below_round_trip(o)]
    if not overheads:
        return None
    return models.faithful_us(level, loss, messages, timeout, median(overheads))


def time_panel(out, x0, y0, w, rows, axis):
    """Time per message against `axis` ("timeout" or "delay"), one series
    per level, loss and the other settings; the model dashed."""
    others = [k for k in ("timeout", "delay", "jitter", "burst", "early_end") if k != axis]
    usable = [r for r in rows if number(r, "us_per_message") is not None and r["status"] in ("ok", "FAILED")]
    if not usable:
        return
    series = {}
    for r in usable:
        series.setdefault((int(r["level"]), int(r["loss"])) + tuple(r[k] for k in others), []).append(r)
    xs = sorted({int(r[axis]) for r in usable})
    values = [number(r, "us_per_message") for r in usable]
    models_ = {}
    for key, group in series.items():
        for x in xs:
            probe = dict(group[0])
            probe[axis] = str(x)
            probe["round_trip_us"] = ""
            same = [o for o in group if o[axis] == str(x)]
            if same:
                probe["round_trip_us"] = same[0]["round_trip_us"]
            m = time_model(rows, probe)
            if m is not None and not below_round_trip(probe):
                models_.setdefault(key, []).append((x, m))
    finite = values + [m for pts in models_.values() for _, m in pts if math.isfinite(m)]
    y_top = nice_top(max(finite) * 1.05)
    label = "timeout (µs)" if axis == "timeout" else "delay each way (µs)"
    p = Panel(out, x0, y0, w, xs, y_top, f"µs per message against the {axis}", label, lambda v: f"{v:g}",
              x_lo=min(0, min(xs)) if axis == "delay" else None)
    # The region where the timeout is below the round trip, shaded where
    # every run of the panel shares one round trip's settings; a point of a
    # run in that region is drawn hollow in any case.
    other = "delay" if axis == "timeout" else "timeout"
    if not varies(usable, other) and not varies(usable, "jitter"):
        rt, how = round_trip(rows, usable)
        if axis == "timeout":
            p.shade_below(rt, f"timeout below the round trip ({rt:.0f} µs, {how}): no model")
        else:
            # The round trip grows by two delays: the pair's own part of it is what remains.
            timeout = float(usable[0]["timeout"])
            own = [number(r, "round_trip_us") - 2 * float(r["delay"]) for r in usable
                   if number(r, "round_trip_us") is not None]
            base = median(own) if own else 0.0
            p.shade_above((timeout - base - float(usable[0]["jitter"])) / 2,
                          "timeout below the round trip: no model")
    varied = [k for k in (other, "jitter", "burst", "early_end") if varies(usable, k)]
    columns = key_columns(w)

    def order(item):
        return tuple(int(v) if str(v).isdigit() else -1 for v in item[0])

    for i, (key, group) in enumerate(sorted(series.items(), key=order)):
        level, loss = key[0], key[1]
        colour = LOSS_COLOURS[i % len(LOSS_COLOURS)]
        p.curve(models_.get(key, []), colour)
        by_x = {}
        for r in group:
            by_x.setdefault(int(r[axis]), []).append(r)
        name = f"L{level} {loss} %" + "".join(f" {k[0]}{group[0][k]}" for k in varied)
        for x, rs in sorted(by_x.items()):
            ok = [r for r in rs if r["status"] == "ok"]
            xp = p.px(x) + offset(level)
            if ok:
                v = mean([number(r, "us_per_message") for r in ok])
                below = any(below_round_trip(r) for r in ok)
                out.append(marker(MARKERS.get(level, "circle"), xp, p.py(v), colour,
                                  f"{name}, {axis} {x}: {v:.0f} µs per message over {len(ok)} run(s)"
                                  + ("; the timeout is below the round trip" if below else ""),
                                  fill="white" if below else None))
            for r in rs:
                if r["status"] == "FAILED":
                    out.append(cross(xp, p.py(number(r, "us_per_message")), f"FAILED: seed {r['seed']}: {r['note']}"))
        # The series' name, in the key below the panel.
        kx = x0 + (i % columns) * (w / columns)
        ky = y0 + PANEL_H + 56 + (i // columns) * 16
        out.append(marker(MARKERS.get(level, "circle"), kx + 5, ky - 4, colour))
        out.append(f'<text x="{kx + 14:.1f}" y="{ky}" font-size="11" fill="{colour}">{esc(name)}</text>')
    ky = y0 + PANEL_H + 56 + ((len(series) + columns - 1) // columns) * 16
    out.append(f'<text x="{x0}" y="{ky}" font-size="11" fill="#555">hollow: the timeout is below the round trip, '
               'where the model does not hold</text>')
    return p


def varies(rows, k):
    return len({r[k] for r in rows}) > 1


def key_columns(w):
    """Names in the key under a time panel `w` wide: about 180 pixels each."""
    return max(KEY_COLUMNS, int(w // 180))


def time_series(rows, axis):
    """How many series the time panel against `axis` draws."""
    others = [k for k in ("timeout", "delay", "jitter", "burst", "early_end") if k != axis]
    return len({(r["level"], r["loss"]) + tuple(r[k] for k in others) for r in rows
                if number(r, "us_per_message") is not None and r["status"] in ("ok", "FAILED")})


def write_svg(rows, path):
    levels = sorted({int(r["level"]) for r in rows})
    messages = rows[0]["messages"]
    seeds = sorted({int(r["seed"]) for r in rows})
    # The settings every run shares; a channel without delay, jitter or bursts goes unsaid.
    plain = {"delay": "0", "jitter": "0", "burst": "1"}
    fixed = [f"{k} {rows[0][k]}{' µs' if k in ('timeout', 'delay', 'jitter') else ''}"
             for k in ("timeout", "delay", "jitter", "burst") if not varies(rows, k) and rows[0][k] != plain.get(k)]
    mode = {r["early_end"] for r in rows}
    title = (f"KEL-TCP sweep: {messages} messages per run, seeds {', '.join(str(s) for s in seeds)}"
             + (f", {', '.join(fixed)}" if fixed else "") + f", debug {rows[0]['debug']}, "
             + ("early end" if mode == {"1"} else "faithful attempts" if mode == {"0"} else "both attempt modes"))
    sub = ("points: mean over the seeds of the runs that passed, bar: their spread (lowest to highest); "
           "dashed line: the model; each level a few pixels apart")
    below = sum(1 for r in rows if below_round_trip(r))
    if below:
        sub += (f"; {below} run(s) whose timeout is below the round trip are left out of the figures against "
                "the loss rate")
    head = []
    y = title_lines([(title, 15, True, "#000"), (sub, 12, False, "#555")], 20, 4, WIDTH - 40, head)
    legend_y = y + 30
    top = legend_y + 44
    panel_w = (WIDTH - LEFT - 2 * GAP - 30) // 3
    timed = [r for r in rows if number(r, "us_per_message") is not None and r["status"] in ("ok", "FAILED")]
    time_axes = [k for k in ("timeout", "delay") if varies(timed, k)]
    key_lines = max([(time_series(rows, a) + KEY_COLUMNS - 1) // KEY_COLUMNS for a in time_axes] or [0])
    height = top + PANEL_H + 60 + (PANEL_H + 100 + 16 * (key_lines + 1) if time_axes else 0)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'viewBox="0 0 {WIDTH} {height}" font-family="DejaVu Sans, Arial, sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{height}" fill="white"/>']
    out.extend(head)
    legend(out, LEFT, legend_y, levels, {"failed"} if any(r["status"] == "FAILED" for r in rows) else set())

    def f(k):
        return lambda r: number(r, k)

    loss_panel(out, LEFT, top, panel_w, rows, f("sends_per_message"),
               lambda lv, x, n: models.model(lv, x, n).sends, "data PDU sends per message", unfinished=True)
    loss_panel(out, LEFT + panel_w + GAP, top, panel_w, rows, f("delivered_share"),
               lambda lv, x, n: models.model(lv, x, n).delivered, "share of the messages delivered",
               y_top=1.0, y_fmt=lambda v: f"{v:.1f}")
    given = [lv for lv in levels if lv >= 3]

    def accepted(r):
        s, a = number(r, "sent"), number(r, "accepted_losses")
        return a / s if s and a is not None else None

    if given:
        loss_panel(out, LEFT + 2 * (panel_w + GAP), top, panel_w, rows, accepted,
                   lambda lv, x, n: models.model(lv, x, n).accepted, "share of the messages given up",
                   y_top=1.0, y_fmt=lambda v: f"{v:.1f}", levels=given)
    else:
        out.append(f'<text x="{LEFT + 2 * (panel_w + GAP)}" y="{top + PANEL_H / 2}" fill="#777">'
                   'levels 3 and 4 give messages up: none in this grid</text>')
    if time_axes:
        w = (WIDTH - LEFT - GAP - 60) // 2 if len(time_axes) == 2 else WIDTH - LEFT - 60
        y2 = top + PANEL_H + 100
        for i, axis in enumerate(time_axes):
            time_panel(out, LEFT + i * (w + GAP), y2, w, rows, axis)
    out.append("</svg>")
    save(path, "\n".join(out) + "\n")
