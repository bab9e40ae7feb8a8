"""Lining up the two sides: the datagrams that left the client with those
the server took in, the messages the server printed with those the client
sent, and the outcome of each message."""

from collections import Counter
from operator import attrgetter

from .reader import TraceError
from .report import level_text
from .texts import SERVER_BUFFER


# The rows of the server's dispatcher that a datagram of each kind can meet.
ROWS_OF = {"SYN": frozenset({1, 2, 6}), "ACK": frozenset({3, 6}), "DATA": frozenset({4, 5, 6, "L1"})}
MEETS = frozenset((kind, row) for kind, rows in ROWS_OF.items() for row in rows)  # the same, as pairs


def channel_setting(log, name):
    """A whole number of the channel's settings in the log's start event (0 when absent)."""
    for word in (log.settings or "").split():
        key, _, value = word.partition("=")
        if key == name and value.isdigit():
            return int(value)
    return 0


def wire_order(log, datagrams, doubts=None):
    """The datagrams a program handed to its emulator (its trace's, in the
    order it sent them), in the order they went on the socket, by its event
    log: one entry per copy that left the emulator (a duplicated datagram
    twice). A socket hands its datagrams over in the order they were put on
    it, so this is the order the other side took them in (in 28 real runs
    with jitter and duplication, every message the server printed was the
    one so lined up, by its text); the delay line
    puts them on it in the order of their due times, which a jitter can
    make another than the order they were sent in. Each wire event carries
    the kind and numbers of its datagram, not which send it came from: it
    is the oldest send still waiting with those numbers whose delay could
    have ended by its due time (the one whose latest due time comes first,
    so that every later wire event still has a send to come from); when
    another could have been due by then too, the two go into `doubts`.
    None when the log is not that of these datagrams, or has no wire
    events."""
    if log is None:
        return None
    sends = [e for e in log.events if e.ev == "send"]
    if len(sends) < len(datagrams) or not any(e.ev == "wire" for e in log.events):
        return None
    if any(e.kind != d.kind for e, d in zip(sends, datagrams)):
        return None
    delay = channel_setting(log, "delay")
    pending = {}                  # key -> [(send time, datagram)], oldest first
    out = []
    last = None                   # the last send: a drop or a dup is the emulator's word on it
    at = 0
    for e in log.events:
        key = (e.kind, e.seq, e.ack, e.size)
        if e.ev == "send":
            d = datagrams[at] if at < len(datagrams) else None
            at += 1
            last = (key, e.t, d)
            pending.setdefault(key, []).append((e.t, d))
        elif e.ev in ("drop", "dup") and last is not None and last[0] == key:
            waiting = pending.get(key, [])
            if e.ev == "drop":
                for k in range(len(waiting) - 1, -1, -1):
                    if waiting[k][1] is last[2] and waiting[k][0] == last[1]:
                        del waiting[k]
                        break
            else:
                waiting.append((last[1], last[2]))
        elif e.ev == "wire":
            waiting = pending.get(key)
            if not waiting:
                return None
            due = e.due if e.due is not None else e.t
            k = next((k for k, (t, _) in enumerate(waiting) if t + delay <= due), 0)
            # Another send with the same numbers could have been due then
            # too: the log cannot tell the two apart (no matter when both
            # are copies of one message).
            other = next((dd for t, dd in waiting[k + 1:] if t + delay <= due and dd is not waiting[k][1]), None)
            if other is not None and doubts is not None:
                doubts.append((waiting[k][1], other, len(out)))
            _, d = waiting.pop(k)
            if d is not None:
                out.append(d)
    return out


def settle_by_text(arrivals, doubts, server, printed):
    """Where a wire event left two messages' sends in doubt and the server
    printed what came, the text tells which it was, when the client's texts
    are known: the two are swapped when the text printed is the other's. A
    doubt so settled is one no more (in 34 real runs with --input, the texts
    settled all 7 doubts, one of them by a swap)."""
    events = [e for e in server.events if e.row not in (None, "error")]
    skip = len(arrivals) - len(events)
    if skip < 0:
        return
    nth = {}                      # index in arrivals -> index of the message printed
    k = 0
    for i, e in enumerate(events):
        if e.row in (4, "L1"):
            nth[skip + i] = k
            k += 1
    kept = []
    for a, b, i in doubts:
        j = next((j for j in range(i + 1, len(arrivals)) if arrivals[j] is b), None)
        at = nth.get(i)
        told = None               # whose text the server printed: a's, b's, or neither's alone
        if (at is not None and at < len(printed) and a is not None and b is not None
                and a.message.text is not None and b.message.text is not None):
            is_a, is_b = (as_printed(m.message.text) == printed[at][1] for m in (a, b))
            told = a if is_a and not is_b else b if is_b and not is_a else None
        if told is b and j is not None:
            arrivals[i], arrivals[j] = b, a
        elif told is not a:
            kept.append((a, b, i))
    doubts[:] = kept


