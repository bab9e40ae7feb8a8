"""The server's trace: its records (each datagram its reception thread took
in and the dispatcher row it met, each datagram it sent, each message it
printed) and the parser."""

from functools import partial

from .client_trace import Step
from .reader import HEAD_LINES, SKIPPED_LENGTH, SKIPPED_LINES, Numbered, TraceError, batches_of, first_lines, number_after, strip_glue
from .texts import (ACCEPT_FAILED, ADDRESS_RULE, BANNER_PREFIX, BANNER_SYN, BIND_FAILED, KERNEL_DROPS,
                    SPLIT_BANNER_NAMES, DISPATCH_ROWS, DROPPED, HISTORY, IN_BUFFER,
                    LOSS_HISTORY_SLOTS, PAYLOAD_DATA, RECEIVED, RECV_SIZE, RECV_TEXT, SEND_ACK, SEND_ACK_AGAIN, SEND_SYNACK,
                    SEND_TESA, SERVER_GLUE, SERVER_LINE_STARTS, SERVER_LINES, SOCKET_DUMP, TESA_RESEND)


class ServerEvent:
    """One datagram the server's reception thread took in: the row of the
    dispatcher it met (1 to 6), "L1" at level 1, or "error"."""

    __slots__ = ("row", "datagram", "answer", "step")

    def __init__(self):
        self.row = None
        self.datagram = None      # the client's Datagram, when the traces line up
        self.answer = None        # the ServerDatagram it answered with (rows 1, 4, 5)
        self.step = None


class ServerDatagram:
    """One datagram the server handed to its loss emulator: "SYN-ACK" (the
    passive open's, or TESA's) or "ACK" (of new data, or of a repeat)."""

    __slots__ = ("kind", "event", "dropped", "seq", "ack", "step", "taken")

    def __init__(self, kind, event):
        self.kind = kind
        self.event = event        # the ServerEvent it answers; None for TESA
        self.dropped = False
        self.seq = 0 if kind == "SYN-ACK" else None
        self.ack = 0 if kind == "SYN-ACK" else None  # an ACK's: the seq of the data it answers
        self.step = None
        self.taken = None         # the client's receive Step of it, once matched


class ServerTrace:
    def __init__(self, name):
        self.name = name
        self.levels = {1, 2, 3, 4}
        self.debug = 0
        self.events = []
        self.deliveries = []      # (size, text bytes) in the order printed
        self.drops = 0
        self.tesa_resends = 0
        self.address_rules = 0    # 34-hyphen lines: with debug 0, one per address dump; None when the
        #                           sends are named (debug 1), and TESA's resends have lines of their own
        self.steps = []
        self.sent = []            # the ServerDatagrams it handed to its emulator, in order
        self.stopped = None       # with --partial: where a trace cut short stops
        self.kernel_drops = None  # datagrams the kernel dropped for want of queue room, from its standard error


def is_server_line(line):
    line = strip_glue(line, SERVER_GLUE)
    return line in SERVER_LINES or line.startswith(SERVER_LINE_STARTS) or bool(LOSS_HISTORY_SLOTS.fullmatch(line))


def printed_text(after, size):
    """What the server printed of a message of `size` bytes, and what
    followed it on the same line (None when nothing did), from the line's
    text after "[VARLO] Message Recu : ".

    The message is printed with no line break of its own, up to its first
    NUL: a line of the text client brings its newline (the line ends with
    the text), but a line cut at 999 characters, a last line without one,
    or a line with a NUL byte inside runs into whatever is printed next, by
    any thread. Without a NUL the text is the message but its NUL; with
    one, it is shorter, and the rest of the line is a line of the server:
    the longest such rest, since the end of one server line can read as
    another ("Destination Port: 1234" ends with "Port: 1234")."""
    whole = max(0, size - 1)
    if len(after) == whole - 1:
        return after, None                      # the message's newline ended the line
    if len(after) == whole:
        return after, None
    if len(after) > whole and is_server_line(after[whole:]):
        return after[:whole], after[whole:]
    for cut in range(min(len(after), whole)):
        if is_server_line(after[cut:]):
            return after[:cut], after[cut:]
    if len(after) > whole:
        return after[:whole], after[whole:]
    return after, None


# The lines that start with a text of variable length after them, and the
# glue that can stand before any line.
PREFIXES = SERVER_GLUE + (RECV_TEXT, RECV_SIZE, SOCKET_DUMP, BANNER_PREFIX, KERNEL_DROPS) + SPLIT_BANNER_NAMES


