"""A disturbed run: more attempts than the drops explain. A stale ACK
("mauvais pdu reçu") is an answer that came after its attempt had ended:
the sender took a loss that the emulator never made and sent again. A few
happen on any machine; beyond a small share of the attempts the run says
more about the machine's load than about the protocol."""

# Stale ACKs beyond this share of the wait attempts (and at least a few)
# make the run disturbed.
STALE_SHARE = 0.05
STALE_LEAST = 3

ADVICE = ("on a busy machine, give both programs a longer --timeout (README: \"What a busy machine does "
          "to a run\")")


def warning(run):
    """The warning for the totals, or None for an undisturbed run."""
    c = run.client
    attempts = c.handshake_attempts + sum(m.attempts for m in c.messages)
    stale = sum(m.wrong_acks for m in c.messages)
    if attempts == 0 or stale < STALE_LEAST or stale <= STALE_SHARE * attempts:
        return None
    return (f"disturbed run: {stale} stale ACKs, {stale / attempts * 100:.0f} % of the {attempts} wait attempts "
            f"(more than {STALE_SHARE * 100:.0f} %): answers came after their attempt had ended, so the "
            f"attempts exceed what the drops explain; {ADVICE}")