def line_up(client, server, arrivals=None):
    """Pairs the datagrams that left the client's emulator with those the
    server took in. On loopback they arrive in the order they left (200,000
    datagrams from one socket to another came in order, in 3 of 3 tries),
    one dispatcher row each, so a run's two traces line up one for one;
    SYNs sent before the server was listening are not seen by it, and when
    the server's receive queue is full the kernel drops what comes. Returns
    the pairs, or None when the traces do not line up. `arrivals`, from
    the client's event log, gives the order and the copies in which they
    left when the channel may have reordered or repeated them."""
    left = arrivals if arrivals is not None else [d for d in client.datagrams if not d.dropped]
    events = [e for e in server.events if e.row not in (None, "error")]
    skip = len(left) - len(events)
    if skip < 0 or any(d.kind != "SYN" for d in left[:skip]):
        return None
    taken = left[skip:]
    if not MEETS.issuperset(zip(map(attrgetter("kind"), taken), map(attrgetter("row"), events))):
        return None
    return list(zip(taken, events))


def as_printed(text):
    """A message's text as the server prints it: up to its first NUL."""
    return text.split(b"\0", 1)[0]


def match_by_content(client, server):
    """Without a datagram-for-datagram match: each message the server
    printed is the next one sent with that size (and text, when known)
    of which at least one datagram left the client."""
    notes = []
    candidates = [m for m in client.messages if m.sends > m.dropped_data]
    at = 0
    matched = []
    for size, text in server.deliveries:
        for i in range(at, len(candidates)):
            m = candidates[i]
            if min(m.size, SERVER_BUFFER) == size and (m.text is None or as_printed(m.text) == text):
                matched.append(m)
                at = i + 1
                break
        else:
            notes.append(f"the server printed a message of {size} bytes that matches none the client "
                         f"sent after message {matched[-1].number if matched else 0}")
    return matched, notes


class Run:
    def __init__(self, client, server):
        self.client = client
        self.server = server
        self.levels = client.levels & (server.levels if server else client.levels)
        self.problems = []        # failed consistency checks
        self.notes = []
        self.settings = {}        # program -> its settings line (settings.Settings)
        self.extra_checks = []    # (holds, text) of the settings lines
        self.warning = None       # a disturbed run, told in the totals
        self.timing = None        # what the event logs say (events.Timing), when given
        self.delivered_in_order = []  # the message of each delivery the server printed, when the traces line up
        self.lined_up = False
        self.answers = None       # the server's datagram of each one the client took in, when the traces line up
        self.not_taken = []       # the server's datagrams that left its emulator and that the client never took in
        self.queue_drops = None   # the kernel's drops at the server, when they are all that the traces miss


def unordered(settings, program):
    """What the program's channel does that keeps its datagrams from coming
    in the order they were sent, by its settings line: words, or None."""
    s = (settings or {}).get(program)
    fields = s.fields if s is not None else {}
    words = []
    for name, what in (("jitter", "reorders (jitter up to {} µs)"), ("duplicate", "duplicates ({} %)")):
        value = fields.get(name, "0")
        if value.isdigit() and int(value) > 0:
            words.append(what.format(value))
    return " and ".join(words) or None


