"""What the drawings share: escaping text for SVG, the steps of an axis,
a title set in as many lines as the figure's width needs, writing the
file; and the ladder's range and bounds, which the command line's help
tells without loading the drawings."""

import math

from .reader import TraceError

# The widest a character of the drawings' fonts (DejaVu Sans, Arial) runs,
# as a share of the font size: digits and most letters are near 0.6, a few
# capitals and "m", "w" near 0.9; an estimate that errs wide keeps a line
# inside the figure.
CHAR_WIDTH = 0.62
BOLD_CHAR_WIDTH = 0.68

# What is drawn by default, and the bounds past which a range is refused:
# beyond 50 messages the picture is too tall to read as one (20 messages of
# level 4 at 50 % loss take about 230 rows), and 2,000 rows stop a range in
# which one message took hundreds of attempts.
DEFAULT_COUNT = 20
MOST_MESSAGES = 50
MOST_ROWS = 2000


def parse_range(text):
    """"A-B" or "A": the first and last message numbers; None when not a range."""
    first, _, last = text.partition("-")
    if not first.isdigit() or not (last.isdigit() or not _):
        return None
    a, b = int(first), int(last or first)
    return (a, b) if 1 <= a <= b else None


def esc(text):
    # As xml.sax.saxutils.escape with the quote added, without importing
    # it: it brings urllib, about 30 ms of the tool's start.
    return text.replace("&", "&amp;").replace(">", "&gt;").replace("<", "&lt;").replace('"', "&quot;")


def nice_step(top, most_ticks, whole=True):
    """A step of 1, 2 or 5 times a power of ten that gives at most
    `most_ticks` steps up to `top`: a whole number of at least 1, or with
    `whole` false any such step (0.2 ms on a short time axis)."""
    if top <= 0:
        return 1
    raw = top / most_ticks
    power = 10 ** math.floor(math.log10(raw))
    step = next(k * power for k in (1, 2, 5, 10) if k * power >= raw)
    return max(1, int(step)) if whole else step


def nice_top(value):
    """The axis top for a real value: 1, 2, 2.5 or 5 times a power of ten."""
    if value <= 0 or not math.isfinite(value):
        return 1.0
    power = 10 ** math.floor(math.log10(value))
    for step in (1, 2, 2.5, 5, 10):
        if value <= step * power * (1 + 1e-12):
            return step * power
    return 10 * power


def text_width(text, size, bold=False):
    return len(text) * size * (BOLD_CHAR_WIDTH if bold else CHAR_WIDTH)


def wrap(text, size, width, bold=False):
    """The text in lines that each fit `width` pixels, cut at blanks (a
    word longer than the width is cut where it must)."""
    most = max(8, int(width / (size * (BOLD_CHAR_WIDTH if bold else CHAR_WIDTH))))
    lines, line = [], ""
    for word in text.split(" "):
        while len(word) > most:
            if line:
                lines.append(line)
                line = ""
            lines.append(word[:most])
            word = word[most:]
        if not line:
            line = word
        elif len(line) + 1 + len(word) <= most:
            line += " " + word
        else:
            lines.append(line)
            line = word
    if line or not lines:
        lines.append(line)
    return lines


def title_lines(parts, x, y, width, out):
    """Writes (text, size, bold, colour) parts from y down, each wrapped to
    `width`, and returns the y below the last line."""
    for text, size, bold, colour in parts:
        for line in wrap(text, size, width, bold):
            y += size + 4
            weight = ' font-weight="bold"' if bold else ""
            out.append(f'<text x="{x}" y="{y}" font-size="{size}"{weight} fill="{colour}">{esc(line)}</text>')
    return y


def save(path, text):
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
    except OSError as e:
        raise TraceError(f"cannot write {path}: {e.strerror}") from None
