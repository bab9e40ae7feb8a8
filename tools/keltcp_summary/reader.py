"""Reading a trace's lines: one generator over the file, a bound on a
line's length, a line cut off at the end, the banners that tell a trace's
role; the error that bad input raises; and how the text client cuts its
input into messages."""

import sys
from itertools import compress, count

from .texts import BANNER_BIND, BANNER_SOCKET, CLIENT_GLUE, SERVER_GLUE, SOCKET_FAILED


class TraceError(Exception):
    """Bad input: reported as one line, exit status 2."""


def strip_glue(line, pieces):
    """The line without the pieces printed before it with no line break of
    their own (several can stand in a row)."""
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


def read_input(path):
    try:
        if path == "-":
            return sys.stdin.buffer.read(), "standard input"
        with open(path, "rb") as f:
            return f.read(), path
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}") from None


HEAD_LINES = 200  # where the banners that tell a trace's role stand

# The longest line a trace can hold, by far: the longest the programs print
# is a message line of the server, "[VARLO] Message Recu : " and a text of
# at most 999 bytes, with another of its lines glued to it (a few hundred
# bytes at most: the longest is a payload dump of 1,000 bytes); the
# client's payload dump holds at most 999 bytes. 64 KiB is thirty times
# that, and keeps the memory a line takes small, whatever the input.
LONGEST_LINE = 1 << 16
# Bytes read at a time: no more than the bound, so that a line longer than
# the bound cannot lie inside one read; it is the first line of a read, or
# the piece left at its end.
CHUNK = LONGEST_LINE

# How many lines that mean nothing to a parser (the record dumps' lines,
# mostly) it remembers, so that the next time it meets one it passes it by
# at the cost of one look-up; beyond that many it looks at them again.
SKIPPED_LINES = 4096
SKIPPED_LENGTH = 256  # and only lines that short: at most 1 MiB in all


class TraceLines:
    """A trace's lines, without their line breaks, read from the file in
    chunks as they are taken: the memory the summary needs grows with the
    number of messages and datagrams, not with the length of their traces,
    and a line longer than LONGEST_LINE is refused. The first lines, read at
    once, tell its role ('client' or 'server'). A trace ends with a line
    break: both programs end every line with one, so text after the last
    one means the trace was cut off in the middle of a line; that is told
    when the reading reaches it (with `partial`, that piece of a line is
    left out). The one exception is glue, a piece printed with no line
    break of its own: when its thread is the last to print (the server's
    TESA, which ends at its next look after the connection is open, may
    look after the last message is printed), a whole trace ends with it.
    Glue alone after the last line break is the end of the trace, and is
    left out, as it is from every line it stands before.

    Iterating gives the lines one by one; `batches()` gives them as lists,
    with the number of the first line of each, which the parsers use: a
    list costs far less per line than a generator's step."""

    def __init__(self, path, partial=False):
        self.name = "standard input" if path == "-" else path
        self.partial = partial
        self.cut = None           # the piece of a line after the last line break, once read
        self.ended = False
        self.count = 0            # whole lines read so far
        try:
            self.file = sys.stdin.buffer if path == "-" else open(path, "rb")
        except OSError as e:
            raise TraceError(f"cannot read {path}: {e.strerror}") from None
        self.rest = b""
        self.head = []
        while len(self.head) < HEAD_LINES:
            lines = self.read()
            if lines is None:
                break
            self.head.extend(lines)
        self.pending = self.head[HEAD_LINES:]
        del self.head[HEAD_LINES:]
        name = self.name
        head = self.first(HEAD_LINES)
        if not head:
            raise TraceError(f"{name}: empty file")
        if BANNER_SOCKET not in head:
            if b"\0" in b"\n".join(head)[:4096]:
                raise TraceError(f"{name}: not a KEL-TCP trace (binary data)")
            raise TraceError(f"{name}: not a KEL-TCP trace (it does not start with "
                             f"\"[KEL-TCP] Appel de la fonction: kel_tcp_socket\")")
        if SOCKET_FAILED in head:
            raise TraceError(f"{name}: the program could not create its socket "
                             "(for the server: UDP port 13487 was taken)")
        self.role = "server" if BANNER_BIND in head else "client"

    def read(self):
        """The next whole lines of the file, as a list (it can be empty), or
        None at its end; at the end, a piece of a line left after the last
        line break is kept in `cut`."""
        if self.ended:
            return None
        try:
            chunk = self.file.read(CHUNK)
        except OSError as e:
            raise TraceError(f"cannot read {self.name}: {e.strerror}") from None
        if not chunk:
            self.ended = True
            if self.rest and strip_glue(self.rest, CLIENT_GLUE + SERVER_GLUE):
                self.cut = self.rest
            return None
        lines = chunk.split(b"\n")
        if self.rest:
            lines[0] = self.rest + lines[0]
        self.rest = lines.pop()
        if len(self.rest) > LONGEST_LINE or (lines and len(lines[0]) > LONGEST_LINE):
            raise TraceError(self.overlong())
        self.count += len(lines)
        return lines

    def overlong(self):
        if not self.head and b"\0" in self.rest[:4096]:
            return f"{self.name}: not a KEL-TCP trace (binary data)"
        return (f"{self.name}: a line of more than {LONGEST_LINE} bytes after line {self.count}: "
                "not a trace of the KEL-TCP programs")

    def first(self, count):
        """The trace's first `count` lines (at most HEAD_LINES), read at once;
        a piece of a line cut off at the end counts as a line."""
        head = self.head[:count]
        if len(head) < count and self.cut is not None and not self.pending:
            head.append(self.cut)
        return head

    def batches(self):
        """(number of the first line, [lines]) until the end of the trace."""
        first = self.head + self.pending
        self.pending = []
        at = 1
        if first:
            yield at, first
            at += len(first)
        while True:
            lines = self.read()
            if lines is None:
                break
            if lines:
                yield at, lines
                at += len(lines)
        if self.cut is not None:
            if not self.partial:
                raise TraceError(f"{self.name}: cut off in the middle of a line (no line break at its end; "
                                 "--partial summarises what it holds)")

    def __iter__(self):
        for _, lines in self.batches():
            yield from lines

    def close(self):
        if self.file is not sys.stdin.buffer:
            self.file.close()


class Numbered:
    """The number of the line a parser is at, worked out only when asked
    for (a step of the exchange, an error): of a batch the parser looks at
    the lines whose entry in `todo` is not None, and is at the `nth` of
    them. Counting every line as it passes by would make a number for each
    line, most of them lines passed by."""

    def numbering(self, first, todo):
        """A batch whose first line is number `first`."""
        self.first, self.todo, self.numbers, self.nth = first, todo, None, 0

    @property
    def lineno(self):
        if self.numbers is None:
            self.numbers = list(compress(count(self.first), self.todo)) or [self.first]
        return self.numbers[self.nth]


def first_lines(lines, count):
    """The first `count` lines of a trace, as TraceLines or as a list."""
    return lines.first(count) if isinstance(lines, TraceLines) else list(lines[:count])


def batches_of(lines):
    """(number of the first line, [lines]) of a trace, as TraceLines or as a list."""
    if isinstance(lines, TraceLines):
        return lines.batches()
    return iter([(1, list(lines))])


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