def combine(client, server, input_texts, logs=None, settings=None):
    """The two sides lined up; `logs` ({side: events.EventLog}) gives the
    order in which each side's datagrams went on the wire, and `settings`
    ({program: settings.Settings}) whether a side's channel keeps the
    order at all."""
    run = Run(client, server)
    logs = logs or {}
    msgs = client.messages
    if server is not None and not run.levels:
        # One run, or two: either way the two sides cannot be lined up.
        raise TraceError(f"{client.name} and {server.name}: the client ran at level {level_text(client.levels)} "
                         f"and the server at level {level_text(server.levels)}, by their traces; the summary "
                         "lines up the two sides of a run at one level (give both programs the same --level)")
    if input_texts is not None:
        if len(input_texts) != len(msgs):
            raise TraceError(f"the input gives {len(input_texts)} messages and the client sent {len(msgs)}: "
                             "not the input of this run")
        for m, text in zip(msgs, input_texts):
            if len(text) + 1 != m.size:
                raise TraceError(f"message {m.number} has {m.size} bytes in the trace and {len(text) + 1} "
                                 "in the input: not the input of this run")
            m.text = text
    for m in msgs:
        if m.text is not None and m.text.endswith(b"\n"):
            m.text = m.text[:-1]

    blind = []
    if server is not None:
        printed = [(size, text[:-1] if text.endswith(b"\n") else text) for size, text in server.deliveries]
        server.deliveries = printed
        doubts = {"client": [], "server": []}
        arrivals = wire_order(logs.get("client"), client.datagrams, doubts["client"])
        answers_left = wire_order(logs.get("server"), server.sent, doubts["server"])
        # A channel that reorders or repeats brings the datagrams in another
        # order, or more of them, than the traces show: only the sender's
        # event log tells which went on the wire when.
        blind = [(p, what) for p, what, order in (("client", unordered(settings, "client"), arrivals),
                                                  ("server", unordered(settings, "server"), answers_left))
                 if what is not None and order is None]
        if arrivals is not None and doubts["client"]:
            settle_by_text(arrivals, doubts["client"], server, printed)
        pairs = line_up(client, server, arrivals) if not blind else None
        run.lined_up = pairs is not None
        if pairs is not None:
            reached = []  # messages the dispatcher put in the application buffer, in order
            cut = client.cut  # a trace cut short (--partial): the message it stops in
            for m in msgs + ([cut] if cut is not None else []):
                m.reached = []
            seen = set()  # the messages in reached
            late = None  # the message whose late copy the server took as new last
            for d, e in pairs:
                if d.event is None:  # a copy's event: the first copy's stays its datagram's
                    d.event = e
                e.datagram = d
                if e.answer is not None and e.answer.kind == "ACK":
                    e.answer.ack = d.seq
                if d.kind == "DATA":
                    d.message.reached.append(e.row)
                    if e.row == 5 and reached:
                        d.message.repeat_of = reached[-1]
                        if late is not None and d.message.number > late.number and d.message.stand_in is None:
                            d.message.stand_in = late
                if e.row in (4, "L1"):
                    # A message taken as new a second time: a late copy of
                    # it, which a reordering or repeating channel brought
                    # when the server waited for its bit again. The next
                    # message with that bit meets the repeat row.
                    late = d.message if d.message in seen else None
                    seen.add(d.message)
                    reached.append(d.message)
            run.answers, run.not_taken = match_answers(client, server, answers_left)
            for p, message_of in (("client", lambda d: d.message),
                                  ("server", lambda sd: sd.event.datagram.message
                                   if sd.event is not None and sd.event.datagram is not None else None)):
                n = sum(1 for a, b, _ in doubts[p] if a is not None and b is not None and message_of(a) is not None
                        and message_of(a) is not message_of(b))
                if n:
                    run.notes.append(f"{n} datagram(s) that the {p} put on the wire could each have been one of "
                                     f"two messages' (the same numbers, both due by then; {logs[p].name} cannot "
                                     "tell them apart): the summary takes the one sent first")
            for what, m, sd in zip(client.taken, client.taken_in, run.answers):
                if what == "right ACK" and m is not None:
                    m.answer = sd
            if cut is not None and cut in reached:
                # The message the client's trace stops in reached the server:
                # it is left out with the rest of that message.
                reached.remove(cut)
                if len(printed) > len(reached):
                    printed = printed[:len(reached)]
                    server.deliveries = printed
                run.notes.append(f"the server took in message {cut.number}, at which the client's trace stops; "
                                 "it is left out")
            if len(reached) < len(printed):
                run.problems.append(f"the server printed {len(printed)} messages but took in only "
                                    f"{len(reached)} new ones")
            elif len(reached) > len(printed):
                run.notes.append(f"{len(reached) - len(printed)} message(s) reached the server's buffer "
                                 "but its trace ends before it printed them")
            delivered = reached[:len(printed)]
            run.delivered_in_order = delivered
            for m, (size, text) in zip(delivered, printed):
                if min(m.size, SERVER_BUFFER) != size:
                    run.problems.append(f"message {m.number}: the client sent {m.size} bytes, "
                                        f"the server printed a message of {size}")
                elif m.text is not None and as_printed(m.text) != text:
                    run.problems.append(f"message {m.number}: the server printed another text than the "
                                        "client sent")
        else:
            left = sum(1 for d in client.datagrams if not d.dropped)
            taken = sum(1 for e in server.events if e.row not in (None, "error"))
            kernel = server.kernel_drops
            if blind:
                run.notes.append("; ".join(f"the {p}'s channel {what}" for p, what in blind)
                                 + ", and without its event log (--events) the traces cannot tell which datagram "
                                 "the other side took in when: messages matched by size and text instead (where "
                                 "the client's trace and --input give no text, by size alone, and so are the "
                                 "checks that each was delivered once), and the text of a message the client's "
                                 "trace does not give is left out")
            elif kernel:
                # What left the client's emulator and never reached the
                # dispatcher: the kernel's drops, counted by the server.
                run.queue_drops = kernel if left - taken == kernel else None
                run.notes.append(f"the server's receive queue overflowed: the kernel dropped {kernel} datagrams"
                                 + ("; level 1 has no pacing" if run.levels == {1} else "")
                                 + f" ({left} left the client's emulator, the server took in {taken}): "
                                 "messages matched by size and text")
            else:
                run.notes.append(f"the two traces do not line up datagram for datagram ({left} left the "
                                 f"client's emulator, the server took in {taken}): messages matched by size "
                                 "and text instead (are the two traces of one run?)")
            delivered, notes = match_by_content(client, server)
            if client.cut is not None and notes and len(delivered) < len(printed) and notes[-1].startswith(
                    f"the server printed a message of {printed[-1][0]} bytes that matches none"):
                # The last message printed is the one the client's trace stops in.
                notes.pop()
                printed = printed[:-1]
                server.deliveries = printed
                run.notes.append(f"the server printed message {client.cut.number}, at which the client's trace "
                                 "stops; it is left out")
            run.problems.extend(notes)
        order = list(map(attrgetter("number"), delivered))
        counts = Counter(order)
        for number, n in counts.items():
            if n > 1:
                run.problems.append(f"message {number} was delivered {n} times")
        if order != sorted(order):
            run.problems.append("the server printed the messages out of the order they were sent")
        for m in msgs:
            m.delivered = m.number in counts
        for m in msgs:
            if m.stand_in is not None and not m.delivered:
                m.stand_in.stood_in_for.append(m)
            else:
                m.stand_in = None
        for m, (size, text) in zip(delivered, printed):
            if m.text is None and not blind:
                # (matched by size alone on a channel that reorders, the
                # text printed may be another message's)
                m.text = text
    assign_outcomes(run)
    return run


