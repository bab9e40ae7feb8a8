"""The report: one row per message, the totals and the invariants; and the
same rows as CSV."""

import csv
from collections import Counter
from operator import attrgetter

from .events import rows as time_rows
from .outcomes import describe


def level_text(levels):
    """A set of levels in words: "2", "3 or 4", "1, 2 or 3"."""
    ls = sorted(levels)
    if len(ls) == 1:
        return str(ls[0])
    return ", ".join(str(x) for x in ls[:-1]) + " or " + str(ls[-1])


def totals(run):
    c, s = run.client, run.server
    msgs = c.messages
    met = rows_met(s) if s is not None else None
    rows = [("messages sent", len(msgs), "")]
    if s is not None:
        rows.append(("messages delivered", len(s.deliveries), "counted by the server's size lines"))
        rows.append(("missing at the server", sum(1 for m in msgs if not m.delivered), ""))
    rows.append(("wait attempts", c.handshake_attempts + sum(map(attrgetter("attempts"), msgs)),
                 f"{c.handshake_attempts} in the handshake" if 4 in run.levels else ""))
    rows.append(("data retransmissions", sum(map(attrgetter("sends"), msgs)) - len(msgs),
                 "\"Pas de pdu recu, envoi d'un doublon\""))
    rows.append(("accepted losses", sum(map(attrgetter("given_up"), msgs)), "\"Perte Acceptée\""))
    rows.append(("datagrams the client sent", len(c.datagrams), ""))
    rows.append(("  dropped by the client's emulator", c.drops, ""))
    if s is not None:
        rows.append(("datagrams the server sent", server_sent(s, met), ""))
        rows.append(("  dropped by the server's emulator", s.drops, ""))
    if 4 in run.levels:
        rows.append(("SYNs resent", c.syns_resent, ""))
        if s is not None:
            rows.append(("SYN-ACKs repeated by the server", tesa_resends(s, met), ""))
        rows.append(("SYN-ACKs the client received", c.synacks, ""))
    rows.append(("stale or wrong ACKs", sum(map(attrgetter("wrong_acks"), msgs)), "\"mauvais pdu reçu\""))
    if s is not None and run.levels != {1}:
        rows.append(("repeats the server acknowledged again", met[5], "\"PDU data recu (Doublon)\""))
        rows.append(("PDUs the server did not expect", met[6], "\"PDU inattendu recu :\""))
    return rows


def rows_met(s):
    """How many of the server's events met each row of its dispatcher."""
    return Counter(map(attrgetter("row"), s.events))


def tesa_resends(s, met=None):
    if s.debug:
        return s.tesa_resends
    # With debug 0 TESA prints nothing of its own per SYN-ACK, but every
    # address dump still prints its rule: one for the passive open's
    # SYN-ACK, one per ACK of rows 4 and 5, one per SYN-ACK TESA repeats.
    met = rows_met(s) if met is None else met
    return s.address_rules - (met[1] + met[4] + met[5])


def server_sent(s, met=None):
    met = rows_met(s) if met is None else met
    return met[1] + tesa_resends(s, met) + met[4] + met[5]


def invariants(run):
    """(holds, text): holds is True, False, or None when it cannot be told.
    The protocol's, then those of the run's settings lines."""
    return protocol_invariants(run) + run.extra_checks


def protocol_invariants(run):
    msgs = run.client.messages
    with_server = run.server is not None
    out = []
    n = len(msgs)
    given_up = [m for m in msgs if m.given_up]
    first_loss = given_up[0].number if given_up else None
    levels = run.levels

    if with_server:
        out.append((not run.problems, "what the server printed is what the client sent, in order, "
                    "each message at most once"))
        for p in run.problems:
            out.append((False, "  " + p))
    if n == 0:
        out.append((True, "no message was sent"))
        return out
    if levels == {1}:
        return out

    if levels <= {2, 3} and not given_up:
        label = "level 2" if levels == {2} else "level 2 or 3, no loss accepted"
        if with_server:
            missing = [m.number for m in msgs if not m.delivered]
            out.append((not missing, f"{label}: every message is delivered once, in order"
                        + (f" — missing: {numbers(missing)}" if missing else "")))
        else:
            out.append((None, f"{label}: every message is acknowledged; whether each was delivered "
                        "once needs the server's trace"))
    else:
        missing = sum(1 for m in msgs if not m.delivered) if with_server else None
        accepted = len(given_up)
        if with_server:
            # Inside a run of given-up messages at the end, one of which
            # arrived, no acknowledged message has gone missing in its place.
            tail = []
            for m in reversed(msgs):
                if not m.given_up:
                    break
                tail.append(m)
            ahead = any(m.delivered for m in tail)
            expected = accepted - (1 if ahead else 0)
            why = " (the input ends inside a run of given-up messages one of which had arrived)" if ahead else ""
            out.append((missing == expected, f"level {level_text(levels & {3, 4})}: missing ({missing}) = "
                        f"accepted losses ({accepted}){' - 1' if ahead else ''}{why}"))
        else:
            out.append((None, f"level {level_text(levels & {3, 4})}: missing = accepted losses ({accepted}) "
                        "needs the server's trace"))

    early = [m for m in msgs if m.number <= 8 or (first_loss is None or m.number < first_loss)]
    if with_server:
        lacking = [m.number for m in early if not m.delivered]
        out.append((not lacking, "the first eight messages, and all before the first accepted loss"
                    f"{f' (message {first_loss})' if first_loss else ''}, arrived"
                    + (f" — missing: {numbers(lacking)}" if lacking else "")))
    else:
        ok = first_loss is None or first_loss > 8
        out.append((ok, "no loss accepted among the first eight messages"
                    f"{f' (first accepted loss: message {first_loss})' if first_loss else ''}"))
    return out


