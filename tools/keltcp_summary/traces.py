"""Reading the traces: the lines the client and the server print, and what
each trace says of the datagrams, the messages and the level."""

import re
import sys


class TraceError(Exception):
    """Bad input: reported as one line, exit status 2."""


# ---------------------------------------------------------------------------
# The trace's own lines (bytes, as the programs write them, in UTF-8).

def t(text):
    return text.encode("utf-8")


BANNER_SOCKET = t("[KEL-TCP] Appel de la fonction: kel_tcp_socket")
BANNER_BIND = t("[KEL-TCP] Appel de la fonction: kel_tcp_bind")
BANNER_CLOSE = t("[KEL-TCP] Appel de la fonction :  kel_tcp_close")
BANNER_SYN = t("[KEL-TCP] Appel de la fonction: process_syn_pdu")
SOCKET_FAILED = t("[VARLO] Erreur a la creation du socket KELTCP!")
BIND_FAILED = t("[VARLO] Erreur lors du bind du socket KELTCP!")
ACCEPT_FAILED = t("[VARLO] Erreur lors de l'accept sur le socket KELTCP!")
SOCKET_OK = t("[VARLO] Creation du socket KELTCP: OK")
CONNECTED = t("[VARLO] Connexion du socket KELTCP: OK")
READY = t("[VARLO] Entrez vos message a envoyer, CTRL+D pour quitter")
SEND_SIZE = t("[VARLO] Appel de kel_send avec un message de taille : ")
SEND_RESULT = t("[VARLO] Appel de kel_send valeur de retour : ")
RECV_SIZE = t("[VARLO] Reception d'un message de taille : ")
RECV_TEXT = t("[VARLO] Message Recu : ")
NOT_CONNECTED = t("l'utilisateur n’est pas connecté ")

DROPPED = t("[KELTCP-CORE] Perte du paquet")
ATTEMPT = t("avant creation thread TAA")
SYN_AGAIN = t("SYN ACK pas encore recu, envoi d'un doublon du syn")
SYNACK_OK = t("Bon PDU SYN ACK recu ")
NOT_SYNACK = t("Le pdu recu n'est pas un SYN ACK")
PACKET_SENT = t("Packet envoye")
RESENT = t("Pas de pdu recu, envoi d'un doublon")
LOSS_ACCEPTED = t("===========Perte Acceptée============")
LOSS_REFUSED = t("============Perte inacceptable=============")
RIGHT_ACK = t("le bon Ack a été reçu")
SYNACK_AGAIN = t("PDU SYN ACK recu a nouveau (Doublon) ")
WRONG_PDU = t("mauvais pdu reçu")
DATA_DUMP = t("creation du pdu data:")
PAYLOAD_DATA = t("Payload Data: ")
PAYLOAD_NULL = t("Payload Data is NULL")
HISTORY = t("Buffer: --------------- ")
SOCKET_DUMP = t("Socket File Descriptor: ")

RECEIVED = t("j'ai recv")
RECV_ERROR = t("Error in recv")
ROW_SYN_DUP = t("Doublon PDU SYN recu")
ROW_ACK = t("PDU ACK recu ")
ROW_DATA = t("PDU data recu ")
ROW_DATA_DUP = t("PDU data recu (Doublon)")
ROW_UNEXPECTED = t("PDU inattendu recu :")
IN_BUFFER = t("data in the buffer")
TESA_RESEND = t("TESA: je renvoie le Syn ack")
# The prefixes of the server's address dumps (debug 1), each just before a
# send: the passive open's SYN-ACK, TESA's, an ACK of new data, an ACK of a
# repeat.
SEND_SYNACK = t("Envoi du PDU SYN ACK à l'adresse:")
SEND_TESA = t("a l'adresse")
SEND_ACK = t("envoi du pdu ACK vers l'adresse :")
SEND_ACK_AGAIN = t("renvoi du pdu ACK vers l'adresse :")
ADDRESS_RULE = t("-" * 34)

# The line by which the server's dispatcher shows the row of its decision
# table that a datagram met.
DISPATCH_ROWS = {BANNER_SYN: 1, ROW_SYN_DUP: 2, ROW_ACK: 3, ROW_DATA: 4, ROW_DATA_DUP: 5, ROW_UNEXPECTED: 6,
                 RECV_ERROR: "error"}

