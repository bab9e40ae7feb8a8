"""The plot of a run: one bar per message (its wait attempts, coloured by
outcome), a band of outcomes, and the datagrams the client's emulator
dropped."""

import math

from .drawing import esc, nice_step, save, title_lines
from .outcomes import DROP_COLOUR, LEGEND, OUTCOME_ORDER, OUTCOMES
from .report import level_text
from .settings import title_text

# The plot: one column per message, or per group of messages when there
# are more messages than pixels across.
PLOT_LEFT, PLOT_WIDTH, LEGEND_WIDTH = 70, 760, 280
BARS_HEIGHT, BAND_GAP, BAND_HEIGHT, DROPS_HEIGHT = 250, 6, 14, 90


def axis_top(values, most_ticks):
    """The top of an axis for the columns' values, and its tick step. A few
    columns far above all the others (a stalled machine, a long half-open
    start) would flatten every other bar: the axis then stops a little
    above nearly all of them, and the taller bars are cut and capped in
    black (their tooltips give their values)."""
    ordered = sorted(values) or [0]
    highest = ordered[-1]
    typical = ordered[int(0.98 * (len(ordered) - 1))]
    top = highest if highest <= 2 * typical + 2 else 1.5 * typical + 1
    step = nice_step(max(1, top), most_ticks)
    return max(1, math.ceil(top / step)) * step, step


