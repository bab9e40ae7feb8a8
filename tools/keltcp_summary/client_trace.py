"""The client's trace: its records (the messages, the datagrams it handed
to its loss emulator, the steps of the exchange) and the parser, one state
per phase of the trace: before the socket, the handshake, connected,
sending, closed."""

from functools import partial

from .reader import SKIPPED_LENGTH, SKIPPED_LINES, Numbered, TraceError, batches_of, first_lines, number_after
from .texts import (ATTEMPT, BANNER_CLOSE, CLIENT_GLUE, CONNECTED, DATA_DUMP, DROPPED, HISTORY, LOSS_ACCEPTED,
                    LOSS_REFUSED, NOT_CONNECTED, NOT_SYNACK, PACKET_SENT, PAYLOAD_DATA, PAYLOAD_NULL, READY,
                    RESENT, RIGHT_ACK, SEND_RESULT, SEND_SIZE, SOCKET_DUMP, SOCKET_OK, SYN_AGAIN, SYNACK_AGAIN,
                    SYNACK_OK, WRONG_PDU)
from .reader import strip_glue


class Datagram:
    """One datagram the client handed to its loss emulator."""

    # Records of messages, datagrams, steps and server events are all the
    # summary keeps of a trace: slots keep each small.
    __slots__ = ("kind", "message", "dropped", "seq", "ack", "event", "step")

    def __init__(self, kind, message, dropped, seq=None, ack=None):
        self.kind = kind          # "SYN", "ACK" or "DATA"
        self.message = message    # the Message it belongs to, None in the handshake
        self.dropped = dropped    # dropped by the client's emulator
        self.seq = seq            # the numbers that mean something in it
        self.ack = ack
        self.event = None         # the ServerEvent it met, when the traces line up
        self.step = None


class Step:
    """One thing a trace tells, in the order of the trace: for the client
    "send" (datagram), "attempt", "silent" (what followed a wait attempt in
    which nothing arrived), "receive" (what the client made of a datagram
    it took in) and "end" (of a message, or of the handshake); for the
    server "take" (event), "send" (datagram) and "deliver" (message)."""

    __slots__ = ("side", "kind", "message", "datagram", "what", "after", "line")

    def __init__(self, side, kind, message=None, datagram=None, what=None):
        self.side = side          # "client" or "server"
        self.kind = kind
        self.message = message    # the Message it belongs to (client: None in the handshake)
        self.datagram = datagram  # send: the datagram sent; receive: the one taken in, once matched
        self.what = what          # silent and receive: what the client did
        self.after = None         # the Step it waits for (a send before its receive), once matched
        self.line = None          # the number of the trace's line that tells it, from 1


class Message:
    __slots__ = ("number", "size", "text", "attempts", "sends", "dropped", "acked", "given_up", "wrong_acks",
                 "dropped_data", "delivered", "outcome", "other", "reached", "repeat_of", "seq", "answer", "stand_in", "stood_in_for")

    def __init__(self, number):
        self.number = number      # 1, 2, ...
        self.size = None          # bytes: the text, its newline if any, its NUL
        self.text = None          # bytes, without the newline; None when unknown
        self.attempts = 0         # wait attempts
        self.sends = 0            # data PDUs handed to the emulator
        self.dropped = 0          # datagrams of it the client's emulator dropped
        self.acked = False        # "le bon Ack a été reçu"
        self.given_up = False     # "Perte Acceptée"
        self.wrong_acks = 0       # "mauvais pdu reçu"
        self.dropped_data = 0     # data PDUs of it the client's emulator dropped
        self.delivered = None     # True/False with the server's trace
        self.outcome = None       # a key of OUTCOMES
        self.other = None         # the message that went missing in its place, or that it stood for;
        #                           at level 1, why a message is missing, when the traces tell
        self.reached = None       # the server's rows its data PDUs met, when the traces line up
        self.repeat_of = None     # the message the server had last taken as new when it met a repeat row
        self.stand_in = None      # the older message a late copy of which the server took as new in its place
        self.stood_in_for = []    # the messages in whose place the server took a late copy of it as new
        self.seq = 0              # its sequence bit
        self.answer = None        # the server's datagram the client took for its right ACK, when known


class ClientTrace:
    def __init__(self, name):
        self.name = name
        self.levels = {1, 2, 3, 4}
        self.debug = 0
        self.messages = []
        self.datagrams = []
        self.steps = []
        self.taken = []           # what it made of each datagram it took in, in order
        self.taken_in = []        # the Message it was sending then (None in the handshake)
        self.handshake_attempts = 0
        self.syns_resent = 0
        self.synacks = 0          # SYN-ACKs the client received, in the handshake and after
        self.drops = 0
        self.stopped = None       # with --partial: where a trace cut short stops
        self.cut = None           # with --partial: the message it stops in, if any