def assign_outcomes(run):
    msgs = run.client.messages
    with_server = run.server is not None
    if run.levels == {1}:
        for m in msgs:
            if with_server:
                m.outcome = "sent-delivered" if m.delivered else "sent-missing"
                if not m.delivered:
                    # Its one datagram: dropped by the emulator, or, when the
                    # kernel's drops are all the traces miss, by the kernel.
                    m.other = ("the client's emulator dropped it" if m.dropped else
                               "the kernel dropped it, the server's receive queue being full"
                               if run.queue_drops else None)
            else:
                m.outcome = "sent-dropped" if m.dropped else "sent"
        return
    # Messages go in groups of one sequence bit: the given-up ones and the
    # acknowledged one that follows them. Of each whole group exactly one
    # arrives as new: the first to reach the server.
    group = []
    for m in msgs:
        group.append(m)
        if m.acked or m is msgs[-1]:
            arrived = [g for g in group if g.delivered]
            closer = m if m.acked else None
            for g in group:
                if not with_server:
                    g.outcome = "acked" if g.acked else "given-up"
                elif g.acked:
                    g.outcome = "delivered" if g.delivered else "acked-missing"
                elif g.delivered:
                    if closer is not None and not closer.delivered:
                        g.outcome, g.other = "arrived", closer
                    else:
                        g.outcome = "arrived-last"
                else:
                    g.outcome = "lost"
            group = []



# ---------------------------------------------------------------------------
# The exchange, step by step, for the drawings.

