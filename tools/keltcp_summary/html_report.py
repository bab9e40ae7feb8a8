"""The report of one run as one HTML page (--html): the settings, the
verdict with the invariants, one row per message, the ladder, the totals,
a glossary and both traces. Everything is inside the file (styles, script,
pictures): it opens from file:// on a machine without a network.

Every text that comes from a trace (a message's text is whatever the
client was given) is escaped before it goes in the page. The script is
plain JavaScript; without it the page reads the same, less the choosing:
clicking a row highlights the message's arrows in the ladder and shows
its lines of both traces; a filter keeps some outcomes only.
"""

import bisect
import html
import re

from .align import exchange
from .drawing import save
from .ladder import choose, ladder_svg
from .outcomes import OUTCOME_ORDER, OUTCOMES, describe
from .reader import TraceError
from .report import invariants, level_text, totals

# The ladder of a page: at most 200 messages, 4,000 rows and 900 kB of SVG,
# so that a 200-message run stays near 2 MB with its traces and timeline
# (1.9 MB at level 4 and 50 % loss, its ladder whole); a longer run, or one
# with more resends, is drawn over its first messages, with a note.
MOST_MESSAGES = 200
MOST_ROWS = 4000
LADDER_BYTES = 900_000
# The ladder gets what the rest of the page leaves of 2 MB, and at least
# this much (the traces of a run with many resends can take 2 MB alone).
PAGE_BYTES = 2_000_000
LADDER_FLOOR = 250_000
# Lines of a trace kept in the page: past that, the traces are cut, with
# a note (a message past the cut shows no lines).
MOST_TRACE_LINES = 40000
# A step of the server's trace is told by its first line and those that
# follow, up to the next step: at most this many lines of them are shown.
SERVER_SPAN = 40


def esc(text):
    return html.escape(str(text), quote=True)


def esc_text(text):
    """Escaped for an element's text, where quotes are plain characters."""
    return html.escape(str(text), quote=False)


def printable(data):
    """Bytes of a trace or a message as text to show: UTF-8 where it is,
    every control character but the tab as \\xNN."""
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    return re.sub(r"[\x00-\x08\x0b-\x1f\x7f]", lambda m: f"\\x{ord(m.group()):02x}", text)


def message_text(m, most=160):
    if m.text is None:
        return ""
    text = printable(m.text)
    return text if len(text) <= most else text[:most - 1] + "…"


