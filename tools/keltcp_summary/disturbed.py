"""A disturbed run: more attempts than the drops explain. A stale ACK
("mauvais pdu reçu") is an answer that came after its attempt had ended:
the sender took a loss that the emulator never made and sent again.

A few happen on any machine. Beyond a small share of the attempts the
warning says which cause the run's own figures point to, in this order:
  - the client's timeout is below the round trip: the measured one (with
    the event logs), or one made of the channel's delays and a loopback
    round trip (from the settings lines); no answer can come in time;
  - the channel's jitter can make the round trip longer than the timeout;
  - a channel that duplicates: every extra copy of a DATA or an ACK that
    passes brings one more ACK than the sender waits for;
  - nothing in the run: then the machine's load (the threads' wake-ups
    came late)."""

from . import events
from .report import protocol_invariants

# Stale ACKs beyond this share of the wait attempts (and at least a few)
# make the run disturbed; exactly this share does not.
STALE_PERCENT = 5
STALE_LEAST = 3

# The shortest round trip of the two programs over loopback with no
# channel delay, from the client's send to its taking in the ACK: the
# least of the event logs' round trips, 51 µs in a run of 20,000 messages
# at level 3 (74 to 85 µs in runs of 500 on a loaded machine; the medians
# 121 to 149 µs; docs/figures.md). A timeout below it cannot be answered
# within an attempt.
LOOPBACK_RTT_US = 50

BUSY = ("on a busy machine, give both programs a longer --timeout (docs/limits.md: \"What a busy machine "
        "does to a run\")")


def number(fields, name):
    try:
        return max(int(fields.get(name, "0")), 0)
    except ValueError:
        return 0


def cause(run):
    """The cause the run's figures point to, as the warning's last clause."""
    client = run.settings.get("client")
    if client is None or "timeout" not in client.fields:
        return BUSY
    timeout = number(client.fields, "timeout")
    sides = [run.settings.get(p) for p in ("client", "server")]
    delays = [number(s.fields, "delay") if s is not None else 0 for s in sides]
    jitters = [number(s.fields, "jitter") if s is not None else 0 for s in sides]
    duplicates = [number(s.fields, "duplicate") if s is not None else 0 for s in sides]
    advice = "give the client a --timeout above the round trip"
    tm = getattr(run, "timing", None)
    dup = (f"the channel duplicates ({duplicates[0]} % and {duplicates[1]} % of the datagrams): each extra copy "
           "of a DATA or an ACK that passes brings an ACK that no attempt waits for")
    # The measured round trip: the unambiguous samples; when there are
    # none (every message sent again, as when the timeout is below the
    # round trip), the ACKs traced back through the server's log, which
    # holds on a channel that keeps the order, one without jitter.
    measured, how = [], ""
    if tm is not None and tm.samples:
        measured = [x[1] for x in tm.samples]
        how = f"{len(measured)} unambiguous sample{'s' if len(measured) != 1 else ''}"
    elif tm is not None and tm.traced and not any(jitters):
        measured = tm.traced
        how = (f"{len(measured)} ACK{'s' if len(measured) != 1 else ''} traced back through the server's log to "
               "the send each answers")
    if measured:
        mid = events.median(measured)
        figures = f"median {mid:.0f} µs, max {max(measured)} µs, of {how}"
        if timeout < mid:
            return (f"the run's timeout ({timeout} µs) is below its measured round trip ({figures}): an answer "
                    f"cannot come within an attempt; {advice}")
        if any(jitters) and timeout < max(measured):
            return (f"the channel's jitter (up to {jitters[0]} µs and {jitters[1]} µs) takes the measured round "
                    f"trip above the run's timeout ({timeout} µs; {figures}): the answers that come late are "
                    f"stale; {advice}")
        if any(duplicates):
            return dup
        return (f"the measured round trip is within the run's timeout ({timeout} µs; {figures}), and the "
                f"channel neither delays beyond it nor duplicates: {BUSY}")
    floor = sum(delays) + LOOPBACK_RTT_US
    if timeout < floor:
        made = (f"the channel's delays ({delays[0]} µs and {delays[1]} µs) and a loopback round trip of at least "
                f"about {LOOPBACK_RTT_US} µs" if any(delays)
                else f"a loopback round trip takes at least about {LOOPBACK_RTT_US} µs")
        return (f"the run's timeout ({timeout} µs) is below its round trip ({made}): an answer cannot come "
                f"within an attempt; {advice}")
    if any(jitters) and timeout < floor + sum(jitters):
        return (f"the channel's jitter (up to {jitters[0]} µs and {jitters[1]} µs) makes the round trip reach "
                f"{floor + sum(jitters)} µs, above the run's timeout ({timeout} µs): the answers that come late "
                f"are stale; {advice}")
    if any(duplicates):
        return dup
    return BUSY


def warning(run):
    """The warning for the totals, or None for an undisturbed run."""
    c = run.client
    attempts = c.handshake_attempts + sum(m.attempts for m in c.messages)
    stale = sum(m.wrong_acks for m in c.messages)
    if attempts == 0 or stale < STALE_LEAST or stale * 100 <= STALE_PERCENT * attempts:
        return None
    return (f"disturbed run: {stale} stale ACKs, {stale / attempts * 100:.0f} % of the {attempts} wait attempts "
            f"(more than {STALE_PERCENT} %): answers came after their attempt had ended, so the attempts exceed "
            f"what the drops explain; {cause(run)}")


def fooled(run):
    """A note for a run whose delivery invariants fail on a channel that
    reorders (jitter) or repeats (duplication) datagrams: the one-bit
    sequence number cannot tell a late copy from a new message, which is
    the protocol's behaviour on such a channel, not a fault. None when the
    invariants hold, or when the channel neither reorders nor repeats (a
    failure there is unexplained)."""
    if not any(holds is False for holds, _ in protocol_invariants(run)):
        return None
    sides = {p: run.settings.get(p) for p in ("client", "server")}
    jitter = {p: number(s.fields, "jitter") if s is not None else 0 for p, s in sides.items()}
    dup = {p: number(s.fields, "duplicate") if s is not None else 0 for p, s in sides.items()}
    parts = []
    if jitter["client"] or dup["client"]:
        parts.append(f"the client's channel ({channel_words(jitter['client'], dup['client'])}) can bring the server "
                     "a late copy of a DATA when it waits for that bit again: it takes the copy for a new message "
                     "and delivers it again, and the next message with that bit it takes for a repeat, which goes "
                     "missing")
    if jitter["server"] or dup["server"]:
        parts.append(f"the server's channel ({channel_words(jitter['server'], dup['server'])}) can bring the client "
                     "a late ACK while it waits for that bit again: it takes it for the right ACK and moves on, "
                     "whether or not the server has the message")
    if not parts:
        return None
    return ("the channel reorders or repeats datagrams, and a one-bit sequence number cannot tell a late copy from "
            "a new message: " + "; ".join(parts) + ". This is the protocol's behaviour on such a channel")


def channel_words(jitter, duplicate):
    words = []
    if jitter:
        words.append(f"jitter up to {jitter} µs: it reorders")
    if duplicate:
        words.append(f"{duplicate} % duplicated")
    return ", ".join(words)
