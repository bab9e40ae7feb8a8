"""What the drawings share: escaping text for SVG, and writing the file."""

import xml.sax.saxutils

from .reader import TraceError


def esc(text):
    return xml.sax.saxutils.escape(text, {'"': "&quot;"})


def save(path, text):
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        raise TraceError(f"cannot write {path}: {e.strerror}") from None