# The words a newcomer meets in the trace and in this report.
GLOSSARY = [
    ("message", "One line of the client's input, sent as one data PDU: the line, its newline (a last line may "
     "have none) and a NUL byte; the size counts them all."),
    ("PDU, datagram", "One KEL-TCP packet (15 header bytes, then the data), carried in one UDP datagram on the "
     "local machine."),
    ("loss emulator", "The part of each program that throws away a share of the datagrams it is asked to send "
     "(--loss, in percent), as a bad network would. \"[KELTCP-CORE] Perte du paquet\" in a trace is one "
     "datagram it dropped."),
    ("dropped", "Thrown away by the sender's loss emulator: the datagram never left. In the ladder, a cross."),
    ("SYN", "The client's first PDU at level 4: \"I want to connect\". It is resent until answered."),
    ("SYN-ACK", "The server's answer to a SYN: \"I heard you, answer me\". The server resends it until the "
     "client's ACK arrives (see TESA)."),
    ("ACK", "An acknowledgement. It ends the handshake (answering a SYN-ACK), and it tells the client that a "
     "data PDU arrived: its ack number is the sequence bit of the data it answers."),
    ("handshake", "The three-way opening of a connection at level 4: SYN, SYN-ACK, ACK."),
    ("sequence bit", "Each data PDU carries 0 or 1, flipped for every new message. A PDU with the bit the "
     "server does not expect is a repeat of the message it already took in."),
    ("attempt", "One wait of the client for an answer, as long as the timeout (--timeout, in µs). An attempt "
     "in which nothing arrived ends in a resend, or, at levels 3 and 4, may end in an accepted loss."),
    ("timeout", "The length of one attempt. Below the round trip of the machine, answers come after their "
     "attempt has ended: the client resends for nothing and meets stale ACKs."),
    ("TAA", "The client's waiting thread (\"attente_ack\"): for each attempt the client starts it, it waits on "
     "the socket for the answer, and the client stops it when the attempt's time is up. \"TAA: reception "
     "effectuee\" means it took an answer in."),
    ("TESA", "The server's thread that resends the SYN-ACK (\"envoi_syn_ack\") every timeout until the client's "
     "ACK has arrived, then ends (\"Destruction du TESA\")."),
    ("Doublon", "French for a duplicate. \"Pas de pdu recu, envoi d'un doublon\": the client heard nothing and "
     "sends the same PDU again. \"PDU data recu (Doublon)\": the server got a data PDU it already had; it "
     "acknowledges it again but does not deliver it twice."),
    ("acknowledged", "The client got the ACK of the message: it moves on to the next one."),
    ("delivered", "The server printed the message (\"[VARLO] Message Recu : ...\")."),
    ("missing", "Sent by the client but never printed by the server."),
    ("accepted loss, given up", "\"Perte Acceptée\": at levels 3 and 4 the client gives a message up instead "
     "of resending it, when at least eight of its ten latest messages were acknowledged. A message given up "
     "may still have arrived (only its ACK was lost)."),
    ("given up although it had arrived", "Its data reached the server, only the ACKs were lost. The server then "
     "expects the other sequence bit, so the next message, which carries the same bit as this one, is taken "
     "for a repeat and goes missing in its place."),
    ("stale ACK, wrong PDU", "\"mauvais pdu reçu\": the client took in an ACK that is not the one it waits for, "
     "usually the late ACK of an earlier send. The client ignores it and goes on waiting."),
    ("dispatcher rows", "The server's decision for each PDU it takes in: a SYN opens the connection (row 1) or "
     "is a repeat (row 2); an ACK establishes it (row 3); data with the expected bit is new and delivered "
     "(row 4), with the other bit a repeat, acknowledged again (row 5); anything else is unexpected and "
     "ignored (row 6)."),
    ("level", "1: each message sent once, no answer. 2: stop-and-wait, each message resent until its ACK comes. "
     "3: as 2, with accepted losses. 4: as 3, after a handshake."),
    ("sent once", "Level 1: no ACK, no resend; only the server's trace tells whether it arrived."),
    ("invariant", "A rule every correct run keeps, checked by the summary: for example, at level 2 every "
     "message is delivered once, in order."),
    ("settings line", "The first line each program writes on its standard error: the level, loss, timeout, "
     "debug and seed it ran with."),
]