def fits(sent, what, message):
    """Whether the client's reaction `what`, while it sent `message`, can be
    to the server's datagram `sent`. The client tests a SYN-ACK first: it
    is the passive side repeating itself, never the right ACK of a message,
    whatever its ack number; the right ACK is an ACK whose ack number is the
    message's sequence bit, and any other ACK is a wrong PDU."""
    if what in ("SYN-ACK", "SYN-ACK again"):
        return sent.kind == "SYN-ACK"
    if what == "right ACK":
        return sent.kind == "ACK" and (sent.ack is None or sent.ack == message.seq)
    if what == "wrong PDU":
        return sent.kind == "ACK" and (sent.ack is None or sent.ack != message.seq)
    return sent.kind == "ACK"  # "not a SYN-ACK"


def match_answers(client, server, left=None):
    """Which of the server's datagrams the client took in, one for each
    datagram it took in (client.taken), in order: on loopback they arrive in
    the order they left, so each is the first that left the server's
    emulator after the one matched before it and fits what the client made
    of it; those passed over were never taken in. Returns the list of
    matches (a ServerDatagram or None) and the datagrams never taken in.
    `left`, from the server's event log, gives the order and the copies in
    which they left when the channel may have reordered or repeated them."""
    if left is None:
        left = [sd for sd in server.sent if not sd.dropped]
    matched, not_taken = [], []
    at = 0
    for what, message in zip(client.taken, client.taken_in):
        if what == "right ACK" and at < len(left):
            sd = left[at]  # the common case, first: the next one is its ACK
            if sd.kind == "ACK" and (sd.ack is None or sd.ack == message.seq):
                matched.append(sd)
                at += 1
                continue
        for k in range(at, len(left)):
            if fits(left[k], what, message):
                not_taken.extend(left[at:k])
                matched.append(left[k])
                at = k + 1
                break
        else:
            matched.append(None)
    not_taken.extend(left[at:])
    return matched, not_taken


class Exchange:
    def __init__(self):
        self.buckets = {}         # 0 (the handshake) and each message's number: its steps, in order
        self.with_server = False  # the server's steps are in, lined up with the client's
        self.not_taken = []       # the server's datagrams that left its emulator but that the client never took in


def exchange(run, lined_up):
    """The steps of both traces in one order, the order of a ladder: a
    datagram's send comes before what its receiver did with it, and the
    server's steps come as early as that allows (a datagram on loopback is
    taken in long before the sender's attempt ends). Each step goes with a
    message (0: the handshake): the client's with the message it was
    sending, the server's with the message of the datagram it took in or
    answered, a delivery with the message delivered, any other with the
    message the client was at."""
    c, s = run.client, run.server
    x = Exchange()
    server_steps = []
    if s is not None and lined_up:
        # The matches the outcomes were told from, so that the picture and
        # the words tell one story.
        x.with_server = True
        server_steps = s.steps
        taken = [st for st in c.steps if st.kind == "receive"]
        for st, sd in zip(taken, run.answers):
            if sd is not None:
                st.datagram, st.after = sd, sd.step
                sd.taken = st
        x.not_taken = run.not_taken
        for st in server_steps:
            if st.kind == "take" and st.datagram.datagram is not None:
                st.after = st.datagram.datagram.step
    delivered = {i: m for i, m in enumerate(run.delivered_in_order)} if x.with_server else {}

    order = []
    done = set()
    i = j = 0
    while i < len(c.steps) or j < len(server_steps):
        if j < len(server_steps) and (server_steps[j].after is None or id(server_steps[j].after) in done):
            st, j = server_steps[j], j + 1
        elif i < len(c.steps) and (c.steps[i].after is None or id(c.steps[i].after) in done):
            st, i = c.steps[i], i + 1
        elif i < len(c.steps):
            st, i = c.steps[i], i + 1  # traces that contradict the order: the client's step first
        else:
            st, j = server_steps[j], j + 1
        done.add(id(st))
        order.append(st)

    current = 0
    for st in order:
        if st.side == "client":
            current = st.message.number if st.message is not None else 0
            bucket = current
        elif st.kind == "take":
            d = st.datagram.datagram
            bucket = (d.message.number if d.message is not None else 0) if d is not None else current
        elif st.kind == "send":
            e = st.datagram.event
            d = e.datagram if e is not None else None
            bucket = (d.message.number if d.message is not None else 0) if d is not None else current
        else:
            m = delivered.get(st.what)
            bucket = m.number if m is not None else current
        x.buckets.setdefault(bucket, []).append(st)
    return x
