"""The ladder of a run (--ladder, SVG; --mermaid, a Mermaid sequence
diagram): the client's and the server's lines, one arrow per datagram that
left a sender's emulator or was dropped by it, what the receiver did with
it, the client's silent wait attempts and their outcomes, and each
message's outcome from the summary.

The traces carry no clock: time runs downward in the order of events, the
order in which the two traces can be read together (a datagram is sent
before it is taken in).
"""

from . import ladder_scale
from .align import exchange
from .drawing import DEFAULT_COUNT, MOST_MESSAGES, MOST_ROWS, esc, save
from .outcomes import DROP_COLOUR, LEGEND, OUTCOME_ORDER, OUTCOMES, describe
from .reader import TraceError
from .report import level_text, shown_text


CLIENT_NAME = "client (UDP 13488)"
SERVER_NAME = "server (UDP 13487)"

# The picture, in pixels: a band of outcome colours and the message labels
# on the left, the client's notes, its line, the space the arrows cross,
# the server's line and its notes.
WIDTH = 960
CLIENT_X, SERVER_X = 360, 720
ROW = 20
FONT = 11
HANDSHAKE_COLOUR = "#8a8a8a"
SERVER_COLOUR = "#1f4e8c"
CLIENT_COLOUR = "#222222"
NOT_TAKEN_COLOUR = "#9a9a9a"

# What the server did with a datagram, in plain words; the number is the
# row of its dispatcher's table, as docs/traces.md lists them.
ROWS = {1: "SYN: connection opened (row 1)", 2: "SYN again: no answer (row 2)",
        3: "ACK: connected (row 3)", 4: "new data: delivered (row 4)",
        5: "repeat: ACK again (row 5)", 6: "unexpected: ignored (row 6)",
        "L1": "level 1: delivered", "error": "receive error", None: "taken in"}


def text_width(text, size=FONT, bold=False):
    """A generous estimate of the width of a text in DejaVu Sans."""
    return len(text) * size * (0.68 if bold else 0.63)


def fit(text, width, size=FONT, bold=False):
    while text and text_width(text, size, bold) > width:
        text = text[:-2] + "…"
    return text


def label(d):
    """A datagram as the dissector's Info column shows it."""
    kind = d.kind
    out = kind
    if getattr(d, "seq", None) is not None:
        out += f" seq={d.seq}"
    if getattr(d, "ack", None) is not None:
        out += f" ack={d.ack}"
    if kind == "DATA":
        size = d.message.size if d.message is not None and d.message.size is not None else "?"
        out += f" len={size}"
    return out


def received_note(st):
    what = st.what
    if what == "wrong PDU" and st.datagram is not None and st.datagram.ack is not None:
        return f"wrong PDU: ACK ack={st.datagram.ack}"
    return {"SYN-ACK": "SYN-ACK: ACK sent", "SYN-ACK again": "SYN-ACK again: ACK sent",
            "right ACK": "right ACK", "wrong PDU": "wrong PDU", "not a SYN-ACK": "not a SYN-ACK"}[what]


def plain(m, datagrams):
    """A message with nothing to see: sent once, not dropped, answered at
    the first attempt, delivered (or acknowledged)."""
    return (len(datagrams) == 1 and m.dropped == 0 and m.attempts <= 1 and m.wrong_acks == 0
            and m.outcome in ("delivered", "acked", "sent-delivered", "sent"))


class Choice:
    def __init__(self):
        self.messages = []        # the messages drawn, in order
        self.handshake = False    # the handshake is drawn
        self.interesting = False  # only the messages that were not plain
        self.title = ""
        self.clipped = None       # a range that ran past the last message, told