def trace_lines(path):
    """A trace's lines as the summary numbers them (from 1), to embed."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}") from None
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def line_ranges(run, x):
    """For each message (0: the handshake), the lines of each trace that
    tell it: the client's from the line after the previous one's last to its
    own last; the server's around the steps that took in or answered its
    datagrams, up to the next step of the server."""
    client_end = {}
    server_lines = {}
    all_server = sorted(st.line for sts in x.buckets.values() for st in sts
                        if st.side == "server" and st.line is not None)
    for number, steps in x.buckets.items():
        cl = [st.line for st in steps if st.side == "client" and st.line is not None]
        if cl:
            client_end[number] = max(cl)
        server_lines[number] = sorted(st.line for st in steps if st.side == "server" and st.line is not None)
    ranges = {}
    previous_end = 0
    for number in sorted(x.buckets):
        r = {"client": [], "server": []}
        if number in client_end:
            end = client_end[number]
            r["client"] = [(previous_end + 1, end)]
            previous_end = end
        spans = []
        for line in server_lines.get(number, []):
            # The server's next step after this one: found by halving, as a
            # scan of all of them for each would take minutes on a long run.
            at = bisect.bisect_right(all_server, line)
            end = min(all_server[at] - 1, line + SERVER_SPAN) if at < len(all_server) else line + SERVER_SPAN
            start = line
            if spans and start <= spans[-1][1] + 1:
                spans[-1] = (spans[-1][0], max(end, spans[-1][1]))
            else:
                spans.append((start, end))
        r["server"] = spans
        ranges[number] = r
    return ranges


def spans_text(spans):
    return ",".join(f"{a}-{b}" for a, b in spans)


def pick_ladder(run, most=MOST_MESSAGES, budget=LADDER_BYTES):
    """The ladder's SVG and the note on its range: the first `most`
    messages, or as many of them as fit the page's bounds (rows, and
    `budget` bytes)."""
    n = len(run.client.messages)
    count = min(n, most)
    while True:
        ch = choose(run, (1, max(count, 1)), False, most=max(count, 1))
        try:
            svg = ladder_svg(run, ch, MOST_ROWS)
        except TraceError:
            svg = None
        if svg is not None and (len(svg) <= budget or count <= 1):
            break
        if count <= 1:
            return None, f"the ladder of message 1 alone has more than {MOST_ROWS} rows: it is not drawn"
        # Fewer messages, in proportion to what is over (rows are not known
        # before the layout: halve then).
        count = max(1, min(count - 1, int(count * budget / len(svg) * 0.95) if svg else count // 2))
    note = None
    if count < min(n, most) or (most == MOST_MESSAGES and count < n):
        note = (f"The ladder covers messages 1 to {count} of {n}: a longer one would make the page too heavy. "
                f"keltcp-summary --ladder FILE --messages A-B draws any other range.")
    return svg, note


def verdict_section(run):
    checks = invariants(run)
    failed = [text for holds, text in checks if holds is False and not text.startswith("  ")]
    ok = not any(holds is False for holds, _ in checks)
    out = [f'<section id="verdict" class="{"ok" if ok else "failed"}">', "<h2>Verdict</h2>",
           f'<p class="word">{"ok" if ok else "FAILED"}</p>']
    if ok:
        out.append("<p>Every invariant of the protocol that can be checked holds.</p>")
    else:
        out.append(f"<p>{len(failed)} invariant{'s' if len(failed) != 1 else ''} of the protocol "
                   f"fail{'s' if len(failed) == 1 else ''}: the run did not do what the protocol promises.</p>")
    out.append('<ul class="invariants">')
    for holds, text in checks:
        mark = "ok" if holds else "FAILED" if holds is False else "?"
        cls = "ok" if holds else "failed" if holds is False else "unknown"
        if text.startswith("  "):
            out.append(f'<li class="detail">{esc(text.strip())}</li>')
        else:
            out.append(f'<li class="{cls}"><b>{mark}</b> {esc(text)}</li>')
    out.append("</ul>")
    if run.warning:
        out.append(f'<p class="warning"><b>warning:</b> {esc(run.warning)}</p>')
    for note in run.notes:
        out.append(f'<p class="note"><b>note:</b> {esc(note)}</p>')
    if run.client.stopped:
        out.append(f'<p class="note">The client\'s trace stops {esc(run.client.stopped)}.</p>')
    out.append("</section>")
    return out


def filters(msgs):
    """The filter's choices: (value, label), those that match some message."""
    out = [("all", "every message")]
    if any(not plain_row(m) for m in msgs):
        out.append(("not-plain", "not plain: resent, given up or missing"))
    if any(m.attempts > 1 for m in msgs):
        out.append(("resent", "resent or waited more than once"))
    if any(m.given_up for m in msgs):
        out.append(("given-up", "given up"))
    if any(m.delivered is False for m in msgs):
        out.append(("missing", "missing at the server"))
    present = {m.outcome for m in msgs}
    for o in OUTCOME_ORDER:
        if o in present:
            out.append(("outcome:" + o, "only: " + OUTCOMES[o][0].split(":")[0].replace(" {other}", "")))
    return out


def plain_row(m):
    return (m.attempts <= 1 and m.dropped == 0 and m.wrong_acks == 0 and not m.given_up
            and m.delivered is not False)


def row_classes(m):
    tags = []
    if not plain_row(m):
        tags.append("not-plain")
    if m.attempts > 1:
        tags.append("resent")
    if m.given_up:
        tags.append("given-up")
    if m.delivered is False:
        tags.append("missing")
    return " ".join(tags)


