"""Two runs side by side (--compare RUN_A RUN_B): their settings, their
totals beside the model's expectation for each, the differences in
words, and, as a page (--html), the ladders of their first messages."""

import html
import math
import sys

from .drawing import save
from .html_report import pick_ladder
from .model import attempts as model_attempts
from .reader import TraceError
from .report import invariants, level_text
from .runfolder import RunFolder

# The messages whose ladders the page shows, from each run's first.
LADDER_MESSAGES = 10

def expected_attempts(level, loss, messages):
    """The model's wait attempts per message, and its name: at level 2,
    1/(1-p)^2 (a data PDU and its ACK both get through); at levels 3 and 4
    the eight-of-ten rule gives some messages up at their first silent
    attempt; at level 1 the client waits for nothing. (None, "") when the
    run's level or loss is unknown, or no message can complete."""
    if level is None or loss is None:
        return None, ""
    if level <= 1:
        return 0.0, "level 1: the client waits for no answer"
    value = model_attempts(level, loss, max(messages, 1))
    if not math.isfinite(value):
        return None, ""
    return value, "stop-and-wait: 1/(1-p)²" if level == 2 else "the eight-of-ten rule over stop-and-wait"


class Side:
    """One run of the comparison, with the figures the comparison states."""

    def __init__(self, name, path, load):
        folder = RunFolder(path)
        self.name = name
        self.path = path
        self.run = folder.load(load, True, (), False, folder.input())
        run = self.run
        msgs = run.client.messages
        self.messages = len(msgs)
        self.attempts = sum(m.attempts for m in msgs)
        self.per_message = self.attempts / self.messages if self.messages else 0.0
        self.resends = sum(m.sends - 1 for m in msgs)
        self.given_up = sum(1 for m in msgs if m.given_up)
        self.delivered = sum(1 for m in msgs if m.delivered) if run.server is not None else None
        self.missing = sum(1 for m in msgs if m.delivered is False) if run.server is not None else None
        self.stale = sum(m.wrong_acks for m in msgs)
        self.handshake = run.client.handshake_attempts if 4 in run.levels else None
        self.client_sent = len(run.client.datagrams)
        self.client_drops = run.client.drops
        self.ok = not any(holds is False for holds, _ in invariants(run))
        settings = run.settings.get("client") or run.settings.get("server")
        self.fields = dict(settings.fields) if settings is not None else {}
        self.level = min(run.levels) if len(run.levels) == 1 else None
        try:
            self.loss = int(self.fields["loss"])
        except (KeyError, ValueError):
            self.loss = None
        self.model, self.model_name = expected_attempts(self.level, self.loss, self.messages)


def one_place(x):
    return f"{x:.1f}"


def labels(a, b):
    """How to name each run in a sentence: by the settings in which they
    differ, the level and the loss first ("at level 3, 50 % loss"); the
    timeout when those are the same, the seed when all else is; else by
    their names ("in run A")."""
    out = []
    for side, other in ((a, b), (b, a)):
        parts = []
        if side.level != other.level and side.level is not None:
            parts.append(f"level {side.level}")
        if side.loss != other.loss and side.loss is not None:
            parts.append(f"{side.loss} % loss")
        for key, word in (("timeout", lambda v: f"a timeout of {v} µs"),
                          ("seed", lambda v: "unseeded" if v == "unseeded" else f"seed {v}")):
            if not parts and side.fields.get(key) != other.fields.get(key) and key in side.fields:
                parts.append(word(side.fields[key]))
        out.append(("at " + ", ".join(parts)) if parts else f"in run {side.name}")
    return out