# The lines that start with a text of variable length after them, and the
# glue that can stand before any line: a line that is none of a phase's
# fixed lines is looked at only when it starts with one of these.
PREFIXES = CLIENT_GLUE + (SOCKET_DUMP, PAYLOAD_DATA, SEND_SIZE, SEND_RESULT)


class ClientParser(Numbered):
    """Reads the client's trace line by line. Each phase is a table from a
    fixed line to what it does there; the lines that every phase knows (a
    drop, the loss history's heading, a send on a socket not connected)
    stand in every table."""

    def __init__(self, name, steps):
        self.c = ClientTrace(name)
        self.name = name
        self.keep_steps = steps
        self.msg = None
        self.pending_ack = None   # an ACK announced before it leaves; its drop line follows
        self.loose_drops = 0      # drop lines of a send not yet announced (its line follows)
        self.want_payload = False
        self.silent_no_loss_line = False
        self.loss_refused = False
        self.seq = 0              # the client's sequence bit: flipped by each right ACK
        self.numbering(1, [])
        every = {DROPPED: self.dropped, HISTORY: self.history, NOT_CONNECTED: self.not_connected}
        tables = {
            "start": {**every, SOCKET_OK: self.socket_ok},
            "connect": {**every, ATTEMPT: self.shake_attempt, SYN_AGAIN: self.syn_again, SYNACK_OK: self.synack_ok,
                        NOT_SYNACK: self.not_synack, CONNECTED: self.connected},
            "connected": {**every, READY: self.ready},
            "sending": {**every, BANNER_CLOSE: self.close, DATA_DUMP: self.data_dump, PAYLOAD_NULL: self.payload_null,
                        PACKET_SENT: self.packet_sent, ATTEMPT: self.attempt, LOSS_REFUSED: self.loss_line,
                        LOSS_ACCEPTED: self.loss_line, RESENT: self.resent, RIGHT_ACK: self.right_ack,
                        SYNACK_AGAIN: self.synack_again, WRONG_PDU: self.wrong_pdu},
            "closed": every,
        }
        # Each fixed line stands in its tables with its own text beside what
        # it does: the batch's look-ups then give all that a step needs.
        self.tables = {phase: {line: (do, line) for line, do in table.items()} for phase, table in tables.items()}
        self.known = set().union(*self.tables.values())
        self.skipped = 0
        self.enter("start")

    def enter(self, phase):
        self.phase = phase
        self.table = self.tables[phase]

    def parse(self, lines):
        for base, batch in batches_of(lines):
            start = 0
            while start is not None:
                start = self.run(batch, base, start)
        return self.c

    def run(self, batch, base, start):
        """The lines of a batch from `start` on, each looked up in the
        phase's table: a line met before that means nothing (None) is
        passed by without a step of Python's own; a fixed line gives what
        it does and its text; a line not in the table (its own value) is
        looked at by its start. Returns where to go on when the phase
        changes, else None."""
        table = self.table
        part = batch[start:] if start else batch
        todo = list(map(table.get, part, part))
        self.numbering(base + start, todo)
        for k, entry in enumerate(filter(None, todo)):
            self.nth = k
            if entry.__class__ is bytes:
                if entry.startswith(PREFIXES):
                    self.by_prefix(entry)
                else:
                    self.skip(entry)
            else:
                do, line = entry
                do(line)
            if self.table is not table:
                return self.lineno - base + 1
        return None

    def skip(self, line):
        """Remembers a line that means nothing in any phase."""
        if (self.skipped < SKIPPED_LINES and len(line) <= SKIPPED_LENGTH and line not in self.known
                and line not in self.table):
            self.skipped += 1
            for table in self.tables.values():
                table[line] = None

    def remember(self, line, do):
        """Puts a line of variable text that means `do` while sending (and
        nothing in the other phases) in the tables: the next time it is met
        it costs one look-up, as a fixed line does. A message's size line
        and its result line take few texts in a run."""
        if self.skipped < SKIPPED_LINES and len(line) <= SKIPPED_LENGTH:
            self.skipped += 1
            for table in self.tables.values():
                table[line] = None
            self.tables["sending"][line] = (do, line)

    def by_prefix(self, line):
        """A line with glue before it, or one of variable text."""
        if line.startswith(CLIENT_GLUE):
            line = strip_glue(line, CLIENT_GLUE)
            entry = self.table.get(line)
            if entry is not None:
                entry[0](line)
                return
            if line in self.known:
                return            # a line of another phase
        if self.want_payload and line.startswith(PAYLOAD_DATA):
            # (only while sending: the lines that follow a data PDU's dump)
            self.msg.text = line[len(PAYLOAD_DATA):]
            self.want_payload = False
        elif line.startswith(SOCKET_DUMP):
            self.socket_dump(line)
        elif self.phase != "sending":
            pass
        elif line.startswith(SEND_SIZE):
            size = number_after(line, SEND_SIZE, "the message's size", self.name, self.lineno)
            self.size_line(size, line)
            self.remember(line, partial(self.size_line, size))
        elif line.startswith(SEND_RESULT):
            self.result_line(line)
            self.remember(line, self.result_line)

    # -- what a step, a send, a drop do, in every phase

    def step(self, kind, what=None, datagram=None):
        if not self.keep_steps:
            return None
        st = Step("client", kind, self.msg, datagram, what)
        st.line = self.lineno
        self.c.steps.append(st)
        return st

    def receive(self, what):
        """A datagram the client took in, and what it made of it."""
        self.c.taken.append(what)
        self.c.taken_in.append(self.msg)
        if self.keep_steps:
            self.step("receive", what)

    def send(self, kind, message):
        dropped = self.loose_drops > 0
        if kind == "DATA":
            d = Datagram(kind, message, dropped, self.seq)
        else:
            d = Datagram(kind, message, dropped, 0 if kind == "SYN" else None, 0 if kind == "ACK" else None)
        self.loose_drops = 0
        self.c.datagrams.append(d)
        if self.keep_steps:
            d.step = self.step("send", datagram=d)
        if message is not None:
            message.dropped += dropped
            if kind == "DATA":
                message.dropped_data += dropped
        return d

    def dropped(self, line):
        self.c.drops += 1
        ack = self.pending_ack
        if ack is not None and not ack.dropped:
            ack.dropped = True
            if ack.message is not None:
                ack.message.dropped += 1
        else:
            self.loose_drops += 1

    def history(self, line):
        self.c.levels -= {1, 2}

    def socket_dump(self, line):
        # Once seen, the line says nothing more: the table passes it by.
        self.c.debug = 1
        if len(line) <= SKIPPED_LENGTH:
            for table in self.tables.values():
                table[line] = None

    def not_connected(self, line):
        raise TraceError(f"{self.name}: line {self.lineno}: the client sent on a socket that was not connected")

    # -- before the socket, and the handshake

    def socket_ok(self, line):
        self.enter("connect")

    def shake_attempt(self, line):
        self.c.handshake_attempts += 1
        self.pending_ack = None
        if not self.c.datagrams:
            self.send("SYN", None)  # the first SYN left just before the first attempt
        self.step("attempt")

    def syn_again(self, line):
        self.c.syns_resent += 1
        self.step("silent", "SYN again")
        self.send("SYN", None)

    def synack_ok(self, line):
        self.c.synacks += 1
        self.receive("SYN-ACK")
        self.pending_ack = self.send("ACK", None)

    def not_synack(self, line):
        self.receive("not a SYN-ACK")

    def connected(self, line):
        self.pending_ack = None
        c = self.c
        if self.keep_steps and c.steps and c.steps[-1].kind == "attempt":
            self.step("silent", "connected")
        self.step("end")
        self.enter("connected")

    def ready(self, line):
        self.enter("sending")

    # -- sending: one message from the previous result line to its own

    def close(self, line):
        if self.msg is not None:
            raise TraceError(f"{self.name}: cut off in the middle of message {self.msg.number}")
        self.enter("closed")

    def new_message(self):
        if self.msg is None:
            self.msg = Message(len(self.c.messages) + 1)
            self.msg.seq = self.seq

    def need_message(self):
        if self.msg is None:
            raise TraceError(f"{self.name}: line {self.lineno}: message {len(self.c.messages) + 1} has no "
                             "\"Packet envoye\" before its size line: not a trace of the text client")

    def size_line(self, size, line):
        self.need_message()
        self.msg.size = size

    def result_line(self, line):
        self.need_message()
        self.result()

    def data_dump(self, line):
        if self.msg is None:
            self.new_message()
        self.want_payload = True

    def payload_null(self, line):
        if self.want_payload:
            self.msg.text = b""
            self.want_payload = False

    def packet_sent(self, line):
        if self.msg is None:
            self.new_message()
        self.msg.sends += 1
        self.send("DATA", self.msg)

    def attempt(self, line):
        msg = self.msg
        if msg is None:
            return
        self.pending_ack = None
        msg.attempts += 1
        self.silent_no_loss_line = True  # until a loss line comes
        if self.keep_steps:
            self.step("attempt")

    def loss_line(self, line):
        msg = self.msg
        if msg is None:
            return
        self.c.levels -= {1, 2}
        self.silent_no_loss_line = False
        if line == LOSS_ACCEPTED:
            msg.given_up = True
            self.step("silent", "loss accepted")
        else:
            self.loss_refused = True

    def resent(self, line):
        msg = self.msg
        if msg is None:
            return
        if self.silent_no_loss_line:
            self.c.levels -= {3, 4}  # from level 3 on a silent attempt prints a loss line
        msg.sends += 1
        if self.keep_steps:
            self.step("silent", "loss refused, resend" if self.loss_refused else "resend")
        self.loss_refused = False
        self.send("DATA", msg)

    def right_ack(self, line):
        if self.msg is None:
            return
        self.msg.acked = True
        self.receive("right ACK")
        self.seq ^= 1

    def synack_again(self, line):
        if self.msg is None:
            return
        self.c.synacks += 1
        self.receive("SYN-ACK again")
        self.pending_ack = self.send("ACK", self.msg)

    def wrong_pdu(self, line):
        if self.msg is None:
            return
        self.msg.wrong_acks += 1
        self.receive("wrong PDU")

    def result(self):
        c, msg, name = self.c, self.msg, self.name
        self.pending_ack = None
        if msg.size is None or msg.sends == 0:
            raise TraceError(f"{name}: line {self.lineno}: message {msg.number} has no "
                             "\"Packet envoye\" or no size line: not a trace of the text client")
        if msg.attempts == 0:
            c.levels &= {1}
        else:
            c.levels.discard(1)
            if msg.acked == msg.given_up:
                raise TraceError(f"{name}: line {self.lineno}: message {msg.number} ends with neither "
                                 "\"le bon Ack a été reçu\" nor \"Perte Acceptée\"")
        if not c.levels:
            raise TraceError(f"{name}: line {self.lineno}: messages of different levels in one trace")
        if self.keep_steps:
            self.step("end")
        c.messages.append(msg)
        self.msg = None
        self.want_payload = False