def choose(run, first_last, interesting, most=MOST_MESSAGES):
    msgs = run.client.messages
    n = len(msgs)
    datagrams = {}
    for d in run.client.datagrams:
        datagrams.setdefault(d.message.number if d.message is not None else 0, []).append(d)
    ch = Choice()
    ch.interesting = interesting
    if first_last is not None:
        a, b = first_last
        if a > max(n, 1):
            raise TraceError(f"--messages {a}-{b}: the run has {n} message{'s' if n != 1 else ''}")
        if b > n:
            ch.clipped = f"--messages {a}-{b}: the run has {n} messages; the ladder draws {a}-{n}"
        candidates = msgs[a - 1:min(b, n)]
    else:
        a = 1
        candidates = msgs
    if interesting:
        picked = [m for m in candidates if not plain(m, datagrams.get(m.number, []))]
    else:
        picked = list(candidates)
    if first_last is None:
        picked = picked[:DEFAULT_COUNT]
    if len(picked) > most:
        raise TraceError(f"--messages {a}-{first_last[1]}: {len(picked)} messages to draw, more than the ladder's "
                         f"bound of {most}: choose a shorter range")
    ch.messages = picked
    shake = datagrams.get(0, [])
    plain_shake = (len(shake) == 2 and not any(d.dropped for d in shake) and run.client.handshake_attempts == 2)
    ch.handshake = bool(shake) and a == 1 and not (interesting and plain_shake)
    what = "messages with a resend, a drop, a stale ACK or a loss" if interesting else "messages"
    if picked:
        span = (f"{picked[0].number}" if len(picked) == 1 else f"{picked[0].number}–{picked[-1].number}")
        ch.title = f"{what} {span} of {n}" if not interesting else f"{len(picked)} {what}, {span} of {n}"
    else:
        ch.title = f"no message of {n}"
    return ch


class Row:
    def __init__(self):
        self.left = None          # (text, colour, attributes): the client's note
        self.right = None         # the server's note
        self.full = None          # a text across the picture (a message's outcome, a gap in the range)
        self.tag = None           # a message's label, in the band
        self.datagram = None      # what a note of a datagram taken in is about (the client's or the server's)
        self.bucket = None        # the message it belongs to (0: the handshake)


class Arrow:
    def __init__(self, d, from_client, row):
        self.datagram = d
        self.from_client = from_client
        self.row = row            # where it leaves
        self.end = None           # the row where its receiver took it in
        self.dropped = d.dropped
        self.not_taken = False    # left the emulator, never taken in by the client
        self.message = None
        self.stub = False         # its send is not drawn: it starts two rows above its end
        self.bucket = None        # the message it is drawn with (0: the handshake)


class Layout:
    def __init__(self):
        self.rows = []
        self.arrows = []
        self.brackets = []        # (first row, last row)
        self.bands = []           # (first row, last row, colour)
        self.row_steps = {}       # row -> the steps drawn on it (for the ladder to scale)

    def row(self, at_least=None):
        if at_least is not None:
            while len(self.rows) < at_least:
                self.rows.append(Row())
        self.rows.append(Row())
        return len(self.rows) - 1