def write_svg(run, path):
    msgs = run.client.messages
    n = len(msgs)
    per = max(1, math.ceil(n / PLOT_WIDTH))
    columns = [msgs[i:i + per] for i in range(0, n, per)]
    col_w = PLOT_WIDTH / max(1, len(columns))
    bar_w = col_w * 0.8 if col_w >= 4 else col_w

    means = [sum(m.attempts for m in col) / len(col) for col in columns]
    drop_means = [sum(m.dropped for m in col) / len(col) for col in columns]
    att_top, att_step = axis_top(means, 5)
    drop_top, drop_step = axis_top(drop_means, 2)

    width = PLOT_LEFT + PLOT_WIDTH + LEGEND_WIDTH
    # The title, then the run's settings lines and what the columns are, each
    # set in as many lines as the figure's width needs.
    delivered = sum(1 for m in msgs if m.delivered)
    given = sum(1 for m in msgs if m.given_up)
    title = f"KEL-TCP run, level {level_text(run.levels)}: {n} message{'s' if n != 1 else ''} sent"
    if run.server is not None:
        title += f", {delivered} delivered"
    if run.levels != {1}:
        title += f", {given} loss{'es' if given != 1 else ''} accepted"
    sub = "one column per message" if per == 1 else f"one column per {per} messages (means per message)"
    sub += f" · client trace {run.client.name}"
    if run.server is not None:
        sub += f" · server trace {run.server.name}"
    parts = [(title, 16, True, "#000")]
    shown = title_text(run.settings)
    if shown:
        parts.append((shown, 11, False, "#333"))
    parts.append((sub, 12, False, "#555"))
    head = []
    top = title_lines(parts, 20, 4, width - 40, head) + 20

    base = top + BARS_HEIGHT
    band_y = base + BAND_GAP
    drops_y = band_y + BAND_HEIGHT + BAND_GAP
    axis_y = drops_y + DROPS_HEIGHT
    height = axis_y + 56

    out = []
    a = out.append
    a(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
      f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Arial, sans-serif" font-size="12">')
    a(f'<rect width="{width}" height="{height}" fill="white"/>')
    out.extend(head)

    # Axes and grid.
    a('<g stroke="#ddd" stroke-width="1" shape-rendering="crispEdges">')
    v = 0
    while v <= att_top:
        y = base - v / att_top * BARS_HEIGHT
        a(f'<line x1="{PLOT_LEFT}" y1="{y:.1f}" x2="{PLOT_LEFT + PLOT_WIDTH}" y2="{y:.1f}"/>')
        v += att_step
    a('</g>')
    a('<g fill="#333" text-anchor="end">')
    v = 0
    while v <= att_top:
        y = base - v / att_top * BARS_HEIGHT
        a(f'<text x="{PLOT_LEFT - 6}" y="{y + 4:.1f}">{v}</text>')
        v += att_step
    v = drop_step
    while v <= drop_top:
        y = drops_y + v / drop_top * DROPS_HEIGHT
        a(f'<text x="{PLOT_LEFT - 6}" y="{y + 4:.1f}">{v}</text>')
        v += drop_step
    a(f'<text x="{PLOT_LEFT - 6}" y="{band_y + BAND_HEIGHT - 3}" font-size="10">outcome</text>')
    a('</g>')
    mid = top + BARS_HEIGHT / 2
    a(f'<text transform="translate(18 {mid}) rotate(-90)" text-anchor="middle" fill="#333">'
      'wait attempts per message</text>')
    dmid = drops_y + DROPS_HEIGHT / 2
    a(f'<text transform="translate(18 {dmid}) rotate(-90)" text-anchor="middle" fill="#333" font-size="11">'
      'dropped</text>')
    a(f'<text transform="translate(34 {dmid}) rotate(-90)" text-anchor="middle" fill="#333" font-size="11">'
      '(client)</text>')

    # The columns.
    a('<g shape-rendering="crispEdges">')
    for i, col in enumerate(columns):
        x = PLOT_LEFT + i * col_w + (col_w - bar_w) / 2
        first, last = col[0].number, col[-1].number
        label = f"message {first}" if per == 1 else f"messages {first}–{last}"
        counts = {}
        attempts = {}
        for m in col:
            counts[m.outcome] = counts.get(m.outcome, 0) + 1
            attempts[m.outcome] = attempts.get(m.outcome, 0) + m.attempts
        tip = f"{label}: " + ", ".join(f"{counts[o]} {LEGEND[o]}" for o in OUTCOME_ORDER if o in counts)
        tip += f"; {sum(m.attempts for m in col)} attempts, {sum(m.dropped for m in col)} dropped"
        a(f'<g><title>{esc(tip)}</title>')
        stacked = 0
        for o in OUTCOME_ORDER:
            if attempts.get(o) and stacked < att_top:
                upto = min(att_top, stacked + attempts[o] / len(col))
                y, h = base - upto / att_top * BARS_HEIGHT, (upto - stacked) / att_top * BARS_HEIGHT
                a(f'<rect x="{x:.2f}" y="{y:.2f}" width="{bar_w:.2f}" height="{h:.2f}" fill="{OUTCOMES[o][1]}"/>')
                stacked = upto
        if means[i] > att_top:
            a(f'<rect x="{x:.2f}" y="{top}" width="{bar_w:.2f}" height="3" fill="black"/>')
        y = band_y
        for o in OUTCOME_ORDER:
            if counts.get(o):
                h = counts[o] / len(col) * BAND_HEIGHT
                a(f'<rect x="{x:.2f}" y="{y:.2f}" width="{bar_w:.2f}" height="{h:.2f}" fill="{OUTCOMES[o][1]}"/>')
                y += h
        drops = drop_means[i]
        if drops:
            h = min(drops, drop_top) / drop_top * DROPS_HEIGHT
            a(f'<rect x="{x:.2f}" y="{drops_y}" width="{bar_w:.2f}" height="{h:.2f}" fill="{DROP_COLOUR}"/>')
            if drops > drop_top:
                a(f'<rect x="{x:.2f}" y="{axis_y - 3}" width="{bar_w:.2f}" height="3" fill="black"/>')
        a('</g>')
    a('</g>')
    a(f'<g stroke="#333" stroke-width="1" shape-rendering="crispEdges">'
      f'<line x1="{PLOT_LEFT}" y1="{top}" x2="{PLOT_LEFT}" y2="{base}"/>'
      f'<line x1="{PLOT_LEFT}" y1="{base}" x2="{PLOT_LEFT + PLOT_WIDTH}" y2="{base}"/>'
      f'<line x1="{PLOT_LEFT}" y1="{drops_y}" x2="{PLOT_LEFT}" y2="{axis_y}"/>'
      f'<line x1="{PLOT_LEFT}" y1="{drops_y}" x2="{PLOT_LEFT + PLOT_WIDTH}" y2="{drops_y}"/></g>')
    if n and not any(means):
        a(f'<text x="{PLOT_LEFT + PLOT_WIDTH / 2}" y="{top + BARS_HEIGHT / 2}" text-anchor="middle" fill="#777">'
          'no wait attempts: at level 1 each message is sent once</text>')
    if n == 0:
        a(f'<text x="{PLOT_LEFT + PLOT_WIDTH / 2}" y="{top + BARS_HEIGHT / 2}" text-anchor="middle" fill="#777">'
          'no message was sent</text>')

    # Message numbers along the bottom.
    step = nice_step(n, 10) if n else 1
    if per == 1 and col_w >= 28:
        step = 1
    marks = sorted({1} | set(range(step, n + 1, step))) if n else []
    a('<g fill="#333" text-anchor="middle" font-size="11">')
    for k in marks:
        x = PLOT_LEFT + ((k - 1) // per + 0.5) * col_w
        a(f'<line x1="{x:.1f}" y1="{axis_y}" x2="{x:.1f}" y2="{axis_y + 4}" stroke="#333"/>')
        a(f'<text x="{x:.1f}" y="{axis_y + 16}">{k}</text>')
    a('</g>')
    a(f'<text x="{PLOT_LEFT + PLOT_WIDTH / 2}" y="{axis_y + 36}" text-anchor="middle" fill="#333">'
      'message number</text>')

    # Legend.
    lx = PLOT_LEFT + PLOT_WIDTH + 24
    ly = top + 4
    a(f'<text x="{lx}" y="{ly}" font-weight="bold">outcome</text>')
    present = [o for o in OUTCOME_ORDER if any(m.outcome == o for m in msgs)]
    seen = set()
    for o in present:
        if LEGEND[o] in seen:
            continue
        seen.add(LEGEND[o])
        ly += 20
        a(f'<rect x="{lx}" y="{ly - 10}" width="12" height="12" fill="{OUTCOMES[o][1]}"/>')
        a(f'<text x="{lx + 18}" y="{ly}">{esc(LEGEND[o])}</text>')
    ly += 30
    a(f'<rect x="{lx}" y="{ly - 10}" width="12" height="12" fill="{DROP_COLOUR}"/>')
    a(f'<text x="{lx + 18}" y="{ly}">datagrams dropped by the</text>')
    a(f'<text x="{lx + 18}" y="{ly + 15}">client\'s emulator (below)</text>')
    ly += 40
    a(f'<text x="{lx}" y="{ly}" fill="#555" font-size="11">bar height: wait attempts;</text>')
    a(f'<text x="{lx}" y="{ly + 14}" fill="#555" font-size="11">band: the outcome of each message</text>')
    if any(v > att_top for v in means) or any(v > drop_top for v in drop_means):
        a(f'<rect x="{lx}" y="{ly + 24}" width="12" height="3" fill="black"/>')
        a(f'<text x="{lx + 18}" y="{ly + 30}" fill="#555" font-size="11">a bar cut at the end of its axis</text>')
    a('</svg>')
    save(path, "\n".join(out) + "\n")
