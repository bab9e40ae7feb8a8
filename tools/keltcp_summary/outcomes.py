"""What each message's outcome is called in the report and the CSV, and its
colour in the drawings."""

OUTCOMES = {
    # key: (text in the table, colour in the plot)
    "delivered": ("acknowledged, delivered", "#3a9a3a"),
    "acked": ("acknowledged", "#3a9a3a"),
    "acked-missing": ("acknowledged, but missing: the server took it for a repeat of message {other}",
                      "#8e5cc7"),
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
    "acked-missing": "acknowledged, taken for a repeat",
    "lost": "given up, missing",
    "arrived": "given up although it had arrived",
    "arrived-last": "given up although it had arrived",
    "given-up": "given up",
    "sent-delivered": "sent once, delivered",
    "sent-missing": "sent once, missing",
    "sent-dropped": "sent once, dropped by the emulator",
    "sent": "sent once",
}


def describe(m):
    text = OUTCOMES[m.outcome][0].format(other=m.other.number if m.other else "?")
    if m.outcome == "lost" and m.reached is not None:
        # What the server did with its datagrams, when the traces line up.
        if not m.reached:
            text += ": none of its datagrams reached the server"
        elif 5 in m.reached:
            text += (": it reached the server, which took it for a repeat"
                     + (f" of message {m.repeat_of.number}" if m.repeat_of else ""))
        else:
            text += ": it reached the server, which did not expect it"
    return text


# The order in which outcomes are stacked and listed in the drawings.
OUTCOME_ORDER = ["delivered", "acked", "sent-delivered", "sent", "acked-missing", "arrived", "arrived-last",
                 "given-up", "lost", "sent-missing", "sent-dropped"]
# Datagrams dropped by an emulator.
DROP_COLOUR = "#3b4a5a"