def lay_out(run, ch, most_rows=MOST_ROWS):
    x = exchange(run, run.lined_up)
    lay = Layout()
    delivered = {i: m for i, m in enumerate(run.delivered_in_order)}
    rows_of = {}                  # id(step) -> its row
    arrows_of = {}                # id(datagram) -> its Arrow
    buckets = ([0] if ch.handshake else []) + [m.number for m in ch.messages]
    previous = 0 if ch.interesting else None
    for number in buckets:
        if previous is not None and number > previous + 1:
            r = lay.row()
            lay.rows[r].full = (f"… {gap_text(previous, number, ch.interesting)} …", "#777777", "gap")
        previous = number
        m = run.client.messages[number - 1] if number else None
        colour = OUTCOMES[m.outcome][1] if m is not None else HANDSHAKE_COLOUR
        first = None
        rows_before, arrows_before = len(lay.rows), len(lay.arrows)
        attempt_row = None
        last_client = None        # the row and kind of the latest client step drawn
        end_step = None
        for st in x.buckets.get(number, []):
            if st.side == "client":
                if st.kind == "end":
                    end_step = st
                    continue
                if st.kind == "attempt":
                    attempt_row = last_client[0] if last_client is not None else None
                    continue
                if st.kind == "send":
                    # A resend leaves on the row of the timeout that caused
                    # it; any other send on a row of its own, below the
                    # arrow that brought what it answers.
                    if last_client is not None and last_client[1] == "silent" and last_client[0] == len(lay.rows) - 1:
                        r = last_client[0]
                    else:
                        r = lay.row()
                    d = st.datagram
                    a = Arrow(d, True, r)
                    a.message = d.message
                    lay.arrows.append(a)
                    arrows_of[id(d)] = a
                elif st.kind == "silent":
                    r = lay.row()
                    lay.rows[r].left = (f"timeout: {st.what}", CLIENT_COLOUR, "attempt")
                    if attempt_row is not None:
                        lay.brackets.append((attempt_row, r))
                    attempt_row = None
                else:  # receive
                    sent = arrows_of.get(id(st.datagram)) if st.datagram is not None else None
                    r = lay.row(sent.row + 2 if sent is not None else None)
                    lay.rows[r].left = (received_note(st), CLIENT_COLOUR, "received")
                    if sent is not None:
                        sent.end = r
                        lay.rows[r].datagram = sent.datagram
                    else:
                        # Sent before the range, or without the server's trace.
                        a = Arrow(st.datagram or Guess(st), False, max(0, r - 2))
                        lay.rows[r].datagram = a.datagram
                        a.end = r
                        a.stub = True
                        lay.arrows.append(a)
                    attempt_row = None
                last_client = (r, st.kind)
            else:
                if st.kind == "take":
                    e = st.datagram
                    sent = arrows_of.get(id(e.datagram)) if e.datagram is not None else None
                    r = lay.row(sent.row + 2 if sent is not None else None)
                    lay.rows[r].right = (ROWS.get(e.row, "taken in"), SERVER_COLOUR, e.row)
                    lay.rows[r].datagram = e.datagram
                    if sent is not None:
                        sent.end = r
                elif st.kind == "send":
                    sd = st.datagram
                    r = lay.row()
                    if sd.event is None:
                        lay.rows[r].right = ("TESA repeats the SYN-ACK", SERVER_COLOUR, "tesa")
                    a = Arrow(sd, False, r)
                    a.not_taken = not sd.dropped and sd.taken is None
                    lay.arrows.append(a)
                    arrows_of[id(sd)] = a
                else:
                    dm = delivered.get(st.what)
                    r = lay.row()
                    lay.rows[r].right = (f"message {dm.number if dm else '?'} delivered", SERVER_COLOUR, "delivered")
            rows_of[id(st)] = r
            lay.row_steps.setdefault(r, []).append(st)
            if first is None:
                first = r
        r = lay.row()
        if m is not None:
            lay.rows[r].full = (f"message {m.number} «{shown_text(m.text, 24)}»: {describe(m)}"
                                if m.text is not None else f"message {m.number}: {describe(m)}", colour, "outcome")
        else:
            lay.rows[r].full = (f"handshake: connected after {run.client.handshake_attempts} attempts",
                                colour, "outcome")
        if first is None:
            first = r
        lay.rows[first].tag = ("handshake" if m is None else f"message {m.number}", colour)
        lay.bands.append((first, r, colour))
        for row in lay.rows[rows_before:]:
            row.bucket = number
        for arrow in lay.arrows[arrows_before:]:
            arrow.bucket = number
        if len(lay.rows) > most_rows:
            raise TraceError(f"the ladder of {ch.title} has more than {most_rows} rows: choose a shorter range "
                             "with --messages")
    return lay, x


def answers_message(d):
    """The message whose datagram the server's datagram `d` answers, when
    the traces line up."""
    e = getattr(d, "event", None)
    if e is None or e.datagram is None:
        return None
    return e.datagram.message