def messages_section(run, ranges, times):
    msgs = run.client.messages
    out = ['<section id="messages">', "<h2>Messages</h2>",
           f"<p>{len(msgs)} message{'s' if len(msgs) != 1 else ''}. <span class=\"js-only\" hidden>Click a row to see "
           "its arrows in the ladder and its lines of both traces.</span></p>",
           '<p class="js-only filter-line" hidden><label for="filter">Show </label><select id="filter">']
    for value, text in filters(msgs):
        out.append(f'<option value="{esc(value)}">{esc(text)}</option>')
    out.append('</select> <span id="shown"></span></p>')
    out.append('<div class="wide"><table class="messages"><thead><tr><th>#</th><th>text</th><th>size</th>'
               '<th>attempts</th><th>drops</th><th>outcome</th>'
               + ('<th title="from the end of the message before to its own end, by the client\'s clock">'
                  "time (ms)</th>" if times else "")
               + "</tr></thead><tbody>")
    for m in msgs:
        r = ranges.get(m.number, {"client": [], "server": []})
        colour = OUTCOMES[m.outcome][1]
        out.append(f'<tr data-message="{m.number}" data-outcome="{esc(m.outcome)}" data-tags="{row_classes(m)}" '
                   f'data-client-lines="{spans_text(r["client"])}" data-server-lines="{spans_text(r["server"])}" '
                   f'tabindex="0">'
                   f'<td class="num">{m.number}</td><td class="text">{esc(message_text(m))}</td>'
                   f'<td class="num" data-label="size">{m.size}</td>'
                   f'<td class="num" data-label="attempts">{m.attempts}</td>'
                   f'<td class="num" data-label="drops">{m.dropped}</td>'
                   f'<td class="outcome"><span class="swatch" style="background:{colour}"></span>'
                   f'{esc(describe(m))}</td>'
                   + (f'<td class="num" data-label="time">{esc(times.get(m.number, ""))}</td>' if times else "")
                   + "</tr>")
    if not msgs:
        out.append(f'<tr><td colspan="{7 if times else 6}">no message was sent</td></tr>')
    out.append("</tbody></table></div>")
    out.append('<div id="chosen" class="js-only" hidden><h3 id="chosen-title"></h3>'
               '<div class="two"><div><h4>client trace</h4><pre id="chosen-client"></pre></div>'
               '<div><h4>server trace</h4><pre id="chosen-server"></pre></div></div></div>')
    out.append("</section>")
    return out


def ladder_section(svg, note, run):
    out = ['<section id="ladder">', "<h2>Ladder</h2>",
           "<p>The exchange as a sequence diagram: the client's line on the left, the server's on the right, one "
           "arrow per datagram, a cross where the sender's loss emulator dropped it, a bracket for each attempt "
           "in which nothing arrived. Time runs downward in the order of events (the traces carry no clock)."
           + (" TESA is the server's thread that repeats the SYN-ACK until the client's ACK arrives."
              if 4 in run.levels else "") + "</p>"]
    if note:
        out.append(f'<p class="note">{esc(note)}</p>')
    if svg is not None:
        out.append('<div class="scroll" id="ladder-scroll">')
        out.append(svg)
        out.append("</div>")
    out.append("</section>")
    return out


def totals_section(run):
    out = ['<section id="totals">', "<h2>Totals</h2>", '<table class="totals"><tbody>']
    for label, value, note in totals(run):
        out.append(f'<tr><th scope="row">{esc(label.strip())}</th><td class="num">{value}</td>'
                   f'<td class="note">{esc(note)}</td></tr>')
    out.append("</tbody></table></section>")
    return out


def glossary_section():
    out = ['<section id="glossary">', "<h2>Glossary</h2>", "<dl>"]
    for term, text in GLOSSARY:
        out.append(f"<dt>{esc(term)}</dt><dd>{esc(text)}</dd>")
    out.append("</dl></section>")
    return out


