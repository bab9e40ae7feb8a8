"""What each message's outcome is called in the report and the CSV, and its
colour in the drawings."""

OUTCOMES = {
    # key: (text in the table, colour in the plot)
    "delivered": ("acknowledged, delivered", "#3a9a3a"),
    "acked": ("acknowledged", "#3a9a3a"),
    "acked-missing": ("acknowledged, but missing at the server", "#8e5cc7"),
    "lost": ("given up, missing at the server", "#d73027"),
    "arrived": ("given up although it had arrived: message {other} went missing in its place", "#f39c12"),
    "arrived-last": ("given up although it had arrived", "#f39c12"),
    "given-up": ("given up (whether it arrived needs the server's trace)", "#e07b91"),
    "sent-delivered": ("sent once, delivered", "#3a9a3a"),
    "sent-missing": ("sent once, missing at the server", "#d73027"),
    "sent-dropped": ("sent once, dropped by the client's emulator", "#d73027"),
    "sent": ("sent once, not acknowledged (level 1)", "#5b8fd1"),
}

LEGEND = {
    "delivered": "acknowledged, delivered",
    "acked": "acknowledged",
    "acked-missing": "acknowledged, but missing",
    "lost": "given up, missing",
    "arrived": "given up although it had arrived",
    "arrived-last": "given up although it had arrived",
    "given-up": "given up",
    "sent-delivered": "sent once, delivered",
    "sent-missing": "sent once, missing",
    "sent-dropped": "sent once, dropped by the emulator",
    "sent": "sent once",
}


def acked_by(m):
    """The message whose datagram was answered by the ACK that the client
    took for m's right ACK, when the two traces line up; None otherwise."""
    sd = m.answer
    if sd is None or sd.event is None or sd.event.datagram is None:
        return None
    return sd.event.datagram.message


def reached_text(m):
    """What the server did with a missing message's datagrams, when the
    traces line up: the rows they met."""
    if not m.reached:
        return "none of its datagrams reached the server"
    if 5 in m.reached:
        return ("it reached the server, which took it for a repeat"
                + (f" of message {m.repeat_of.number}" if m.repeat_of else ""))
    return "it reached the server, which did not expect it"


def numbers(ms):
    return ", ".join(str(m.number) for m in ms[:-1]) + (" and " if len(ms) > 1 else "") + str(ms[-1].number)


def describe(m):
    """A message's outcome in words, each told by what the two traces show:
    the rows its datagrams met at the server, and whose ACK the client took
    as its answer (a late ACK of an earlier message is named)."""
    o = m.outcome
    late = acked_by(m)
    if o == "delivered" and m.stood_in_for:
        # A late copy of it came when the server waited for its bit again.
        n = len(m.stood_in_for)
        return ("acknowledged" + (f" by the late ACK of message {late.number}" if late is not None and late is not m
                                  else "") + f", delivered {'twice' if n == 1 else f'{n + 1} times'}: the server "
                f"took a late copy of it for the next message with its sequence bit, and message "
                f"{numbers(m.stood_in_for)} for a repeat")
    if o == "delivered" and late is not None and late is not m:
        return f"acknowledged by the late ACK of message {late.number}, delivered"
    if o == "delivered":
        return OUTCOMES[o][0]
    if o == "acked-missing":
        text = "acknowledged" + (f" by the late ACK of message {late.number}" if late is not None and late is not m
                                 else "") + ", but missing"
        if m.reached is None:
            return text + " at the server"
        if m.stand_in is not None:
            return text + (f": the server had taken a late copy of message {m.stand_in.number} as new in its "
                           "place, and took it for a repeat")
        if m.reached and 5 in m.reached and late is m:
            return text + (f": the server took it for a repeat of message {m.repeat_of.number}" if m.repeat_of
                           else ": the server took it for a repeat")
        return text + ": " + reached_text(m)
    if o == "arrived":
        closer = m.other
        if closer is not None and closer.reached and 5 in closer.reached:
            return OUTCOMES[o][0].format(other=closer.number)
        if closer is not None and acked_by(closer) is m:
            return f"given up although it had arrived: its late ACK was taken for message {closer.number}'s"
        return OUTCOMES["arrived-last"][0]
    if o == "sent-missing":
        return OUTCOMES[o][0] + (f": {m.other}" if m.other else "")
    text = OUTCOMES[o][0].format(other=m.other.number if m.other else "?")
    if o == "lost" and m.reached is not None:
        text += ": " + reached_text(m)
    return text


# The order in which outcomes are stacked and listed in the drawings.
OUTCOME_ORDER = ["delivered", "acked", "sent-delivered", "sent", "acked-missing", "arrived", "arrived-last",
                 "given-up", "lost", "sent-missing", "sent-dropped"]
# Datagrams dropped by an emulator.
DROP_COLOUR = "#3b4a5a"