class Guess:
    """A datagram the client took in, known only from what it made of it."""

    def __init__(self, st):
        self.kind = "SYN-ACK" if st.what in ("SYN-ACK", "SYN-ACK again") else "ACK"
        self.seq = 0 if self.kind == "SYN-ACK" else None
        self.ack = 0 if self.kind == "SYN-ACK" else (st.message.seq if st.what == "right ACK" else None)
        self.dropped = False
        self.message = None


# ---------------------------------------------------------------------------
# SVG.

def write_ladder_svg(run, ch, path):
    save(path, ladder_svg(run, ch))


def ladder_svg(run, ch, most_rows=MOST_ROWS):
    """The ladder as the text of an SVG picture. Each arrow's group, each
    band and each note carries data-message, the message it is drawn with
    (0: the handshake), for a page that shows one message's part."""
    lay, x = lay_out(run, ch, most_rows)
    out = []
    a = out.append

    # The head: title, what the picture is, the legend.
    title = f"KEL-TCP ladder, level {level_text(run.levels)}: {ch.title}"
    sub = "time runs downward in the order of events (the traces carry no clock)"
    # With the event logs, time runs downward to scale.
    timing = getattr(run, "timing", None)
    scale = None
    if timing is not None:
        scale = ladder_scale.scaled_rows(run, timing, lay, 0, ROW)
    if scale is not None:
        bar_px = scale.bar_us * scale.px_per_us
        sub = (f"time runs downward to scale: {ladder_scale.duration_text(scale.bar_us)} per {bar_px:.0f} px (the bar "
               f"at the right); {scale.moves} row{'s' if scale.moves != 1 else ''} moved down to keep texts apart")
    names = f"client trace {run.client.name}" + (f" · server trace {run.server.name}" if run.server else "")
    if run.server is None:
        names += " · no server trace: arrows end at the server's line without its row"
    elif not run.lined_up:
        names += " · the traces do not line up: drawn from the client's trace"
    head = [(f'<text x="14" y="26" font-size="16" font-weight="bold">{esc(fit(title, WIDTH - 28, 16, True))}</text>'),
            (f'<text x="14" y="44" fill="#555">{esc(fit(sub, WIDTH - 28))}</text>'),
            (f'<text x="14" y="60" fill="#555">{esc(fit(names, WIDTH - 28))}</text>')]
    legend = []
    shown = [m.outcome for m in ch.messages]
    seen = set()
    for o in OUTCOME_ORDER:
        if o in shown and LEGEND[o] not in seen:
            seen.add(LEGEND[o])
            legend.append(("swatch", OUTCOMES[o][1], LEGEND[o]))
    legend.append(("cross", DROP_COLOUR, "dropped by the sender's emulator"))
    legend.append(("bracket", CLIENT_COLOUR, "a wait attempt (the client's waiting thread, TAA) in which "
                   "nothing arrived"))
    if any(row.right is not None and row.right[2] == "tesa" for row in lay.rows):
        legend.append(("text", SERVER_COLOUR, "TESA: the server's thread that repeats the SYN-ACK until the "
                       "client's ACK arrives"))
    if any(ar.not_taken for ar in lay.arrows):
        legend.append(("dash", NOT_TAKEN_COLOUR, "never taken in by the client"))
    lx, ly = 14, 82
    for kind, colour, text in legend:
        w = (0 if kind == "text" else 22) + text_width(text) + 18
        if lx + w > WIDTH - 14:
            lx, ly = 14, ly + 18
        if kind == "text":  # a word of the picture, explained
            head.append(f'<text x="{lx}" y="{ly}" fill="{colour}">{esc(text)}</text>')
            lx += w
            continue
        if kind == "swatch":
            head.append(f'<rect x="{lx}" y="{ly - 9}" width="12" height="12" fill="{colour}"/>')
        elif kind == "cross":
            head.append(cross(lx + 6, ly - 3, colour))
        elif kind == "bracket":
            head.append(f'<path d="M{lx + 10} {ly - 10} h-5 v14 h5" fill="none" stroke="{colour}" stroke-width="1.5"/>')
        else:
            head.append(f'<line x1="{lx}" y1="{ly - 3}" x2="{lx + 14}" y2="{ly - 3}" stroke="{colour}" '
                        'stroke-width="1.5" stroke-dasharray="4 3"/>')
        head.append(f'<text x="{lx + 20}" y="{ly}">{esc(text)}</text>')
        lx += w
    top = ly + 22                 # the lifelines' heads
    y0 = top + 44                 # the first row
    y = (lambda r: y0 + scale.ys[r]) if scale is not None else (lambda r: y0 + r * ROW)
    height = int(y(len(lay.rows)) + 24)

    a(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" viewBox="0 0 {WIDTH} {height}" '
      f'font-family="DejaVu Sans, Arial, sans-serif" font-size="{FONT}">')
    a('<defs><marker id="head" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
      'orient="auto-start-reverse"><path d="M0 0 L10 5 L0 10 z" fill="context-stroke"/></marker>'
      f'<marker id="head-client" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
      f'orient="auto"><path d="M0 0 L10 5 L0 10 z" fill="{CLIENT_COLOUR}"/></marker>'
      f'<marker id="head-server" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
      f'orient="auto"><path d="M0 0 L10 5 L0 10 z" fill="{SERVER_COLOUR}"/></marker>'
      f'<marker id="head-grey" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
      f'orient="auto"><path d="M0 0 L10 5 L0 10 z" fill="{NOT_TAKEN_COLOUR}"/></marker></defs>')
    a(f'<rect width="{WIDTH}" height="{height}" fill="white"/>')
    out.extend(head)
    if scale is not None:
        a(f'<g class="time-scale" data-px-per-us="{scale.px_per_us:.6g}" data-bar-us="{scale.bar_us:g}">'
          f'<line x1="{WIDTH - 8}" y1="{y0}" x2="{WIDTH - 8}" y2="{y0 + bar_px:.1f}" stroke="#555" stroke-width="2"/>'
          f'<text x="{WIDTH - 12}" y="{y0 + 10}" text-anchor="end" fill="#555">'
          f'{esc(ladder_scale.duration_text(scale.bar_us))}</text></g>')

    # The two lines.
    bottom = y(len(lay.rows)) + 4
    for cx, name, colour in ((CLIENT_X, CLIENT_NAME, CLIENT_COLOUR), (SERVER_X, SERVER_NAME, SERVER_COLOUR)):
        a(f'<rect x="{cx - 80}" y="{top}" width="160" height="24" rx="4" fill="#f2f2f2" stroke="{colour}"/>')
        a(f'<text x="{cx}" y="{top + 16}" text-anchor="middle" font-weight="bold" fill="{colour}">{esc(name)}</text>')
        a(f'<line x1="{cx}" y1="{top + 24}" x2="{cx}" y2="{bottom}" stroke="{colour}" stroke-width="1.5"/>')

    # The messages' bands.
    for first, last, colour in lay.bands:
        a(f'<rect class="band" data-message="{lay.rows[first].bucket}" x="6" y="{y(first) - 9}" width="6" '
          f'height="{y(last) - y(first) + 16}" fill="{colour}"/>')

    # The silent attempts.
    for first, last in lay.brackets:
        bx = CLIENT_X - 6
        a(f'<path class="attempt" d="M{CLIENT_X} {y(first) + 3} H{bx} V{y(last)} H{CLIENT_X}" fill="none" '
          f'stroke="{CLIENT_COLOUR}" stroke-width="1.2"/>')

    # The arrows, then every text above them.
    labels = []
    labelled = set()              # (row, from the client): a row has one label on each side
    mid = (CLIENT_X + SERVER_X) / 2
    for ar in lay.arrows:
        d = ar.datagram
        x1, x2 = (CLIENT_X, SERVER_X) if ar.from_client else (SERVER_X, CLIENT_X)
        colour = CLIENT_COLOUR if ar.from_client else SERVER_COLOUR
        y1 = y(ar.row)
        kind = getattr(d, "kind", "?")
        attrs = (f'class="datagram" data-from="{"client" if ar.from_client else "server"}" data-kind="{kind}" '
                 f'data-dropped="{1 if ar.dropped else 0}"'
                 + (f' data-message="{ar.message.number if ar.message is not None else ar.bucket}"'
                    if ar.message is not None or ar.bucket is not None else "")
                 + (f' data-answers="{answered.number}"' if (answered := answers_message(d)) is not None else ""))
        a(f'<g {attrs}>')
        if ar.dropped:
            # Shallow, so that it passes above the label of the next row.
            xe, ye = mid, y1 + 0.4 * ROW
            a(f'<line x1="{x1}" y1="{y1}" x2="{xe}" y2="{ye}" stroke="{DROP_COLOUR}" stroke-width="1.3"/>')
            a(cross(xe, ye, DROP_COLOUR))
        else:
            ye = y(ar.end) if ar.end is not None else y1 + 2 * ROW
            grey = ar.not_taken
            stroke = NOT_TAKEN_COLOUR if grey else colour
            head = "head-grey" if grey else ("head-client" if ar.from_client else "head-server")
            dash = ' stroke-dasharray="4 3"' if grey else ""
            a(f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{ye}" stroke="{stroke}" stroke-width="1.3"{dash} '
              f'marker-end="url(#{head})"/>')
        a('</g>')
        # The label sits above where the arrow leaves, on a white ground
        # that the arrows of other rows pass under.
        if (ar.row, ar.from_client) in labelled:
            continue              # an arrow from before the range, where another leaves
        labelled.add((ar.row, ar.from_client))
        text = fit(label(d), SERVER_X - CLIENT_X - 60)
        w = text_width(text)
        lx = x1 + 8 if ar.from_client else x1 - 8
        bx = lx - 2 if ar.from_client else lx - w - 2
        anchor = "start" if ar.from_client else "end"
        labels.append(f'<rect x="{bx:.1f}" y="{y1 - 14}" width="{w + 4:.1f}" height="12" fill="white" '
                      'fill-opacity="0.92"/>')
        labels.append(f'<text class="label" x="{lx}" y="{y1 - 4}" text-anchor="{anchor}" '
                      f'fill="{DROP_COLOUR if ar.dropped else colour}">{esc(text)}</text>')
    out.extend(labels)
    a('<g stroke="white" stroke-width="4" stroke-linejoin="round" paint-order="stroke">')
    for r, row in enumerate(lay.rows):
        yy = y(r) + 4
        dm = f'data-message="{row.bucket}" ' if row.bucket is not None else ""
        if row.tag is not None:
            text, colour = row.tag
            a(f'<text class="tag" {dm}x="18" y="{yy}" font-weight="bold" fill="{colour}">{esc(text)}</text>')
        if row.left is not None:
            text, colour, what = row.left
            a(f'<text class="client-note" {dm}data-what="{esc(str(what))}" x="{CLIENT_X - 12}" y="{yy}" '
              f'text-anchor="end" fill="{colour}">{esc(fit(text, CLIENT_X - 110))}</text>')
        if row.right is not None:
            text, colour, what = row.right
            a(f'<text class="server-note" {dm}data-row="{esc(str(what))}" x="{SERVER_X + 10}" y="{yy}" '
              f'fill="{colour}">{esc(fit(text, WIDTH - SERVER_X - 24))}</text>')
        if row.full is not None:
            text, colour, what = row.full
            a(f'<text class="{what}" {dm}x="18" y="{yy}" font-weight="bold" fill="{colour}">'
              f'{esc(fit(text, WIDTH - 36, bold=True))}</text>')
    a('</g>')
    a('</svg>')
    return "\n".join(out) + "\n"