def traces_section(trace_paths, run):
    out = ['<section id="traces">', "<h2>The traces</h2>"]
    names = {"client": run.client.name, "server": run.server.name if run.server else None}
    for side in ("client", "server"):
        if names[side] is None:
            out.append(f"<p>No {side} trace.</p>")
            continue
        lines = trace_lines(trace_paths[side])
        cut = len(lines) > MOST_TRACE_LINES
        shown = lines[:MOST_TRACE_LINES]
        text = "\n".join(printable(line) for line in shown)
        out.append(f'<details><summary>the {side}\'s trace, {esc(names[side])}: {len(lines)} lines'
                   + (f" (the first {MOST_TRACE_LINES} kept here)" if cut else "") + "</summary>")
        out.append(f'<pre class="trace" id="{side}-trace">{esc_text(text)}</pre></details>')
    out.append("</section>")
    return out


STYLE = """
:root { --ok: #2e7d32; --failed: #c62828; --hl: #e6007e; --ink: #1b1b1b; --soft: #5a5a5a; }
* { box-sizing: border-box; }
body { font: 15px/1.45 "DejaVu Sans", Arial, sans-serif; color: var(--ink); margin: 0 auto; max-width: 1100px;
       padding: 0 16px 48px; }
h1 { font-size: 1.5em; margin: 18px 0 4px; }
h2 { font-size: 1.2em; border-bottom: 1px solid #ddd; padding-bottom: 3px; margin-top: 28px; }
nav { display: flex; flex-wrap: wrap; gap: 2px 14px; }
code, pre { font-family: "DejaVu Sans Mono", monospace; font-size: 12.5px; }
#settings pre { white-space: pre-wrap; background: #f6f6f6; padding: 8px; }
#verdict .word { font-size: 1.6em; font-weight: bold; margin: 4px 0; }
#verdict.ok .word { color: var(--ok); }
#verdict.failed .word { color: var(--failed); }
#verdict.failed { border-left: 6px solid var(--failed); padding-left: 10px; }
#verdict.ok { border-left: 6px solid var(--ok); padding-left: 10px; }
.invariants { list-style: none; padding-left: 0; }
.invariants li.failed b { color: var(--failed); }
.invariants li.ok b { color: var(--ok); }
.invariants li.detail { padding-left: 3em; color: var(--failed); }
.wide { overflow-x: auto; }
table { border-collapse: collapse; }
table.messages { width: 100%; }
table.messages th, table.messages td, table.totals th, table.totals td { padding: 3px 8px;
    border-bottom: 1px solid #eee; text-align: left; vertical-align: top; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.text { word-break: break-word; max-width: 28em; }
table.messages tbody tr { cursor: pointer; }
table.messages tbody tr:hover { background: #f3f3f9; }
table.messages tbody tr.selected { background: #fde6f2; outline: 2px solid var(--hl); }
.swatch { display: inline-block; width: 10px; height: 10px; margin-right: 6px; border-radius: 2px; }
.scroll { overflow: auto; max-height: 80vh; border: 1px solid #ddd; }
.scroll svg { display: block; }
#ladder .hl line, #ladder .hl path { stroke: var(--hl) !important; stroke-width: 2.5px; }
#ladder text.hl { fill: var(--hl) !important; font-weight: bold; }
#ladder rect.band.hl { fill: var(--hl) !important; }
#chosen .two { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; }
/* A column no wider than its share: long trace lines scroll in their box. */
#chosen .two > div { min-width: 0; }
#chosen pre { background: #f6f6f6; padding: 6px; overflow: auto; max-height: 50vh; margin: 0; }
pre.trace { max-height: 60vh; overflow: auto; background: #f6f6f6; padding: 6px; }
dt { font-weight: bold; margin-top: 8px; }
dd { margin-left: 1.5em; }
.note, .warning { color: var(--soft); }
.warning { color: #8a5a00; }
@media (max-width: 700px) {
  body { font-size: 14px; padding: 0 8px 32px; }
  #chosen .two { grid-template-columns: 1fr; }
  /* One message a block: its number beside its text, its figures and its outcome. */
  table.messages thead { display: none; }
  table.messages tbody tr { display: grid; grid-template-columns: 2.6em 1fr; border-bottom: 1px solid #ddd;
                            padding: 4px 0; }
  table.messages td { border: 0; padding: 1px 4px; text-align: left; }
  table.messages td:first-child { grid-row: span 6; font-weight: bold; }
  table.messages td:not(:first-child) { grid-column: 2; }
  table.messages td[data-label]::before { content: attr(data-label) " "; color: var(--soft); }
  td.text { max-width: none; }
  .scroll { max-height: 70vh; }
}
@media print {
  .js-only, nav, #chosen, #traces { display: none !important; }
  .scroll { max-height: none; overflow: visible; border: 0; }
  body { max-width: none; font-size: 11pt; }
  tr, li, dt, dd { break-inside: avoid; }
  h2 { break-after: avoid; }
  table.messages tbody tr[hidden] { display: table-row; }
}
"""