# Pieces printed with no line break of their own: whatever is printed next
# (by any thread) follows them on the same line.
CLIENT_GLUE = (t("destruction du TAA"),)
SERVER_GLUE = (t("!Destruction du TESA!"),)

# The lines the server prints, whole or by their start: what can follow a
# message's text on its line.
SERVER_LINES = {t(x) for x in (
    "", "-" * 42, "-" * 34, "-" * 17, "Payload Data is NULL", "Buffer: --------------- ",
    "pdu reçu", "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :", "recreation du pdu ACK:",
    "renvoi du pdu ACK vers l'adresse :", "l'état du socket", "Construction du Pdu SYN ACK : ",
    "Envoi du PDU SYN ACK à l'adresse:", "renvoi du pdu syn ack", "a l'adresse",
    "début du TESA : thread d'envoi de SYN ACK'", "socket non trouvé", "debug : 169", "je vais recv",
    "Connexion établie", "avant creation thread TESA", "aprés creation thread TESA",
    "procède au app_buffer_get", "payload récupéré")} | {
    RECEIVED, RECV_ERROR, ROW_SYN_DUP, ROW_ACK, ROW_DATA, ROW_DATA_DUP, ROW_UNEXPECTED, IN_BUFFER, TESA_RESEND}
SERVER_LINE_STARTS = tuple(t(x) for x in (
    "[VARLO] ", "[KEL-TCP] ", "[KELTCP-CORE] ", "keltcp: ", "server: ", "ACK Flag: ", "FIN Flag: ",
    "SYN Flag: ", "Source Port: ", "Destination Port: ", "Sequence Number: ", "Acknowledgment Number: ",
    "Payload Size: ", "Payload Data: ", "Socket File Descriptor: ", "Socket Protocol State: ",
    "Socket Address IP: ", "Socket Address Port: ", "Remote Address IP: ", "Remote Address Port: ",
    "Local Sequence Number: ", "Remote Sequence Number: ", "IP Address: ", "Port: "))
LOSS_HISTORY_SLOTS = re.compile(rb"( -?[0-9]+ ;)+")

# The receive buffer of the text server, and the longest message of the
# text client (999 characters and the NUL).
SERVER_BUFFER = 1000


def strip_glue(line, pieces):
    again = True
    while again:
        again = False
        for piece in pieces:
            if line.startswith(piece):
                line = line[len(piece):]
                again = True
    return line


def number_after(line, prefix, what, name, lineno):
    try:
        return int(line[len(prefix):].strip())
    except ValueError:
        raise TraceError(f"{name}: line {lineno}: {what} is not a number") from None


# ---------------------------------------------------------------------------
# Reading the traces.

def read_input(path):
    try:
        if path == "-":
            return sys.stdin.buffer.read(), "standard input"
        with open(path, "rb") as f:
            return f.read(), path
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}") from None


HEAD_LINES = 200  # where the banners that tell a trace's role stand


class TraceLines:
    """A trace's lines, without their line breaks, read from the file as
    they are taken: the memory the summary needs grows with the number of
    messages and datagrams, not with the length of their traces. The first
    lines, read at once, tell its role ('client' or 'server'). A trace ends
    with a line break: both programs flush their output at each one, so
    text after the last one means the trace was cut off in the middle of a
    line; that is told when the reading reaches it (with `partial`, that
    piece of a line is left out)."""

    def __init__(self, path, partial=False):
        self.name = "standard input" if path == "-" else path
        self.partial = partial
        try:
            self.file = sys.stdin.buffer if path == "-" else open(path, "rb")
            self.head = []
            while len(self.head) < HEAD_LINES:
                line = self.file.readline()
                if not line:
                    break
                self.head.append(line)
        except OSError as e:
            raise TraceError(f"cannot read {path}: {e.strerror}") from None
        name = self.name
        if not self.head:
            raise TraceError(f"{name}: empty file")
        head = self.first(HEAD_LINES)
        if BANNER_SOCKET not in head:
            if b"\0" in b"".join(self.head)[:4096]:
                raise TraceError(f"{name}: not a KEL-TCP trace (binary data)")
            raise TraceError(f"{name}: not a KEL-TCP trace (it does not start with "
                             f"\"[KEL-TCP] Appel de la fonction: kel_tcp_socket\")")
        if SOCKET_FAILED in head:
            raise TraceError(f"{name}: the program could not create its socket "
                             "(for the server: UDP port 13487 was taken)")
        self.role = "server" if BANNER_BIND in head else "client"

    def first(self, count):
        """The trace's first `count` lines (at most HEAD_LINES), read at once."""
        return [line[:-1] if line.endswith(b"\n") else line for line in self.head[:count]]

    def __iter__(self):
        def lines():
            yield from self.head
            while True:
                try:
                    line = self.file.readline()
                except OSError as e:
                    raise TraceError(f"cannot read {self.name}: {e.strerror}") from None
                if not line:
                    return
                yield line

        for line in lines():
            if not line.endswith(b"\n"):
                if self.partial:
                    return
                raise TraceError(f"{self.name}: cut off in the middle of a line (no line break at its end; "
                                 "--partial summarises what it holds)")
            yield line[:-1]

    def close(self):
        if self.file is not sys.stdin.buffer:
            self.file.close()


