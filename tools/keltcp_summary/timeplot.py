"""The time-sequence graph of a run (--time-plot), from the client's event
log: time runs across, from the client's first send, and the message
number up (0 is the handshake). A mark for each DATA (or SYN) the client
sent, each one its emulator dropped, each answer it took in (the one that
ended the wait, or one that did not: stale, or not what the wait was for),
each message acknowledged and each message given up. A run's story reads
as a staircase: a flat step is a message that took long."""

import math

from .drawing import esc, nice_step, save
from .events import ANSWERS
from .ladder import fit, text_width
from .settings import title_text
from .report import level_text

WIDTH, HEIGHT = 960, 600
LEFT, RIGHT, TOP, BOTTOM = 78, 24, 110, 58
FONT = 11

MARKS = [
    # class, legend text, colour
    ("sent", "DATA (or SYN) sent", "#222222"),
    ("dropped", "dropped by the client's emulator", "#d73027"),
    ("answer", "ACK taken in: the answer awaited", "#1f4e8c"),
    ("other", "ACK taken in: stale, or not the one awaited", "#9a9a9a"),
    ("acked", "message acknowledged", "#3a9a3a"),
    ("given-up", "message given up", "#f39c12"),
]
COLOURS = {k: c for k, _, c in MARKS}


def tick_text(value):
    return f"{value:g}" if abs(value) < 1e6 else f"{value:.3g}"


def mark(kind, x, y):
    colour = COLOURS[kind]
    if kind == "sent":
        return f'<circle class="mark sent" cx="{x:.1f}" cy="{y:.1f}" r="2.6" fill="{colour}"/>'
    if kind == "dropped":
        return (f'<path class="mark dropped" d="M{x - 4:.1f} {y - 4:.1f} L{x + 4:.1f} {y + 4:.1f} M{x - 4:.1f} '
                f'{y + 4:.1f} L{x + 4:.1f} {y - 4:.1f}" stroke="{colour}" stroke-width="1.8"/>')
    if kind in ("answer", "other"):
        fill = colour if kind == "answer" else "none"
        return (f'<path class="mark {kind}" d="M{x - 4:.1f} {y + 4:.1f} L{x + 4:.1f} {y + 4:.1f} L{x:.1f} '
                f'{y - 3:.1f} Z" fill="{fill}" stroke="{colour}" stroke-width="1.2"/>')
    if kind == "acked":
        return (f'<path class="mark acked" d="M{x:.1f} {y - 5:.1f} L{x + 4:.1f} {y:.1f} L{x:.1f} {y + 5:.1f} '
                f'L{x - 4:.1f} {y:.1f} Z" fill="none" stroke="{colour}" stroke-width="1.6"/>')
    return (f'<rect class="mark given-up" x="{x - 4:.1f}" y="{y - 4:.1f}" width="8" height="8" fill="none" '
            f'stroke="{colour}" stroke-width="1.8"/>')


def marks_of(tm):
    """(kind, t µs, message number) for every mark, from the client's log."""
    out = []
    for span in tm.spans:
        y = span.number
        for e in span.events:
            if e.ev == "send" and e.kind in ("DATA", "SYN"):
                out.append(("sent", e.t, y))
            elif e.ev == "drop" and e.kind in ("DATA", "SYN"):
                out.append(("dropped", e.t, y))
            elif e.ev == "recv" and e.kind in ANSWERS:
                out.append(("answer" if e is span.answer else "other", e.t, y))
            elif e.ev == "accepted":
                out.append(("acked", e.t, y))
            elif e.ev == "given_up":
                out.append(("given-up", e.t, y))
    return out


def write_time_plot(run, path):
    save(path, time_plot_svg(run))