SCRIPT = r"""
(function () {
  'use strict';
  function linesOf(id) {
    var el = document.getElementById(id);
    return el ? el.textContent.split('\n') : null;
  }
  var traces = { client: linesOf('client-trace'), server: linesOf('server-trace') };
  function spans(text) {
    if (!text) return [];
    return text.split(',').map(function (s) {
      var ab = s.split('-');
      return [parseInt(ab[0], 10), parseInt(ab[1], 10)];
    });
  }
  function showLines(side, text) {
    var pre = document.getElementById('chosen-' + side);
    var lines = traces[side];
    var list = spans(text);
    if (!lines) { pre.textContent = 'no ' + side + ' trace in this page'; return; }
    if (!list.length) { pre.textContent = 'no line of the ' + side + '\'s trace tells this message'; return; }
    var out = [];
    list.forEach(function (ab, k) {
      if (k > 0) out.push('…');
      for (var i = ab[0]; i <= ab[1] && i <= lines.length; i++) out.push(i + '  ' + lines[i - 1]);
    });
    pre.textContent = out.join('\n');
  }
  var selected = null;
  function choose(tr) {
    document.querySelectorAll('#ladder .hl').forEach(function (el) { el.classList.remove('hl'); });
    if (selected) selected.classList.remove('selected');
    selected = tr;
    tr.classList.add('selected');
    var n = tr.getAttribute('data-message');
    var parts = document.querySelectorAll('#ladder [data-message="' + n + '"]');
    parts.forEach(function (el) { el.classList.add('hl'); });
    var chosen = document.getElementById('chosen');
    chosen.hidden = false;
    var title = 'Message ' + n + ': ' + tr.querySelector('td.outcome').textContent;
    if (!parts.length) title += ' (not drawn in the ladder)';
    document.getElementById('chosen-title').textContent = title;
    showLines('client', tr.getAttribute('data-client-lines'));
    showLines('server', tr.getAttribute('data-server-lines'));
    var first = document.querySelector('#ladder .band[data-message="' + n + '"]') || parts[0];
    if (first) {
      var box = document.getElementById('ladder-scroll');
      var top = first.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
      box.scrollTop = Math.max(0, top - 40);
      box.scrollIntoView({ block: 'nearest' });
    }
  }
  var rows = Array.prototype.slice.call(document.querySelectorAll('#messages tbody tr[data-message]'));
  rows.forEach(function (tr) {
    tr.addEventListener('click', function () { choose(tr); });
    tr.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); choose(tr); }
    });
  });
  function matches(tr, value) {
    if (value === 'all') return true;
    if (value.indexOf('outcome:') === 0) return tr.getAttribute('data-outcome') === value.slice(8);
    return (' ' + tr.getAttribute('data-tags') + ' ').indexOf(' ' + value + ' ') >= 0;
  }
  var filter = document.getElementById('filter');
  function apply() {
    var shown = 0;
    rows.forEach(function (tr) { tr.hidden = !matches(tr, filter.value); if (!tr.hidden) shown++; });
    document.getElementById('shown').textContent = shown + ' of ' + rows.length + ' shown';
  }
  if (filter) { filter.addEventListener('change', apply); apply(); }
  document.querySelectorAll('.js-only[hidden]').forEach(function (el) {
    if (el.id !== 'chosen') el.hidden = false;
  });
})();
"""