def differences(a, b):
    """The differences between the two runs, as sentences."""
    la, lb = labels(a, b)
    out = []
    differing = [k for k in sorted(set(a.fields) | set(b.fields)) if a.fields.get(k) != b.fields.get(k)
                 and k != "version"]
    if not differing:
        out.append("The two runs have the same settings: any difference is the draws of the loss emulator "
                   "and the timing of the machine.")
    else:
        out.append("The runs differ in " + ", ".join(f"{k} ({a.fields.get(k, '?')} against {b.fields.get(k, '?')})"
                                                   for k in differing) + ".")
    out.append(f"{cap(lb)}, {one_place(b.per_message)} attempts per message against {one_place(a.per_message)} "
               f"{la}.")
    for side, label in ((a, la), (b, lb)):
        if side.model is not None and side.level is not None and side.level >= 2:
            out.append(f"{cap(label)}, the model expects {one_place(side.model)} attempts per message "
                       f"({side.model_name}); the run took {one_place(side.per_message)} over "
                       f"{side.messages} messages.")
    if a.delivered is not None and b.delivered is not None:
        out.append(f"{cap(lb)}, the server delivered {b.delivered} of {b.messages} messages against "
                   f"{a.delivered} of {a.messages} {la}.")
    if a.given_up or b.given_up:
        out.append(f"{cap(lb)}, {b.given_up} message{plural(b.given_up)} given up against {a.given_up} {la}.")
    out.append(f"{cap(lb)}, {b.resends} data resend{plural(b.resends)} against {a.resends} {la}; the client's "
               f"emulator dropped {b.client_drops} of its {b.client_sent} datagrams against {a.client_drops} of "
               f"{a.client_sent}.")
    if a.handshake is not None and b.handshake is not None:
        out.append(f"The handshake took {b.handshake} attempts {lb} against {a.handshake} {la}.")
    if a.stale or b.stale:
        out.append(f"{cap(lb)}, {b.stale} stale or wrong ACK{plural(b.stale)} against {a.stale} {la}.")
    if a.ok != b.ok:
        bad, good = (a, b) if not a.ok else (b, a)
        out.append(f"An invariant fails in run {bad.name} and none in run {good.name}.")
    elif not a.ok:
        out.append("An invariant fails in both runs.")
    return out


def plural(n):
    return "" if n == 1 else "s"


def cap(text):
    return text[:1].upper() + text[1:]


def rows(a, b):
    def opt(v):
        return "—" if v is None else v

    out = [("messages sent", a.messages, b.messages),
           ("wait attempts for the messages", a.attempts, b.attempts),
           ("attempts per message", one_place(a.per_message), one_place(b.per_message)),
           ("  the model's expectation", model_cell(a), model_cell(b)),
           ("data resends", a.resends, b.resends),
           ("messages given up", a.given_up, b.given_up),
           ("messages delivered", opt(a.delivered), opt(b.delivered)),
           ("missing at the server", opt(a.missing), opt(b.missing)),
           ("datagrams the client sent", a.client_sent, b.client_sent),
           ("  dropped by its emulator", a.client_drops, b.client_drops),
           ("stale or wrong ACKs", a.stale, b.stale)]
    if a.handshake is not None or b.handshake is not None:
        out.insert(1, ("handshake attempts", opt(a.handshake), opt(b.handshake)))
    out.append(("verdict", "ok" if a.ok else "FAILED", "ok" if b.ok else "FAILED"))
    return out


def model_cell(side):
    return "—" if side.model is None else one_place(side.model)


def settings_line(side):
    s = side.run.settings
    return [s[p].line() for p in ("client", "server") if p in s] or ["no settings line found"]


def text_report(a, b, out):
    w = out.write
    w("KEL-TCP: two runs compared\n")
    for side in (a, b):
        w(f"  {side.name}  {side.path} (level {level_text(side.run.levels)})\n")
        for line in settings_line(side):
            w(f"       {line}\n")
    w("\n")
    w(f"  {'':<34} {'A':>10} {'B':>10}\n")
    for label, va, vb in rows(a, b):
        w(f"  {label:<34} {str(va):>10} {str(vb):>10}\n")
    w("\nThe differences\n")
    for sentence in differences(a, b):
        w(f"  - {sentence}\n")
    w(f"\nThe ladders of the first {LADDER_MESSAGES} messages of each run: --html FILE.\n")