def first_lines(lines, count):
    """The first `count` lines of a trace, as TraceLines or as a list."""
    return lines.first(count) if isinstance(lines, TraceLines) else list(lines[:count])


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

    __slots__ = ("side", "kind", "message", "datagram", "what", "after")

    def __init__(self, side, kind, message=None, datagram=None, what=None):
        self.side = side          # "client" or "server"
        self.kind = kind
        self.message = message    # the Message it belongs to (client: None in the handshake)
        self.datagram = datagram  # send: the datagram sent; receive: the one taken in, once matched
        self.what = what          # silent and receive: what the client did
        self.after = None         # the Step it waits for (a send before its receive), once matched


class Message:
    __slots__ = ("number", "size", "text", "attempts", "sends", "dropped", "acked", "given_up", "wrong_acks",
                 "dropped_data", "delivered", "outcome", "other", "reached", "repeat_of", "seq")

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
        self.other = None         # the message that went missing in its place, or that it stood for
        self.reached = None       # the server's rows its data PDUs met, when the traces line up
        self.repeat_of = None     # the message the server had last taken as new when it met a repeat row
        self.seq = 0              # its sequence bit


class ClientTrace:
    def __init__(self, name):
        self.name = name
        self.levels = {1, 2, 3, 4}
        self.debug = 0
        self.messages = []
        self.datagrams = []
        self.steps = []
        self.handshake_attempts = 0
        self.syns_resent = 0
        self.synacks = 0          # SYN-ACKs the client received, in the handshake and after
        self.drops = 0
        self.stopped = None       # with --partial: where a trace cut short stops
        self.cut = None           # with --partial: the message it stops in, if any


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
        self.address_rules = 0    # 34-hyphen lines: with debug 0, one per address dump
        self.steps = []