def page(run, trace_paths, times=None):
    c = run.client
    x = exchange(run, run.lined_up)
    ranges = line_ranges(run, x)
    # The parts whose size is the run's, first; the ladder takes what is
    # left of the page's size, within its own bounds.
    timeline = timeline_svg(run)
    traces = traces_section(trace_paths, run)
    others = sum(map(len, traces)) + (len(timeline) if timeline else 0) + 150 * len(c.messages)
    svg, note = pick_ladder(run, budget=min(LADDER_BYTES, max(LADDER_FLOOR, PAGE_BYTES - others)))
    level = level_text(run.levels)
    title = f"KEL-TCP run, level {level}: {len(c.messages)} messages"
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           f"<title>{esc(title)}</title>", f"<style>{STYLE}</style></head><body>",
           f"<h1>{esc(title)}</h1>",
           '<nav><a href="#settings">settings</a><a href="#verdict">verdict</a><a href="#messages">messages</a>'
           '<a href="#ladder">ladder</a>' + ('<a href="#timeline">timeline</a>' if getattr(run, "timing", None)
                                             else "")
           + '<a href="#totals">totals</a><a href="#glossary">glossary</a><a href="#traces">traces</a></nav>',
           '<section id="settings"><h2>Settings</h2><pre>']
    lines = [f"client trace  {c.name} (level {level}, debug {c.debug})"]
    lines.append(f"server trace  {run.server.name} (debug {run.server.debug})" if run.server is not None
                 else "server trace  none: outcomes are what the client can know")
    for program in ("client", "server"):
        if program in run.settings:
            lines.append(run.settings[program].line())
        else:
            lines.append(f"{program}: no settings line found")
    out.append(esc("\n".join(lines)) + "</pre></section>")
    out.extend(verdict_section(run))
    out.extend(messages_section(run, ranges, times))
    out.extend(ladder_section(svg, note, run))
    if timeline is not None:
        out.extend(timeline_section(timeline))
    out.extend(totals_section(run))
    out.extend(glossary_section())
    out.extend(traces)
    out.append(f"<script>{SCRIPT}</script></body></html>")
    return "\n".join(out) + "\n"


def message_times(run):
    """Each message's time by the client's event log, in ms, as text: from
    the end of the one before (for the first, from its first send) to its
    own end. None without the event log."""
    tm = getattr(run, "timing", None)
    if tm is None or not getattr(tm, "spans", None):
        return None
    out = {}
    previous = None
    for sp in tm.spans:
        if sp.number and sp.end is not None:
            start = previous if previous is not None else (sp.sends[0].t if sp.sends else None)
            if start is not None:
                out[sp.number] = f"{(sp.end - start) / 1000:.2f}"
        if sp.end is not None:
            previous = sp.end
    return out or None


def timeline_svg(run):
    """The time-sequence graph of the run, as SVG text; None without the
    client's event log."""
    if getattr(run, "timing", None) is None:
        return None
    try:
        from .timeplot import write_time_plot
    except ImportError:
        return None
    import os
    import tempfile
    fd, path = tempfile.mkstemp(suffix=".svg")
    os.close(fd)
    try:
        write_time_plot(run, path)
        with open(path, encoding="utf-8") as f:
            return f.read()
    finally:
        os.unlink(path)


def timeline_section(svg):
    return ['<section id="timeline">', "<h2>Timeline</h2>",
            "<p>The run against the client's clock, from the programs' event logs: time across, the message "
            "number up; each send, drop and answer a mark.</p>",
            '<div class="scroll">', svg, "</div></section>"]


def write_report(run, path, paths, times=None):
    """Writes the page of the run to path; paths are the traces read."""
    if "-" in paths:
        raise TraceError("--html embeds the traces: give them as files, not on standard input")
    trace_paths = {"client": None, "server": None}
    for p in paths:
        if run.client.name == ("standard input" if p == "-" else p):
            trace_paths["client"] = p
        elif run.server is not None:
            trace_paths["server"] = p
    save(path, page(run, trace_paths, times if times is not None else message_times(run)))