def time_plot_svg(run):
    """The graph as SVG text; run.timing holds the client's event log."""
    tm = run.timing
    marks = marks_of(tm)
    t0 = tm.first if tm.first is not None else (tm.client.events[0].t if tm.client.events else 0)
    t_end = max([tm.last or t0] + [t for _, t, _ in marks])
    span_ms = max((t_end - t0) / 1000, 0.001)
    top_msg = max([len(run.client.messages)] + [y for _, _, y in marks] + [1])
    x_step = nice_step(span_ms, 8, whole=False)
    x_top = math.ceil(span_ms / x_step) * x_step
    y_step = nice_step(top_msg, 8)
    y_top = math.ceil((top_msg + 0.5) / y_step) * y_step   # room above the last message's marks
    pw, ph = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
    px = lambda t_us: LEFT + (t_us - t0) / 1000 / x_top * pw
    py = lambda n: TOP + ph - n / y_top * ph

    out = []
    a = out.append
    a(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" viewBox="0 0 {WIDTH} {HEIGHT}" '
      f'font-family="DejaVu Sans, Arial, sans-serif" font-size="{FONT}">')
    a(f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>')
    n = len(run.client.messages)
    title = (f"KEL-TCP time–sequence graph, level {level_text(run.levels)}: {n} message{'s' if n != 1 else ''} "
             f"in {f'{span_ms:,.1f}'.replace(',', ' ')} ms")
    a(f'<text class="title" x="14" y="24" font-size="15" font-weight="bold">{esc(fit(title, WIDTH - 28, 15, True))}'
      '</text>')
    sub = title_text(run.settings) or f"client trace {run.client.name}"
    a(f'<text x="14" y="42" fill="#555">{esc(fit(sub, WIDTH - 28))}</text>')
    logs = f"event log {tm.client.name}" + (f" · {tm.server.name}" if tm.server else "")
    a(f'<text x="14" y="58" fill="#555">{esc(fit(logs, WIDTH - 28))}</text>')

    # The legend, in one or two rows.
    lx, ly = 14, 82
    for kind, text, _ in MARKS:
        w = 16 + text_width(text) + 18
        if lx + w > WIDTH - 14:
            lx, ly = 14, ly + 16
        a(f'<g class="legend" data-mark="{kind}">{mark(kind, lx + 5, ly - 4)}'
          f'<text x="{lx + 14}" y="{ly}">{esc(text)}</text></g>')
        lx += w

    # The axes, their ticks and grid, their names.
    a(f'<g class="x-axis" stroke="#ddd">')
    k = 0
    while k * x_step <= x_top + 1e-9:
        x = LEFT + k * x_step / x_top * pw
        a(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{TOP + ph}"/>')
        k += 1
    a('</g>')
    k = 0
    while k * x_step <= x_top + 1e-9:
        x = LEFT + k * x_step / x_top * pw
        a(f'<text class="x-tick" x="{x:.1f}" y="{TOP + ph + 16}" text-anchor="middle">'
          f'{esc(tick_text(round(k * x_step, 9)))}</text>')
        k += 1
    a('<g class="y-axis" stroke="#ddd">')
    for v in range(0, y_top + 1, y_step):
        a(f'<line x1="{LEFT}" y1="{py(v):.1f}" x2="{LEFT + pw}" y2="{py(v):.1f}"/>')
    a('</g>')
    for v in range(0, y_top + 1, y_step):
        a(f'<text class="y-tick" x="{LEFT - 6}" y="{py(v) + 4:.1f}" text-anchor="end">{v}</text>')
    a(f'<rect x="{LEFT}" y="{TOP}" width="{pw}" height="{ph}" fill="none" stroke="#444"/>')
    a(f'<text class="x-name" x="{LEFT + pw / 2}" y="{HEIGHT - 16}" text-anchor="middle">time since the client\'s '
      'first send (ms)</text>')
    a(f'<text class="y-name" x="18" y="{TOP + ph / 2}" text-anchor="middle" transform="rotate(-90 18 '
      f'{TOP + ph / 2})">message number (0: the handshake)</text>')

    # The marks: sends first, so that what happened to them is drawn on top.
    order = {kind: i for i, (kind, _, _) in enumerate(MARKS)}
    for kind, t, y in sorted(marks, key=lambda m: order[m[0]]):
        a(mark(kind, px(t), py(y)))
    a('</svg>')
    return "\n".join(out) + "\n"