def numbers(ns, most=12):
    shown = ", ".join(str(x) for x in ns[:most])
    return shown + (f" and {len(ns) - most} more" if len(ns) > most else "")


# ---------------------------------------------------------------------------
# Output.

def shown_text(text, width):
    if text is None:
        return ""
    s = text.decode("utf-8", "replace")
    if not s.isprintable():
        s = "".join(ch if ch.isprintable() else "?" for ch in s)
    return s if len(s) <= width else s[:width - 1] + "…"


def report(run, out, checks=None):
    """The report; `checks` are the run's invariants when already worked out."""
    c, s = run.client, run.server
    w = out.write
    w("KEL-TCP run summary\n")
    w(f"  client trace   {c.name} (level {level_text(run.levels)}, debug {c.debug})\n")
    if s is not None:
        w(f"  server trace   {s.name} (debug {s.debug})\n")
    else:
        w("  server trace   none: outcomes are what the client can know\n")
    for program in ("client", "server"):
        if program in run.settings:
            w(f"  settings       {run.settings[program].line()}\n")
    if c.stopped:
        w(f"  stopped        the client's trace stops {c.stopped} (--partial)\n")
    if s is not None and s.stopped:
        w(f"  stopped        the server's trace stops {s.stopped} (--partial)\n")
    w("\n")
    w(f"{'msg':>6} {'size':>5} {'attempts':>8} {'dropped':>7}  {'text':<28} outcome\n")
    # The rows written in blocks: one write per row would cost more than
    # the row.
    # A row is one format of its fields, at the heading's widths (a format
    # for each field costs more); the size, attempts and dropped columns
    # take few values in a run, and each set of them is formatted once.
    rows = []
    middles = {}
    for m in c.messages:
        key = (m.size, m.attempts, m.dropped)
        middle = middles.get(key)
        if middle is None:
            middle = middles[key] = "%5d %8d %7d  " % key
        rows.append("%6d %s%-28s %s\n" % (m.number, middle, shown_text(m.text, 28), describe(m)))
        if len(rows) == 4096:
            w("".join(rows))
            rows.clear()
    w("".join(rows))
    if not c.messages:
        w("       (no message)\n")
    w("\nTotals\n")
    for label, value, note in totals(run):
        w(f"  {label:<40} {value:>7}" + (f"   {note}" if note else "") + "\n")
    if run.warning:
        w(f"  warning: {run.warning}\n")
    tm = getattr(run, "timing", None)
    if tm is not None:
        w(f"\nTime (event logs: {tm.client.name}" + (f", {tm.server.name}" if tm.server else "") + ")\n")
        for label, text in time_rows(tm):
            w(f"  {label:<40} {text}\n")
    w("\nInvariants\n")
    for holds, text in checks if checks is not None else invariants(run):
        if text.startswith("  "):
            w(f"          {text.strip()}\n")
        else:
            w(f"  {'ok' if holds else 'FAILED' if holds is False else '?':<7} {text}\n")
    for note in run.notes:
        w(f"  note    {note}\n")


def write_csv(run, out):
    # The csv module's own dialect: rows end in CR LF, and a field that holds
    # a CR, a line feed, a comma or a quote is quoted, so that a text that
    # ends in CR (a line typed with CR LF) stays in its row.
    writer = csv.writer(out)
    writer.writerow(["message", "size", "attempts", "sends", "dropped", "outcome", "delivered", "text",
                     "description"])
    for m in run.client.messages:
        delivered = "" if m.delivered is None else ("yes" if m.delivered else "no")
        text = "" if m.text is None else m.text.decode("utf-8", "replace")
        writer.writerow([m.number, m.size, m.attempts, m.sends, m.dropped, m.outcome, delivered, text, describe(m)])