def esc(text):
    return html.escape(str(text), quote=True)


STYLE = """
* { box-sizing: border-box; }
body { font: 15px/1.45 "DejaVu Sans", Arial, sans-serif; margin: 0 auto; max-width: 1100px; padding: 0 16px 48px; }
h2 { font-size: 1.2em; border-bottom: 1px solid #ddd; margin-top: 28px; }
pre { white-space: pre-wrap; background: #f6f6f6; padding: 8px; font-size: 12.5px; }
table { border-collapse: collapse; }
th, td { padding: 3px 10px; border-bottom: 1px solid #eee; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.failed { color: #c62828; font-weight: bold; }
.ok { color: #2e7d32; font-weight: bold; }
.two { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; }
.two > div { min-width: 0; }
.scroll { overflow: auto; max-height: 80vh; border: 1px solid #ddd; }
.scroll svg { display: block; }
@media (max-width: 900px) { .two { grid-template-columns: 1fr; } }
@media print { .scroll { max-height: none; overflow: visible; } .two { grid-template-columns: 1fr; } }
"""


def html_report(a, b):
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>KEL-TCP: two runs compared</title>", f"<style>{STYLE}</style></head><body>",
           "<h1>KEL-TCP: two runs compared</h1>", '<section id="settings"><h2>Settings</h2>']
    for side in (a, b):
        out.append(f"<h3>Run {side.name}: {esc(side.path)}</h3><pre>{esc(chr(10).join(settings_line(side)))}</pre>")
    out.append("</section>")
    out.append('<section id="totals"><h2>Totals</h2><table><thead><tr><th></th><th>run A</th><th>run B</th></tr>'
               "</thead><tbody>")
    for label, va, vb in rows(a, b):
        cells = []
        for v in (va, vb):
            cls = "failed" if v == "FAILED" else "ok" if v == "ok" else "num"
            cells.append(f'<td class="{cls}">{esc(v)}</td>')
        out.append(f"<tr><th scope=\"row\">{esc(label.strip())}</th>{''.join(cells)}</tr>")
    out.append("</tbody></table>")
    for side in (a, b):
        if side.model is not None:
            out.append(f"<p>Run {side.name}: the model is {esc(side.model_name)}.</p>")
    out.append("</section>")
    out.append('<section id="differences"><h2>The differences</h2><ul>')
    for sentence in differences(a, b):
        out.append(f"<li>{esc(sentence)}</li>")
    out.append("</ul></section>")
    out.append(f'<section id="ladders"><h2>The first {LADDER_MESSAGES} messages of each run</h2>'
               "<p>Each run's exchange as a sequence diagram: one arrow per datagram, a cross where the sender's "
               "loss emulator dropped it; time runs downward in the order of events. TESA is the server's "
               "thread that repeats the SYN-ACK until the client's ACK arrives.</p><div class=\"two\">")
    for side in (a, b):
        out.append(f'<div id="ladder-{side.name.lower()}"><h3>Run {side.name}</h3><div class="scroll">')
        # The first messages, or fewer when their ladder is too tall.
        svg, note = pick_ladder(side.run, LADDER_MESSAGES)
        if note:
            out.append(f"<p>{esc(note)}</p>")
        if svg is not None:
            out.append(svg)
        out.append("</div></div>")
    out.append("</div></section></body></html>")
    return "\n".join(out) + "\n"


def main(paths, html_path, prog):
    from .cli import load
    try:
        a = Side("A", paths[0], load)
        b = Side("B", paths[1], load)
        text_report(a, b, sys.stdout)
        if html_path:
            save(html_path, html_report(a, b))
        sys.stdout.flush()
    except TraceError as e:
        sys.stderr.write(f"{prog}: {e}\n")
        return 2
    except BrokenPipeError:
        return 0
    return 0 if a.ok and b.ok else 1