def parse_client(lines, name, steps=False, partial=False):
    """The client's trace: its handshake, then one message from the line
    after the previous message's result line to its own result line. Each
    datagram it hands to its emulator is told by a line of its own, and a
    drop line ("Perte du paquet") stands just before that line, or, for an
    ACK, just after the line that announces it. With `steps`, it also keeps
    every step of the exchange in the order of the trace, for the ladder.
    With `partial`, a trace cut short (the client stopped with CTRL+C)
    gives the messages that completed, and says where it stops."""
    c = ClientTrace(name)
    phase = "start"
    msg = None
    pending_ack = None   # an ACK announced before it leaves; its drop line follows
    loose_drops = 0      # drop lines of a send not yet announced (its line follows)
    want_payload = False
    silent_no_loss_line = False
    loss_refused = False
    seq = 0              # the client's sequence bit: flipped by each right ACK

    def step(kind, what=None, datagram=None):
        if not steps:
            return None
        c.steps.append(Step("client", kind, msg, datagram, what))
        return c.steps[-1]

    def send(kind, message):
        nonlocal loose_drops
        d = Datagram(kind, message, loose_drops > 0, seq=seq if kind == "DATA" else 0 if kind == "SYN" else None,
                     ack=0 if kind == "ACK" else None)
        loose_drops = 0
        c.datagrams.append(d)
        d.step = step("send", datagram=d)
        if message is not None:
            message.dropped += d.dropped
            if kind == "DATA":
                message.dropped_data += d.dropped
        return d

    for lineno, raw in enumerate(lines, 1):
        line = strip_glue(raw, CLIENT_GLUE)
        if line == DROPPED:
            c.drops += 1
            if pending_ack is not None and not pending_ack.dropped:
                pending_ack.dropped = True
                if pending_ack.message is not None:
                    pending_ack.message.dropped += 1
            else:
                loose_drops += 1
            continue
        if line.startswith(SOCKET_DUMP):
            c.debug = 1
        elif line == HISTORY:
            c.levels -= {1, 2}
        elif line == NOT_CONNECTED:
            raise TraceError(f"{name}: line {lineno}: the client sent on a socket that was not connected")

        if phase == "start":
            if line == SOCKET_OK:
                phase = "connect"
            continue
        if phase == "connect":
            if line == ATTEMPT:
                c.handshake_attempts += 1
                pending_ack = None
                if not c.datagrams:
                    send("SYN", None)  # the first SYN left just before the first attempt
                step("attempt")
            elif line == SYN_AGAIN:
                c.syns_resent += 1
                step("silent", "SYN again")
                send("SYN", None)
            elif line == SYNACK_OK:
                c.synacks += 1
                step("receive", "SYN-ACK")
                pending_ack = send("ACK", None)
            elif line == NOT_SYNACK:
                step("receive", "not a SYN-ACK")
            elif line == CONNECTED:
                pending_ack = None
                if steps and c.steps and c.steps[-1].kind == "attempt":
                    step("silent", "connected")
                step("end")
                phase = "connected"
            continue
        if phase == "connected":
            if line == READY:
                phase = "sending"
            continue
        if phase == "closed":
            continue

        # Sending: one message from the previous result line to its own.
        if line == BANNER_CLOSE:
            if msg is not None:
                raise TraceError(f"{name}: cut off in the middle of message {msg.number}")
            phase = "closed"
            continue
        if msg is None and line in (DATA_DUMP, PACKET_SENT):
            msg = Message(len(c.messages) + 1)
            msg.seq = seq
        if line == DATA_DUMP:
            want_payload = True
        elif want_payload and line.startswith(PAYLOAD_DATA):
            msg.text = line[len(PAYLOAD_DATA):]
            want_payload = False
        elif want_payload and line == PAYLOAD_NULL:
            msg.text = b""
            want_payload = False
        elif line == PACKET_SENT:
            msg.sends += 1
            send("DATA", msg)
        elif line.startswith((SEND_SIZE, SEND_RESULT)) and msg is None:
            raise TraceError(f"{name}: line {lineno}: message {len(c.messages) + 1} has no "
                             "\"Packet envoye\" before its size line: not a trace of the text client")
        elif msg is None:
            continue
        elif line == ATTEMPT:
            pending_ack = None
            msg.attempts += 1
            silent_no_loss_line = True  # until a loss line comes
            step("attempt")
        elif line in (LOSS_REFUSED, LOSS_ACCEPTED):
            c.levels -= {1, 2}
            silent_no_loss_line = False
            if line == LOSS_ACCEPTED:
                msg.given_up = True
                step("silent", "loss accepted")
            else:
                loss_refused = True
        elif line == RESENT:
            if silent_no_loss_line:
                c.levels -= {3, 4}  # from level 3 on a silent attempt prints a loss line
            msg.sends += 1
            step("silent", "loss refused, resend" if loss_refused else "resend")
            loss_refused = False
            send("DATA", msg)
        elif line == RIGHT_ACK:
            msg.acked = True
            step("receive", "right ACK")
            seq ^= 1
        elif line == SYNACK_AGAIN:
            c.synacks += 1
            step("receive", "SYN-ACK again")
            pending_ack = send("ACK", msg)
        elif line == WRONG_PDU:
            msg.wrong_acks += 1
            step("receive", "wrong PDU")
        elif line.startswith(SEND_SIZE):
            msg.size = number_after(line, SEND_SIZE, "the message's size", name, lineno)
        elif line.startswith(SEND_RESULT):
            pending_ack = None
            if msg.size is None or msg.sends == 0:
                raise TraceError(f"{name}: line {lineno}: message {msg.number} has no "
                                 "\"Packet envoye\" or no size line: not a trace of the text client")
            if msg.attempts == 0:
                c.levels &= {1}
            else:
                c.levels -= {1}
                if msg.acked == msg.given_up:
                    raise TraceError(f"{name}: line {lineno}: message {msg.number} ends with neither "
                                     "\"le bon Ack a été reçu\" nor \"Perte Acceptée\"")
            if not c.levels:
                raise TraceError(f"{name}: line {lineno}: messages of different levels in one trace")
            step("end")
            c.messages.append(msg)
            msg = None
            want_payload = False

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