def cross(cx, cy, colour):
    return (f'<path class="cross" d="M{cx - 5} {cy - 5} L{cx + 5} {cy + 5} M{cx - 5} {cy + 5} L{cx + 5} {cy - 5}" '
            f'stroke="{colour}" stroke-width="2.4"/>')


# ---------------------------------------------------------------------------
# Mermaid.

def rgba(colour, alpha):
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return f"rgba({r}, {g}, {b}, {alpha})"


def mermaid_text(text):
    """A text as a Mermaid message or note takes it: ";" and "#" have a
    meaning of their own, and so have "<" and ">" in some viewers; each
    becomes its entity code, as does any control character."""
    out = []
    for ch in text:
        if ch in ";#<>&" or not ch.isprintable():
            out.append(f"#{ord(ch)};")
        else:
            out.append(ch)
    return "".join(out)


def write_ladder_mermaid(run, ch, path):
    """The ladder's layout, row by row, as Mermaid statements: each band a
    coloured block under its message's label, each arrow where it leaves
    (an arrow from before the range where it is taken in), each note where
    the picture writes it. A note about a datagram names it when its arrow
    is not the statement just before."""
    lay, _ = lay_out(run, ch)  # the same choice, and the same bound, as the picture
    out = ["```mermaid", "sequenceDiagram",
           f"    participant C as {CLIENT_NAME}", f"    participant S as {SERVER_NAME}",
           f"    %% KEL-TCP ladder, level {level_text(run.levels)}: {ch.title}. "
           "Time runs downward in the order of events: the traces carry no clock."]
    w = lambda line: out.append("    " + line)
    leaving = {}                  # row -> the arrows that leave from it, in order
    arriving = {}                 # row -> the arrows from before the range taken in on it
    for ar in lay.arrows:
        (arriving.setdefault(ar.end, []) if ar.stub else leaving.setdefault(ar.row, [])).append(ar)
    starts = {first: colour for first, _, colour in lay.bands}
    ends = {last for _, last, _ in lay.bands}
    last = None                   # the datagram of the statement just written, if an arrow
    for r, row in enumerate(lay.rows):
        if row.full is not None and row.full[2] == "gap":
            w(f"Note over C,S: {mermaid_text(row.full[0])}")
        if r in starts:
            w(f"rect {rgba(starts[r], 0.14)}")
            w(f"Note over C,S: {mermaid_text(row.tag[0])}")
        if row.left is not None and row.left[2] == "attempt":
            w(f"Note over C: {mermaid_text(row.left[0])}")
            last = None
        for ar in leaving.get(r, []):
            d = ar.datagram
            arrow = ("C-xS" if d.dropped else "C->>S") if ar.from_client else ("S-xC" if d.dropped else "S->>C")
            tesa = " (TESA)" if not ar.from_client and d.event is None else ""
            w(f"{arrow}: {mermaid_text(label(d))}{tesa}{' (dropped)' if d.dropped else ''}")
            last = d
            if ar.not_taken:
                w("Note left of C: never taken in")
                last = None
        for ar in arriving.get(r, []):
            w(f"S->>C: {mermaid_text(label(ar.datagram))}")
            last = ar.datagram
        for side, note in (("left of C", row.left), ("right of S", row.right)):
            if note is None or note[2] in ("attempt", "tesa"):
                continue
            text, d = note[0], row.datagram
            if d is not None and last is not d and note[2] != "delivered":
                text = f"{text} ({label(d)})"
            w(f"Note {side}: {mermaid_text(text)}")
            last = None
        if row.full is not None and row.full[2] == "outcome":
            w(f"Note over C,S: {mermaid_text(row.full[0])}")
            last = None
        if r in ends:
            w("end")
    out.append("```")
    save(path, "\n".join(out) + "\n")


def gap_text(previous, number, interesting):
    count = number - previous - 1
    span = f"{previous + 1}" if count == 1 else f"{previous + 1}–{number - 1}"
    if interesting:
        return f"message{'s' if count > 1 else ''} {span} went through at once, not drawn"
    return f"message{'s' if count > 1 else ''} {span}, not drawn"