class ServerParser(Numbered):
    """Reads the server's trace line by line through one table from a fixed
    line to what it does; lines of variable text are looked at by their
    start, and only when they are none of the fixed lines."""

    def __init__(self, name, steps, named_sends):
        self.s = ServerTrace(name)
        self.name = name
        self.keep_steps = steps
        self.size = None          # the size line waiting for its message line
        self.current = None       # the datagram the dispatcher is working on
        self.last_send = None     # the latest datagram sent: a drop line that follows is its
        # With debug 1 each send's address dump names it; with debug 0 the dump
        # is one line of hyphens, and a send that answers no datagram is TESA's.
        self.named_sends = named_sends
        self.numbering(1, [])
        self.table = {RECEIVED: self.received, DROPPED: self.dropped, ADDRESS_RULE: self.address_rule,
                      TESA_RESEND: self.tesa_resend, HISTORY: self.history, BIND_FAILED: self.failed,
                      ACCEPT_FAILED: self.failed, IN_BUFFER: self.in_buffer}
        for line, row in DISPATCH_ROWS.items():
            self.table[line] = self.row_line
        if named_sends:
            self.table.update({SEND_SYNACK: self.named_send, SEND_ACK: self.named_send,
                               SEND_ACK_AGAIN: self.named_send, SEND_TESA: self.tesa_send})
        self.skipped = 0
        if named_sends:
            # The rule of an address dump then means nothing: the table
            # passes it by, and the rules are not counted.
            self.table[ADDRESS_RULE] = None
            self.s.address_rules = None
        # Each fixed line stands in the table with its own text beside what
        # it does: the batch's look-ups then give all that a step needs.
        self.table = {line: None if do is None else (do, line) for line, do in self.table.items()}

    def parse(self, lines):
        # A line met before that means nothing (None in the table) is passed
        # by without a step of Python's own; a fixed line gives what it does
        # and its text; a line not in the table (its own value) is looked
        # at by its start.
        table = self.table
        for base, batch in batches_of(lines):
            todo = list(map(table.get, batch, batch))
            self.numbering(base, todo)
            for k, entry in enumerate(filter(None, todo)):
                self.nth = k
                if entry.__class__ is not bytes:
                    do, line = entry
                    do(line)
                    continue
                line = entry
                if line.startswith(PREFIXES):
                    self.by_prefix(line)
                elif (self.skipped < SKIPPED_LINES and len(line) <= SKIPPED_LENGTH and line not in table
                      and not line.startswith(PAYLOAD_DATA)):  # a dump's payload: each line another
                    self.skipped += 1
                    table[line] = None
        return self.s

    def dispatch(self, line):
        """A line that followed a message's text on its line, or glue."""
        line = strip_glue(line, SERVER_GLUE)
        entry = self.table.get(line)
        if entry is not None:
            entry[0](line)
        elif line == ADDRESS_RULE:
            pass  # with named sends, a rule means nothing
        else:
            self.by_prefix(line)

    def by_prefix(self, line):
        if line.startswith(SERVER_GLUE):
            self.dispatch(line)
            return
        if line.startswith(RECV_TEXT):
            self.message_line(line)
        elif line.startswith(RECV_SIZE):
            size = number_after(line, RECV_SIZE, "the received size", self.name, self.lineno)
            self.size_line(size, line)
            # A run's messages take few sizes: the line is then looked up as
            # a fixed one.
            if self.skipped < SKIPPED_LINES and len(line) <= SKIPPED_LENGTH:
                self.skipped += 1
                self.table[line] = (partial(self.size_line, size), line)
        elif line.startswith(SOCKET_DUMP):
            # Once seen, the line says nothing more: the table passes it by.
            self.s.debug = 1
            if len(line) <= SKIPPED_LENGTH:
                self.table[line] = None
        elif line.startswith(BANNER_PREFIX):
            rest = line[len(BANNER_PREFIX):]
            if not rest.startswith(SPLIT_BANNER_NAMES):
                self.dispatch(rest)  # another thread's line inside the banner
            elif rest in SPLIT_BANNER_NAMES and len(self.table) < SKIPPED_LINES:
                self.table[line] = None  # a whole banner: kel_tcp_recv's (process_syn_pdu's is a row)
            else:
                self.banner_name(rest)
        elif line.startswith(SPLIT_BANNER_NAMES):
            self.banner_name(line)
        elif line.startswith(KERNEL_DROPS):
            self.s.kernel_drops = kernel_drops(line)

    def banner_name(self, line):
        """A banner's name, and another thread's line after it."""
        name = next(n for n in SPLIT_BANNER_NAMES if line.startswith(n))
        if name == SPLIT_BANNER_NAMES[0]:
            self.row_line(BANNER_SYN)
        if len(line) > len(name):
            self.dispatch(line[len(name):])

    def size_line(self, size, line):
        if self.size is not None:
            raise TraceError(f"{self.name}: line {self.lineno}: a size line without its message line")
        self.size = size

    def message_line(self, line):
        s = self.s
        if self.size is None:
            raise TraceError(f"{self.name}: line {self.lineno}: a message line without its size line")
        text, rest = printed_text(line[len(RECV_TEXT):], self.size)
        s.deliveries.append((self.size, text))
        if self.keep_steps:
            s.steps.append(Step("server", "deliver", what=len(s.deliveries) - 1))
            s.steps[-1].line = self.lineno
        self.size = None
        if rest is not None:
            self.dispatch(rest)  # another line of the server, glued to the message

    def send(self, kind, event):
        sd = self.last_send = ServerDatagram(kind, event)
        self.s.sent.append(sd)
        if event is not None:
            event.answer = sd
        if self.keep_steps:
            sd.step = Step("server", "send", datagram=sd)
            sd.step.line = self.lineno
            self.s.steps.append(sd.step)

    def received(self, line):
        self.current = ServerEvent()
        self.s.events.append(self.current)
        if self.keep_steps:
            self.current.step = Step("server", "take", datagram=self.current)
            self.current.step.line = self.lineno
            self.s.steps.append(self.current.step)

    def dropped(self, line):
        self.s.drops += 1
        if self.last_send is not None and not self.last_send.dropped:
            self.last_send.dropped = True

    def address_rule(self, line):
        # (only when the sends are not named: each rule is then one)
        self.s.address_rules += 1
        current = self.current
        if current is not None and current.row in (1, 4, 5) and current.answer is None:
            self.send("SYN-ACK" if current.row == 1 else "ACK", current)
        else:
            self.send("SYN-ACK", None)

    def named_send(self, line):
        current = self.current
        answering = current if current is not None and current.answer is None else None
        self.send("SYN-ACK" if line == SEND_SYNACK else "ACK", answering)

    def tesa_send(self, line):
        self.send("SYN-ACK", None)

    def tesa_resend(self, line):
        self.s.tesa_resends += 1

    def history(self, line):
        self.s.levels -= {1, 2}

    def failed(self, line):
        raise TraceError(f"{self.name}: the server failed: {line.decode('utf-8', 'replace')}")

    def row_line(self, line):
        current = self.current
        if current is not None and current.row is None:
            current.row = DISPATCH_ROWS[line]

    def in_buffer(self, line):
        current = self.current
        if current is not None and current.row is None:
            current.row = "L1"  # level 1: every payload goes to the application


