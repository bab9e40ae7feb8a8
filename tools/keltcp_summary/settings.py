"""The programs' settings lines ("client: settings level=2 loss=10 ...",
written on standard error as each program starts): read from the files
given with --settings, from the file beside a trace (client.log ->
client.settings, as the demo and the sweep keep them), or from the trace
itself when standard error went to the same file; and the check made with
them, that the two sides ran at one level."""

import os
import re

from .reader import HEAD_LINES, TraceError, first_lines
from .report import level_text

SETTINGS_LINE = re.compile(rb"^(client|server): settings ((?:[a-z_]+=\S+ ?)+)$")


KERNEL_LINE = re.compile(rb"^server: kernel dropped ([0-9]+) datagrams \(receive queue full\)$")


class Settings:
    def __init__(self, program, fields, source):
        self.program = program  # "client" or "server"
        self.fields = fields    # name -> text, in the line's order
        self.source = source    # where the line was found
        self.kernel_drops = None  # the server's: "server: kernel dropped N datagrams (receive queue full)"

    def line(self):
        return f"{self.program}: settings " + " ".join(f"{k}={v}" for k, v in self.fields.items())

    def level(self):
        """The level the engine runs at: below 1 acts as 1, above 4 as 4."""
        try:
            return min(max(int(self.fields.get("level", "")), 1), 4)
        except ValueError:
            return None


def parse_line(raw, source):
    m = SETTINGS_LINE.match(raw.rstrip(b"\r"))
    if m is None:
        return None
    fields = dict(f.split("=", 1) for f in m.group(2).decode("utf-8", "replace").split())
    return Settings(m.group(1).decode(), fields, source)


def from_file(path):
    """The settings line of a file given with --settings."""
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 16)
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}") from None
    lines = data.split(b"\n")
    for raw in lines:
        found = parse_line(raw, path)
        if found is not None:
            for other in lines:
                m = KERNEL_LINE.match(other.rstrip(b"\r"))
                if m is not None and found.program == "server":
                    found.kernel_drops = int(m.group(1))
            return found
    raise TraceError(f"{path}: no settings line (\"client: settings level=...\" or \"server: settings ...\")")


def beside(path):
    """The file in which the settings line of the trace `path` is kept."""
    if path == "-":
        return None
    return os.path.splitext(path)[0] + ".settings"


def gather(given, traces):
    """{program: Settings}: the files given first, then, for each trace
    (role, lines, path), a settings line inside it, then the file beside it."""
    found = {}
    for path in given:
        s = from_file(path)
        if s.program in found:
            raise TraceError(f"{found[s.program].source} and {path} both hold the {s.program}'s settings line")
        found[s.program] = s
    for role, lines, path in traces:
        if role in found:
            continue
        for raw in first_lines(lines, HEAD_LINES):
            s = parse_line(raw, path)
            if s is not None and s.program == role:
                found[role] = s
                break
        else:
            other = beside(path)
            if other is not None and os.path.isfile(other):
                s = from_file(other)
                if s.program == role:
                    found[role] = s
    return found


def checks(run, found):
    """(holds, text) rows for the invariants, and notes for the run."""
    out, notes = [], []
    client, server = found.get("client"), found.get("server")
    if client is not None and server is not None:
        cl, sl = client.level(), server.level()
        out.append((cl == sl, f"the client and the server ran at one level (the client at level {cl}, "
                    f"the server at level {sl}, by their settings lines)"))
    for s in (client, server):
        trace = run.client if s is client else run.server
        if s is None or trace is None or s.level() is None:
            continue
        if s.level() not in trace.levels:
            notes.append(f"the {s.program}'s settings line ({s.source}) says level {s.level()}, but its trace is "
                         f"of level {level_text(trace.levels)}: is it the line of this run?")
    return out, notes


def title_text(found):
    """The settings for a plot's title: "loss 10 %, timeout 1000 µs, seed 7 (client) · ..."."""
    parts = []
    for program in ("client", "server"):
        s = found.get(program)
        if s is None:
            continue
        f = s.fields
        parts.append(f"{program}: level {f.get('level', '?')}, loss {f.get('loss', '?')} %, "
                     f"timeout {f.get('timeout', '?')} µs, seed {f.get('seed', '?')}")
    return " · ".join(parts)
