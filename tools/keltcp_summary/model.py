"""The protocol's model: what a run of the pair should give, from the loss
rate alone, and what a message should cost in time.

Each datagram meets one draw of its sender's loss emulator and is dropped
with probability p, in both directions independently: a data PDU and the
ACK that answers it both get through with probability q = (1 - p)^2, so
one attempt succeeds with probability q. The quantity measured and modelled
is the data PDU's sends per message (its first send and every resend):
  level 1  one send per message; a message arrives with probability 1 - p.
  level 2  sends until one is answered: 1/q per message on average, every
           message delivered.
  level 3, 4  the eight-of-ten rule: a message whose first attempt fails is
           given up when at least eight of the ten latest messages were
           acknowledged (the history starts with ten zeros), and is sent
           until acknowledged otherwise. A given-up message whose data
           arrived (only its ACK was lost) puts the server one message
           ahead, and the next acknowledged message is then taken for a
           repeat: it goes missing in its place. The expected sends,
           accepted losses and deliveries over the run's messages are
           computed exactly, by carrying the probability of every state
           (the ten latest outcomes, and whether the server is ahead) from
           one message to the next. The handshake of level 4 is left out.
At p = 1 (loss 100) nothing gets through: level 1 sends each message once
and none arrives; from level 2 on the first message is sent forever (at
levels 3 and 4 too, since the history starts with no acknowledgement in
it), so no message completes: sends per message are infinite, the
delivered share 0.

In the model one wait attempt is one send, so the attempts per message are
the sends per message from level 2 on (none at level 1). Time per message:
  faithful  every attempt lasts its whole timeout, answered or not:
            E[attempts] x (timeout + the attempt's own overhead);
  early end an attempt ends when its answer comes:
            (E[attempts] - 1) x timeout + the round trip.
Neither holds where the timeout is below the round trip: answers then come
after their attempt has ended. The loss model knows nothing of time: a
wait attempt that ends before an answer on its way (a busy machine) is a
loss to the sender, and is where measurement and model part.
"""

import math

INFINITE = math.inf


def drop_probability(rate):
    """The share of draws that the emulator's threshold drops at `rate` %.

    rand() gives 0 to 2147483647, and a draw at or below the threshold
    drops: (threshold + 1) of the 2^31 values."""
    percent = min(rate, 100)
    threshold = math.floor(float(percent) / 100.0 * 2147483647.0 + 0.5)
    return (threshold + 1) / 2147483648.0


class Model:
    def __init__(self, sends, delivered, accepted):
        self.sends = sends          # the data PDU's sends per message (infinite when none completes)
        self.delivered = delivered  # share of the messages the server delivers
        self.accepted = accepted    # share of the messages given up

    def complete(self):
        """Whether the messages complete at all."""
        return math.isfinite(self.sends)


_POPCOUNT = [bin(w).count("1") for w in range(1024)]
_cache = {}


def model(level, rate, messages):
    """The expected figures of a run of `messages` messages at `rate` %."""
    key = (3 if level >= 3 else max(level, 1), rate, messages)
    if key not in _cache:
        _cache[key] = _model(key[0], drop_probability(rate), messages)
    return _cache[key]


def attempts(level, rate, messages):
    """Expected wait attempts per message: one per send from level 2 on."""
    if level <= 1:
        return 0.0
    return model(level, rate, messages).sends


def faithful_us(level, rate, messages, timeout, overhead):
    """Time per message when every attempt lasts its whole timeout. At
    level 1 there is no attempt: `overhead` is then the whole message's
    time, measured at loss 0."""
    if level <= 1:
        return overhead
    return attempts(level, rate, messages) * (timeout + overhead)


def early_end_us(level, rate, messages, timeout, round_trip):
    """Time per message when an attempt ends at its answer."""
    if level <= 1:
        return round_trip
    a = attempts(level, rate, messages)
    return (a - 1.0) * timeout + round_trip if math.isfinite(a) else INFINITE


def _model(level, p, messages):
    q = (1.0 - p) ** 2
    if level <= 1:
        return Model(1.0, 1.0 - p, 0.0)
    if q <= 0.0:
        return Model(INFINITE, 0.0, 0.0)
    if level == 2:
        return Model(1.0 / q, 1.0, 0.0)
    if messages <= 0:
        return Model(0.0, 0.0, 0.0)
    # P(the data arrived | the attempt failed): only its ACK was lost.
    arrived = (1.0 - p) * p / (1.0 - q) if q < 1.0 else 0.0
    # state = window * 2 + ahead; the window's bits are the ten latest
    # outcomes (1 acknowledged), the newest lowest.
    prob = {0: 1.0}
    sends = delivered = accepted = 0.0
    for _ in range(messages):
        nxt = {}
        for state, w in prob.items():
            window, ahead = state >> 1, state & 1
            acked = ((window << 1) | 1) & 1023
            if _POPCOUNT[window] < 8:
                # Sent until acknowledged.
                sends += w / q
                if not ahead:
                    delivered += w
                s = acked << 1
                nxt[s] = nxt.get(s, 0.0) + w
                continue
            sends += w
            # The first attempt succeeds.
            ws = w * q
            if not ahead:
                delivered += ws
            s = acked << 1
            nxt[s] = nxt.get(s, 0.0) + ws
            # It fails: the message is given up.
            wf = w - ws
            accepted += wf
            lost = (window << 1) & 1023
            if ahead:
                s = (lost << 1) | 1
                nxt[s] = nxt.get(s, 0.0) + wf
            else:
                delivered += wf * arrived
                s1 = (lost << 1) | 1
                nxt[s1] = nxt.get(s1, 0.0) + wf * arrived
                s0 = lost << 1
                nxt[s0] = nxt.get(s0, 0.0) + wf * (1.0 - arrived)
        prob = nxt
    return Model(sends / messages, delivered / messages, accepted / messages)