def kernel_drops(line):
    """N of "server: kernel dropped N datagrams (receive queue full)", or None."""
    words = line[len(KERNEL_DROPS):].split(b" ", 1)
    return int(words[0]) if words[0].isdigit() else None


def parse_server(lines, name, steps=False, partial=False):
    """The server's trace: every datagram its reception thread took in ("j'ai
    recv") and the dispatcher row it met, and every message it printed,
    from its size line; with `steps`, also every step of the exchange, and
    the datagrams it sent, for the ladder. With `partial`, a trace that
    stops after a message's size line (its message line cut off, and left
    out by the reader) gives the messages printed before it."""
    named_sends = any(line.startswith(SOCKET_DUMP) for line in first_lines(lines, HEAD_LINES))
    p = ServerParser(name, steps, named_sends)
    s = p.parse(lines)
    if p.size is not None:
        if not partial:
            raise TraceError(f"{name}: cut off between a size line and its message")
        s.stopped = f"in the middle of the line of message {len(s.deliveries) + 1}, which is left out"
    rows = {e.row for e in s.events}
    if "L1" in rows:
        s.levels &= {1}
    elif rows & {1, 2, 3, 4, 5, 6}:
        s.levels -= {1}
    if 1 in rows:
        s.levels &= {4}
    elif rows & {4, 5}:
        s.levels -= {4}
    if s.debug and HISTORY not in first_lines(lines, 40):
        s.levels -= {3, 4}
    if not s.levels:
        raise TraceError(f"{name}: the trace mixes the lines of different levels")
    return s
