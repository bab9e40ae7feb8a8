#!/usr/bin/env python3
"""Writes the seed corpus of dispatch_fuzz into fuzz/corpus/.

Each seed is the target's input layout (see dispatch_fuzz.cpp): four
configuration bytes, then datagrams, each a 2-byte little-endian length
and the 15 header bytes (host byte order) with the payload.
"""
import os
import struct

IDLE, CLOSED, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSING, ACCEPTING, WAITING = range(8)
NO_NUMBER = 0xFFFFFFFF
PORT = 1234
CAPACITY = {0: 0, 10: 1, 1000: 2, 1485: 3}


def config(level, state0, seq0=0, state1=IDLE, seq1=0, entries=1, same_port=False, debug=1, capacity=1485):
    b0 = (level - 1) | (debug << 2) | (entries << 3) | (int(same_port) << 5) | (CAPACITY[capacity] << 6)
    return bytes([b0, state0 | (state1 << 3), seq0 & 0xFF, seq1 & 0xFF])


def pdu(seq=NO_NUMBER, ack_num=NO_NUMBER, syn=0, ack=0, fin=0, payload=b"", sport=4321, dport=PORT):
    header = struct.pack("<HHIIBBB", sport, dport, seq, ack_num, syn, ack, fin)
    return header + payload


def framed(*datagrams):
    return b"".join(struct.pack("<H", len(d)) + d for d in datagrams)


SYN = pdu(seq=0, syn=1)
ACK = pdu(ack_num=0, ack=1)
SEEDS = {
    "syn_on_accepting": config(4, ACCEPTING) + framed(SYN),
    "handshake_then_data": config(4, ACCEPTING)
    + framed(SYN, SYN, ACK, pdu(seq=0, payload=b"bonjour\n\0"), pdu(seq=0, payload=b"bonjour\n\0"),
             pdu(seq=1, payload=b"salut\n\0"), ACK),
    "data_established": config(2, ESTABLISHED) + framed(pdu(seq=0, payload=b"ligne 1\n\0"),
                                                        pdu(seq=1, payload=b"ligne 2\n\0")),
    "duplicate_data": config(3, ESTABLISHED, seq0=1) + framed(pdu(seq=0, payload=b"encore\n\0")),
    "short_datagram": config(4, ESTABLISHED) + framed(pdu(seq=0)[:10], pdu(seq=0)[:14]),
    "flags_of_two": config(4, ESTABLISHED, state1=ACCEPTING, entries=2)
    + framed(pdu(seq=0, ack=2, payload=b"x"), pdu(seq=0, syn=1, ack=2, dport=PORT + 1)),
    "syn_seq_255": config(4, ACCEPTING)
    + framed(pdu(seq=255, syn=1), ACK, pdu(seq=NO_NUMBER, payload=b"a\0"), pdu(seq=0, payload=b"b\0")),
    "level1_any_pdu": config(1, IDLE, entries=0, capacity=10)
    + framed(SYN, ACK, pdu(payload=b"un message plus long que dix octets\0")),
    "oversized_payload": config(4, ESTABLISHED) + framed(pdu(seq=0, payload=bytes(range(256)) * 6 + b"z" * 50)),
    "two_sockets_one_port": config(4, WAITING, state1=ESTABLISHED, entries=2, same_port=True)
    + framed(SYN, pdu(seq=0, payload=b"pour le premier\0")),
    "syn_on_established_debug_off": config(4, ESTABLISHED, debug=0, capacity=0)
    + framed(pdu(seq=0, syn=1), pdu(seq=0, syn=2, payload=b"s\0"), pdu(seq=257, payload=b"d\0"),
             pdu(seq=0, payload=b"e\0")),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