def parse_client(lines, name, steps=False, partial=False):
    """The client's trace: its handshake, then one message from the line
    after the previous message's result line to its own result line. Each
    datagram it hands to its emulator is told by a line of its own, and a
    drop line ("Perte du paquet") stands just before that line, or, for an
    ACK, just after the line that announces it. With `steps`, it also keeps
    every step of the exchange in the order of the trace, for the ladder.
    With `partial`, a trace cut short (the client stopped with CTRL+C)
    gives the messages that completed, and says where it stops."""
    p = ClientParser(name, steps)
    c = p.parse(lines)
    phase, msg = p.phase, p.msg

    if phase == "start":
        raise TraceError(f"{name}: cut off before the client's socket was created")
    if partial and phase in ("connect", "connected", "sending"):
        c.cut = msg
        if phase != "sending":
            c.stopped = "during the handshake: no message was sent" if phase == "connect" else \
                "right after the client connected: no message was sent"
        elif msg is not None:
            c.stopped = (f"in the middle of message {msg.number}, after {msg.sends} transmission(s) of it and "
                         f"{msg.attempts} wait attempt(s), which are left out")
        else:
            c.stopped = f"after message {len(c.messages)}, before the client's close"
        phase = "closed"
    if phase == "connect":
        raise TraceError(f"{name}: cut off during the handshake (the client never connected: "
                         "was the server running?)")
    if phase == "connected":
        raise TraceError(f"{name}: cut off right after the client connected")
    if phase == "sending":
        if msg is not None:
            raise TraceError(f"{name}: cut off in the middle of message {msg.number}")
        raise TraceError(f"{name}: cut off after message {len(c.messages)} "
                         "(no \"kel_tcp_close\" at its end: the client had not finished)")

    if c.handshake_attempts:
        c.levels &= {4}
    else:
        c.levels -= {4}
    if c.debug and HISTORY not in first_lines(lines, 40):
        c.levels -= {3, 4}  # the socket dump shows the loss history from level 3 on
    if not c.levels:
        raise TraceError(f"{name}: the trace mixes the lines of different levels")
    return c
