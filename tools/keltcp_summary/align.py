"""Lining up the two sides: the datagrams that left the client with those
the server took in, the messages the server printed with those the client
sent, and the outcome of each message."""

from .traces import SERVER_BUFFER, TraceError, level_text

def compatible(d, row):
    if d.kind == "SYN":
        return row in (1, 2, 6)
    if d.kind == "ACK":
        return row in (3, 6)
    return row in (4, 5, 6, "L1")


def line_up(client, server):
    """Pairs the datagrams that left the client's emulator with those the
    server took in. On loopback they arrive in the order they left, one
    dispatcher row each, so a run's two traces line up one for one; SYNs
    sent before the server was listening are not seen by it. Returns the
    pairs, or None when the traces do not line up."""
    left = [d for d in client.datagrams if not d.dropped]
    events = [e for e in server.events if e.row not in (None, "error")]
    skip = len(left) - len(events)
    if skip < 0 or any(d.kind != "SYN" for d in left[:skip]):
        return None
    pairs = list(zip(left[skip:], events))
    if not all(compatible(d, e.row) for d, e in pairs):
        return None
    return pairs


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


def combine(client, server, input_texts):
    run = Run(client, server)
    msgs = client.messages
    if server is not None and not run.levels:
        raise TraceError(f"{client.name} and {server.name} are not of one run: the client's trace is at "
                         f"level {level_text(client.levels)} and the server's at level "
                         f"{level_text(server.levels)}")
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

    if server is not None:
        printed = [(size, text[:-1] if text.endswith(b"\n") else text) for size, text in server.deliveries]
        server.deliveries = printed
        pairs = line_up(client, server)
        if pairs is not None:
            reached = []  # messages the dispatcher put in the application buffer, in order
            for m in msgs:
                m.reached = []
            for d, e in pairs:
                d.event = e
                if d.kind == "DATA":
                    d.message.reached.append(e.row)
                    if e.row == 5 and reached:
                        d.message.repeat_of = reached[-1]
                if e.row in (4, "L1"):
                    reached.append(d.message)
            if len(reached) < len(printed):
                run.problems.append(f"the server printed {len(printed)} messages but took in only "
                                    f"{len(reached)} new ones")
            elif len(reached) > len(printed):
                run.notes.append(f"{len(reached) - len(printed)} message(s) reached the server's buffer "
                                 "but its trace ends before it printed them")
            delivered = reached[:len(printed)]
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
            run.notes.append(f"the two traces do not line up datagram for datagram ({left} left the "
                             f"client's emulator, the server took in {taken}): messages matched by size "
                             "and text instead (are the two traces of one run?)")
            delivered, notes = match_by_content(client, server)
            run.problems.extend(notes)
        counts = {}
        for m in delivered:
            counts[m.number] = counts.get(m.number, 0) + 1
        for number, n in counts.items():
            if n > 1:
                run.problems.append(f"message {number} was delivered {n} times")
        order = [m.number for m in delivered]
        if order != sorted(order):
            run.problems.append("the server printed the messages out of the order they were sent")
        for m in msgs:
            m.delivered = m.number in counts
        for m, (size, text) in zip(delivered, printed):
            if m.text is None:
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
                    if not g.delivered and arrived:
                        g.other = arrived[0]
                elif g.delivered:
                    if closer is not None and not closer.delivered:
                        g.outcome, g.other = "arrived", closer
                    else:
                        g.outcome = "arrived-last"
                else:
                    g.outcome = "lost"
            group = []