def parse_server(lines, name, steps=False):
    """The server's trace: every datagram its reception thread took in ("j'ai
    recv") and the dispatcher row it met, and every message it printed,
    from its size line; with `steps`, also every step of the exchange, and
    the datagrams it sent, for the ladder."""
    s = ServerTrace(name)
    size = None        # the size line waiting for its message line
    current = None     # the datagram the dispatcher is working on
    last_send = None   # the latest datagram sent: a drop line that follows is its
    # With debug 1 each send's address dump names it; with debug 0 the dump
    # is one line of hyphens, and a send that answers no datagram is TESA's.
    named_sends = any(line.startswith(SOCKET_DUMP) for line in first_lines(lines, HEAD_LINES))

    def send(kind, event):
        nonlocal last_send
        if not steps:
            return
        last_send = ServerDatagram(kind, event)
        if event is not None:
            event.answer = last_send
        last_send.step = Step("server", "send", datagram=last_send)
        s.steps.append(last_send.step)

    for lineno, raw in enumerate(lines, 1):
        line = raw
        while line is not None:
            line = strip_glue(line, SERVER_GLUE)
            rest = None
            if line.startswith(RECV_TEXT):
                if size is None:
                    raise TraceError(f"{name}: line {lineno}: a message line without its size line")
                text, rest = printed_text(line[len(RECV_TEXT):], size)
                s.deliveries.append((size, text))
                if steps:
                    s.steps.append(Step("server", "deliver", what=len(s.deliveries) - 1))
                size = None
            elif line.startswith(RECV_SIZE):
                if size is not None:
                    raise TraceError(f"{name}: line {lineno}: a size line without its message line")
                size = number_after(line, RECV_SIZE, "the received size", name, lineno)
            elif line == RECEIVED:
                current = ServerEvent()
                s.events.append(current)
                if steps:
                    current.step = Step("server", "take", datagram=current)
                    s.steps.append(current.step)
            elif line == DROPPED:
                s.drops += 1
                if last_send is not None and not last_send.dropped:
                    last_send.dropped = True
            elif line == ADDRESS_RULE:
                s.address_rules += 1
                if not named_sends:
                    if current is not None and current.row in (1, 4, 5) and current.answer is None:
                        send("SYN-ACK" if current.row == 1 else "ACK", current)
                    else:
                        send("SYN-ACK", None)
            elif named_sends and line in (SEND_SYNACK, SEND_ACK, SEND_ACK_AGAIN):
                answering = current if current is not None and current.answer is None else None
                send("SYN-ACK" if line == SEND_SYNACK else "ACK", answering)
            elif named_sends and line == SEND_TESA:
                send("SYN-ACK", None)
            elif line == TESA_RESEND:
                s.tesa_resends += 1
            elif line.startswith(SOCKET_DUMP):
                s.debug = 1
            elif line == HISTORY:
                s.levels -= {1, 2}
            elif line in (BIND_FAILED, ACCEPT_FAILED):
                raise TraceError(f"{name}: the server failed: {line.decode('utf-8', 'replace')}")
            else:
                row = DISPATCH_ROWS.get(line)
                if line == IN_BUFFER and current is not None and current.row is None:
                    row = "L1"  # level 1: every payload goes to the application
                if row is not None and current is not None and current.row is None:
                    current.row = row
            line = rest
    if size is not None:
        raise TraceError(f"{name}: cut off between a size line and its message")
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


def split_input(data):
    """The messages the text client makes of an input: lines of at most 999
    bytes (a longer line gives several messages), NUL bytes included."""
    texts = []
    at = 0
    while at < len(data):
        end = data.find(b"\n", at, at + 999)
        end = at + 999 if end == -1 else end + 1
        texts.append(data[at:end])
        at = end
    return texts


def level_text(levels):
    ls = sorted(levels)
    if len(ls) == 1:
        return str(ls[0])
    return ", ".join(str(x) for x in ls[:-1]) + " or " + str(ls[-1])
