#!/usr/bin/env python3
"""Tests of the ladder of tools/keltcp-summary (--ladder, --mermaid).

LadderChoiceTests feed it traces built from the programs' lines: which
messages it draws, and the ranges it refuses. RealLadderTests draw the
ladder of real runs of the two programs and hold it to their traces: what
does not depend on timing (the datagrams, the drops, the server's rows),
the picture itself (well-formed, every text inside it, no two texts on one
another, rendered to PNG by rsvg-convert), and the Mermaid text, read by a
small checker of the diagram's syntax.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outcome_test  # noqa: E402  (the ladder against the words)
import summary_test as st  # noqa: E402  (the helpers of the summary's tests)

SVG = "{http://www.w3.org/2000/svg}"
DROP_LINE = b"[KELTCP-CORE] Perte du paquet\n"


# ---------------------------------------------------------------------------
# A checker of the Mermaid sequence diagrams' syntax, for the statements a
# ladder may use.

ARROW = re.compile(r"(\w+)\s*(-->>|->>|--x|-x|-->|->|--\)|-\))\s*(\w+)\s*:(.*)")
NOTE = re.compile(r"Note (over|left of|right of) (\w+)(?:\s*,\s*(\w+))?\s*:(.*)")
PARTICIPANT = re.compile(r"participant (\w+)(?: as (.+))?")
RECT = re.compile(r"rect (rgb|rgba)\(([^)]*)\)")
ENTITY = re.compile(r"#(\d+|[a-z]+);")


class MermaidError(Exception):
    pass


def check_text(text, where):
    """A message's or a note's text: not empty, and ";" and "#" only as
    entity codes (a bare ";" ends the statement, a "#" starts a code)."""
    if not text.strip():
        raise MermaidError(f"{where}: empty text")
    bare = ENTITY.sub("", text)
    for ch in ";#<>":
        if ch in bare:
            raise MermaidError(f"{where}: a bare {ch!r} in {text!r}")


def parse_mermaid(document):
    """The arrows (source, arrow, target, text) and notes (placement,
    participants, text) of the one Mermaid block of a Markdown text."""
    lines = document.split("\n")
    if lines[0] != "```mermaid":
        raise MermaidError("the document does not start with a mermaid block")
    try:
        close = lines.index("```", 1)
    except ValueError:
        raise MermaidError("the mermaid block is not closed") from None
    if any(line.strip() for line in lines[close + 1:]):
        raise MermaidError("text after the mermaid block")
    body = [line.strip() for line in lines[1:close]]
    if not body or body[0] != "sequenceDiagram":
        raise MermaidError("not a sequenceDiagram")
    participants, arrows, notes = {}, [], []
    depth = 0
    for n, line in enumerate(body[1:], 2):
        where = f"line {n}"
        if not line or line.startswith("%%"):
            continue
        if m := PARTICIPANT.fullmatch(line):
            if arrows or notes:
                raise MermaidError(f"{where}: a participant declared after the first message")
            participants[m.group(1)] = m.group(2) or m.group(1)
        elif m := ARROW.fullmatch(line):
            for p in (m.group(1), m.group(3)):
                if p not in participants:
                    raise MermaidError(f"{where}: undeclared participant {p}")
            check_text(m.group(4), where)
            arrows.append((m.group(1), m.group(2), m.group(3), m.group(4).strip()))
        elif m := NOTE.fullmatch(line):
            who = [p for p in (m.group(2), m.group(3)) if p]
            for p in who:
                if p not in participants:
                    raise MermaidError(f"{where}: undeclared participant {p}")
            if m.group(3) and m.group(1) != "over":
                raise MermaidError(f"{where}: only a note over may span two participants")
            check_text(m.group(4), where)
            notes.append((m.group(1), tuple(who), m.group(4).strip()))
        elif m := RECT.fullmatch(line):
            parts = [x.strip() for x in m.group(2).split(",")]
            if len(parts) != (4 if m.group(1) == "rgba" else 3):
                raise MermaidError(f"{where}: {line}")
            if not all(x.isdigit() and int(x) <= 255 for x in parts[:3]) or \
                    (len(parts) == 4 and not 0 <= float(parts[3]) <= 1):
                raise MermaidError(f"{where}: a colour out of range: {line}")
            depth += 1
        elif line == "end":
            depth -= 1
            if depth < 0:
                raise MermaidError(f"{where}: an end without its block")
        else:
            raise MermaidError(f"{where}: not a statement of a sequence diagram: {line!r}")
    if depth:
        raise MermaidError("a block is not closed")
    return participants, arrows, notes


class MermaidCheckerTests(unittest.TestCase):
    """The checker refuses what a viewer would not draw as meant."""

    def test_faults_are_found(self):
        good = ["```mermaid", "sequenceDiagram", "participant C as client", "participant S as server",
                "rect rgba(1, 2, 3, 0.5)", "C->>S: DATA seq=0 len=9", "C-xS: ACK ack=0 (dropped)",
                "Note over C,S: message 1: acknowledged", "end", "```"]
        self.assertEqual(len(parse_mermaid("\n".join(good))[1]), 2)
        faults = {"bare semicolon": ("C->>S: DATA seq=0 len=9", "C->>S: DATA; seq=0"),
                  "undeclared": ("C->>S: DATA seq=0 len=9", "C->>X: DATA"),
                  "open block": ("end", ""),
                  "unknown statement": ("end", "end\nloop"),
                  "empty note": ("Note over C,S: message 1: acknowledged", "Note over C,S: "),
                  "note beside two": ("Note over C,S: message 1: acknowledged", "Note left of C,S: x")}
        for name, (old, new) in faults.items():
            with self.subTest(name):
                text = "\n".join(good).replace(old, new, 1)
                with self.assertRaises(MermaidError):
                    parse_mermaid(text)


# ---------------------------------------------------------------------------
# The picture.

def texts(root):
    """Every text of the picture: (element, x left, y top, x right, y bottom),
    its width estimated from its length (DejaVu Sans averages under 0.6 em
    a character)."""
    out = []
    for e in root.iter(SVG + "text"):
        if e.get("transform"):
            continue
        size = float(e.get("font-size", root.get("font-size", "12")))
        width = len(e.text or "") * size * 0.58
        x, y = float(e.get("x")), float(e.get("y"))
        anchor = e.get("text-anchor", "start")
        left = x - (width if anchor == "end" else width / 2 if anchor == "middle" else 0)
        out.append((e, left, y - size * 0.75, left + width, y + size * 0.2))
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class LadderChoiceTests(st.TempFiles, unittest.TestCase):
    def ladder(self, client, *options, server=None):
        paths = [self.write("c.log", client)] + ([self.write("s.log", server)] if server else [])
        svg = os.path.join(self.tmp.name, "ladder.svg")
        status, out, err = st.summarize("--ladder", svg, *options, *paths)
        return status, err, (ET.parse(svg).getroot() if status in (0, 1) else None)

    def tags(self, root):
        return [e.text for e in root.iter(SVG + "text") if e.get("class") == "tag"]

    def test_ranges_and_the_plain_messages(self):
        ms = st.texts(30)
        scripts = ["a"] * 30
        scripts[11], scripts[12], scripts[24] = "sa", "Xsa", "wa"
        client = st.client_trace(list(zip(ms, scripts)), level=2)
        server = st.server_trace([("new", m) if i != 11 else ("new", m, True) for i, m in enumerate(ms)]
                                 [:12] + [("dup",)] + [("new", m) for m in ms[12:]], level=2)
        cases = [((), [f"message {i}" for i in range(1, 21)]),
                 (("--messages", "7-9"), ["message 7", "message 8", "message 9"]),
                 (("--messages", "4"), ["message 4"]),
                 (("--skip-plain",), ["message 12", "message 13", "message 25"]),
                 (("--interesting",), ["message 12", "message 13", "message 25"]),  # its former name
                 (("--interesting", "--messages", "1-20"), ["message 12", "message 13"])]
        for options, expected in cases:
            with self.subTest(options=options):
                status, err, root = self.ladder(client, *options, server=server)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(self.tags(root), expected)
        # A range past the last message is drawn to it, and told so.
        status, err, root = self.ladder(client, "--messages", "29-40", server=server)
        self.assertEqual((status, err), (0, "keltcp-summary: --messages 29-40: the run has 30 messages; the ladder "
                                            "draws 29-30\n"))
        self.assertEqual(self.tags(root), ["message 29", "message 30"])
        # The plain messages left out are said to be.
        status, _, root = self.ladder(client, "--skip-plain", server=server)
        gaps = [e.text for e in root.iter(SVG + "text") if e.get("class") == "gap"]
        self.assertEqual(gaps, ["… messages 1–11 went through at once, not drawn …",
                                "… messages 14–24 went through at once, not drawn …"])

    def test_mermaid_escapes_the_texts_of_messages(self):
        ms = ["a#b;c<d>&e\n", "#\n", "plain\n"]
        client = st.client_trace([(m, "a") for m in ms], level=2)
        server = st.server_trace([("new", m) for m in ms], level=2)
        md = os.path.join(self.tmp.name, "ladder.md")
        status, _, err = st.summarize("--mermaid", md, self.write("c.log", client), self.write("s.log", server))
        self.assertEqual((status, err), (0, ""))
        with open(md, encoding="utf-8") as f:
            _, _, notes = parse_mermaid(f.read())
        outcomes = [n[2] for n in notes if n[2].startswith("message ") and "«" in n[2]]
        self.assertEqual([o.split("»")[0] for o in outcomes],
                         ["message 1 «a#35;b#59;c#60;d#62;#38;e", "message 2 «#35;", "message 3 «plain"])

    def test_long_ranges_and_bad_options_are_refused(self):
        client = st.client_trace([(m, "a") for m in st.texts(60)], level=2)
        c = self.write("c.log", client)
        svg = os.path.join(self.tmp.name, "x.svg")
        cases = [(("--ladder", svg, "--messages", "1-51", c), "more than the ladder's bound of 50"),
                 (("--ladder", svg, "--messages", "61-70", c), "the run has 60 messages"),
                 (("--ladder", svg, "--messages", "5-3", c), "give A-B, with 1 <= A <= B"),
                 (("--ladder", svg, "--messages", "x", c), "give A-B"),
                 (("--messages", "1-5", c), "choose what --ladder and --mermaid draw")]
        for args, words in cases:
            with self.subTest(args=args[2:4]):
                status, out, err = st.summarize(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(words, err)
                self.assertNotIn("Traceback", err)
        status, _, err = st.summarize("--ladder", svg, "--messages", "1-50", c)
        self.assertEqual((status, err), (0, ""))


@unittest.skipUnless(st.CLIENT and st.SERVER, "KELTCP_TRACE_CLIENT and KELTCP_TRACE_SERVER name the test programs")
class RealLadderTests(st.TempFiles, unittest.TestCase):
    run_pair = st.RealTraceTests.run_pair

    # The lines that tell a datagram handed to an emulator: the client's
    # (its first SYN has none: it leaves before the handshake's first
    # attempt), and the server's with debug 1 (its address dumps' prefixes;
    # with debug 0 each dump is one line of 34 hyphens).
    CLIENT_SENDS = (b"Packet envoye\n", b"Pas de pdu recu, envoi d'un doublon\n",
                    b"SYN ACK pas encore recu, envoi d'un doublon du syn\n", b"Bon PDU SYN ACK recu \n",
                    b"PDU SYN ACK recu a nouveau (Doublon) \n")
    SERVER_SENDS = ("Envoi du PDU SYN ACK à l'adresse:\n", "a l'adresse\n", "envoi du pdu ACK vers l'adresse :\n",
                    "renvoi du pdu ACK vers l'adresse :\n")
    ROW_LINES = {b"[KEL-TCP] Appel de la fonction: process_syn_pdu": "1", b"Doublon PDU SYN recu": "2",
                 b"PDU ACK recu ": "3", b"PDU data recu ": "4", b"PDU data recu (Doublon)": "5",
                 b"PDU inattendu recu :": "6"}

    # TESA prints its last line with no line break: the next line of the
    # server's trace, whichever thread prints it, starts behind it.
    TESA_END = b"!Destruction du TESA!"

    def server_lines(self, log):
        return [line[len(self.TESA_END):] if line.startswith(self.TESA_END) else line for line in log.split(b"\n")]

    def sent(self, log, server, debug):
        lines = self.server_lines(log)
        if not server:
            return sum(log.count(x) for x in self.CLIENT_SENDS) + (1 if b"avant creation thread TAA" in
                                                                     log.split(b"Connexion du socket")[0] else 0)
        if debug:
            return sum(lines.count(x.encode()[:-1]) for x in self.SERVER_SENDS)
        return lines.count(b"-" * 34)

    def rows(self, log):
        """The dispatcher row of each datagram the server took in, in order."""
        out = []
        waiting = False
        for line in self.server_lines(log):
            if line == b"j'ai recv":
                waiting = True
            elif waiting and line in self.ROW_LINES:
                out.append(self.ROW_LINES[line])
                waiting = False
        return out

    def test_ladders_of_real_runs(self):
        lines = "".join(f"ligne {i:02d} {'x' * (i % 9)}\n" for i in range(1, 21)).encode()
        for level, debug in ((4, 1), (4, 0), (3, 0), (2, 1), (1, 0)):
            with self.subTest(level=level, debug=debug):
                tag = f"l{level}d{debug}"
                c_path, s_path = self.run_pair(level, debug, lines, tag, timeout_us=5000)
                status, report, err = st.summarize(c_path, s_path)
                self.assertEqual((status, err), (0, ""), report)
                if "do not line up" in report:
                    self.skipTest("a datagram went missing below the emulator: the traces do not line up")
                client_log, server_log = st.read(c_path), st.read(s_path)
                svg = os.path.join(self.tmp.name, f"{tag}.svg")
                md = os.path.join(self.tmp.name, f"{tag}.md")
                status, _, err = st.summarize("--ladder", svg, "--mermaid", md, c_path, s_path)
                self.assertEqual((status, err), (0, ""))
                self.check_picture(svg, client_log, server_log, level, debug, c_path, s_path)
                self.check_mermaid(md, client_log, server_log, level, debug)
                if level == 4 and debug:
                    self.check_png(svg)
                    self.check_client_alone(c_path, client_log)
                    # A range inside the run, with what crosses its ends.
                    status, _, err = st.summarize("--ladder", svg, "--messages", "9-14", c_path, s_path)
                    self.assertEqual((status, err), (0, ""))
                    self.check_texts(ET.parse(svg).getroot())

    def test_words_and_ladder_agree_with_short_attempts(self):
        # A 40 µs attempt is shorter than many a round trip: late ACKs, taken
        # for the answer of the next message with the same sequence bit.
        lines = "".join(f"ligne {i:02d}\n" for i in range(1, 21)).encode()
        drawn = too_long = 0
        for run in range(3):
            with self.subTest(run=run):
                c_path, s_path = self.run_pair(4, 1, lines, f"t40-{run}", timeout_us=40)
                status, table, err = st.summarize("--csv", c_path, s_path)
                self.assertIn(status, (0, 1), err)
                rows = st.rows_of(table)
                # A slow build (the sanitizers') or a loaded machine resends
                # so often that a run can pass the ladder's row limit: it is
                # then drawn in shorter ranges, down to single messages; a
                # message that alone passes the limit cannot be drawn.
                ranges = [(1, len(rows))]
                while ranges:
                    first, last = ranges.pop(0)
                    svg = os.path.join(self.tmp.name, f"t40-{run}-{first}.svg")
                    status, _, err = st.summarize("--ladder", svg, "--messages", f"{first}-{last}", c_path, s_path)
                    if status == 2 and "rows: choose a shorter range" in err:
                        if first == last:
                            too_long += 1
                            continue
                        middle = (first + last) // 2
                        ranges[:0] = [(first, middle), (middle + 1, last)]
                        continue
                    self.assertIn(status, (0, 1), err)
                    self.assertEqual(outcome_test.disagreements(svg, rows), [])
                    drawn += last - first + 1
        if drawn == 0:
            self.skipTest(f"all {too_long} messages resent past the ladder's row limit at 40 µs attempts "
                          "(a slow build or a loaded machine): nothing to draw")

    def check_picture(self, svg, client_log, server_log, level, debug, c_path, s_path):
        root = ET.parse(svg).getroot()
        # One arrow per datagram handed to an emulator; a cross for each drop.
        arrows = [g for g in root.iter(SVG + "g") if g.get("class") == "datagram"]
        by_side = {side: [g for g in arrows if g.get("data-from") == side] for side in ("client", "server")}
        self.assertEqual(len(by_side["client"]), self.sent(client_log, False, debug))
        self.assertEqual(len(by_side["server"]), self.sent(server_log, True, debug))
        crosses = [p for g in arrows for p in g.iter(SVG + "path") if p.get("class") == "cross"]
        drops = client_log.count(DROP_LINE) + server_log.count(DROP_LINE)
        self.assertEqual(len(crosses), drops)
        self.assertEqual(len([g for g in arrows if g.get("data-dropped") == "1"]), drops)
        # Each server note of a datagram taken in names the row its
        # dispatcher line gives, in the order of the trace.
        notes = sorted((float(e.get("y")), e.get("data-row")) for e in root.iter(SVG + "text")
                       if e.get("class") == "server-note" and e.get("data-row") in ("1", "2", "3", "4", "5", "6"))
        self.assertEqual([row for _, row in notes], self.rows(server_log))
        # The messages carry the summary's numbers and outcomes.
        _, table, _ = st.summarize("--csv", c_path, s_path)
        rows = st.rows_of(table)
        outcomes = [e.text for e in root.iter(SVG + "text") if e.get("class") == "outcome"]
        handshake = 1 if level == 4 else 0
        self.assertEqual(len(outcomes), len(rows) + handshake)
        for text, r in zip(outcomes[handshake:], rows):
            self.assertRegex(text, f"^message {r['message']}[ :]")
            self.assertTrue(text.endswith(r["description"]) or text.endswith("…"), (text, r["description"]))
        self.check_texts(root)
        self.assertEqual(outcome_test.disagreements(svg, rows), [])

    def check_texts(self, root):
        """Every text inside the picture, and no two on one another."""
        width, height = float(root.get("width")), float(root.get("height"))
        boxes = texts(root)
        for e, left, top, right, bottom in boxes:
            self.assertTrue(0 <= left and right <= width and 0 <= top and bottom <= height, e.text)
        boxes.sort(key=lambda b: b[2])
        for i, (e, left, top, right, bottom) in enumerate(boxes):
            for f, left2, top2, right2, bottom2 in boxes[i + 1:]:
                if top2 >= bottom:
                    break
                self.assertFalse(left < right2 and left2 < right, f"{e.text!r} and {f.text!r} overlap")

    def check_mermaid(self, md, client_log, server_log, level, debug):
        with open(md, encoding="utf-8") as f:
            participants, arrows, notes = parse_mermaid(f.read())
        self.assertEqual(participants, {"C": "client (UDP 13488)", "S": "server (UDP 13487)"})
        from_client = [a for a in arrows if a[0] == "C"]
        from_server = [a for a in arrows if a[0] == "S"]
        self.assertEqual(len(from_client), self.sent(client_log, False, debug))
        self.assertEqual(len(from_server), self.sent(server_log, True, debug))
        drops = client_log.count(DROP_LINE) + server_log.count(DROP_LINE)
        self.assertEqual(sum(a[1] == "-x" for a in arrows), drops)
        self.assertTrue(all(a[1] in ("->>", "-x") for a in arrows))
        # The silent attempts and the outcomes are notes over the lines.
        self.assertEqual(sum(n[2].startswith("timeout: ") for n in notes if n[0] == "over"),
                         client_log.count(b"Pas de pdu recu, envoi d'un doublon\n")
                         + client_log.count("===========Perte Acceptée============\n".encode())
                         + client_log.count(b"SYN ACK pas encore recu, envoi d'un doublon du syn\n")
                         + (1 if level == 4 else 0))  # the attempt that ends the handshake

    def check_client_alone(self, c_path, client_log):
        """Without the server's trace: the client's datagrams, those not
        dropped ending at the server's line, and no row of the server."""
        svg = os.path.join(self.tmp.name, "alone.svg")
        status, _, err = st.summarize("--ladder", svg, c_path)
        self.assertEqual((status, err), (0, ""))
        root = ET.parse(svg).getroot()
        server_x = [float(e.get("x")) for e in root.iter(SVG + "text") if e.text == "server (UDP 13487)"]
        arrows = [g for g in root.iter(SVG + "g") if g.get("class") == "datagram" and g.get("data-from") == "client"]
        self.assertEqual(len(arrows), self.sent(client_log, False, 1))
        for g in arrows:
            if g.get("data-dropped") == "0":
                self.assertEqual(float(g.find(SVG + "line").get("x2")), server_x[0])
        self.assertFalse([e for e in root.iter(SVG + "text") if e.get("class") == "server-note"])
        self.check_texts(root)
        # A range that starts inside the run draws what came from before it.
        status, _, err = st.summarize("--ladder", svg, "--messages", "9-14", c_path)
        self.assertEqual((status, err), (0, ""))
        self.check_texts(ET.parse(svg).getroot())

    def check_png(self, svg):
        tool = shutil.which("rsvg-convert")
        self.assertIsNotNone(tool, "rsvg-convert (librsvg2-bin) renders the ladder to PNG")
        png = svg[:-4] + ".png"
        p = subprocess.run([tool, "-o", png, svg], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        root = ET.parse(svg).getroot()
        self.assertEqual(png_size(png), (int(root.get("width")), int(root.get("height"))))
        self.assertGreater(os.path.getsize(png), 20000)


if __name__ == "__main__":
    unittest.main()
