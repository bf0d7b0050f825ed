#!/usr/bin/env python3
"""Floods one interface with malformed tunnel frames and lone fragment halves.

Run inside a network namespace (the soak does), never on a host interface:

    soak_flood.py IFNAME SECONDS [RATE [KINDS]]

Sends RATE frames a second (default 2000) for SECONDS, a mix of: random
bytes; frames with the tunnel's LLC/SNAP bytes and random fields; length
fields below, at and above the frame; truncated headers; lone first or
second halves of split data frames with random fragment IDs from many
sources (more than the fragment store has buckets); protected and
compressed data frames whose payload is garbage; management messages for
other units. Prints the number of frames sent.
"""
import random
import socket
import struct
import sys
import time

SNAP = b"\xaa\xaa\x03"


def tunnel(dst, src, frag_id, part, typ, sub, payload, length=None):
    if length is None:
        length = 8 + len(payload)
    return dst + src + struct.pack(">H", length & 0xFFFF) + SNAP + struct.pack(">HBBB", frag_id, part, typ, sub) + payload


def mac(rng, i=None):
    if i is None:
        return bytes([2]) + rng.randbytes(5)
    return bytes([2, 0, 0, 0x10, (i >> 8) & 0xFF, i & 0xFF])


def frame(rng, kinds):
    kind = rng.choice(kinds)
    dst = b"\xff" * 6 if rng.random() < 0.3 else mac(rng)
    src = mac(rng)
    if kind == 0:  # random bytes
        return rng.randbytes(rng.randrange(14, 1515))
    if kind == 1:  # tunnel fields at random
        return dst + src + rng.randbytes(2) + SNAP + rng.randbytes(rng.randrange(0, 1490))
    if kind == 2:  # length field lies
        body = rng.randbytes(rng.randrange(0, 200))
        return tunnel(dst, src, 0, 0, 0xC0, 0xE0, body, rng.choice([0, 3, 7, 8, 9, 65535, len(body) + 100]))
    if kind == 3:  # truncated header
        return (dst + src + b"\x00\x10" + SNAP + b"\x00")[: rng.randrange(14, 21)]
    if kind in (4, 5):  # lone halves from many sources, random IDs
        return tunnel(dst, mac(rng, rng.randrange(300)), rng.randrange(1, 65536), rng.randrange(2),
                      rng.choice([0xC0, 0xC1]), rng.choice([0xE0, 0xE1]), rng.randbytes(rng.randrange(64, 1400)))
    if kind == 6:  # protected garbage
        return tunnel(dst, src, 0, 0, 0xC0, 0xE1, rng.randbytes(rng.randrange(0, 600)))
    if kind == 7:  # compressed garbage
        return tunnel(dst, src, 0, 0, 0xC1, rng.choice([0xE0, 0xE1]), rng.randbytes(rng.randrange(0, 600)))
    if kind == 8:  # management message for another unit, or too short
        return tunnel(dst, src, rng.randrange(3), 0, 0xD1, 0x5C, rng.randbytes(rng.choice([0, 10, 20, 224])))
    # odd part numbers and unknown kinds
    return tunnel(dst, src, rng.randrange(65536), rng.randrange(256), rng.randrange(256), rng.randrange(256),
                  rng.randbytes(rng.randrange(0, 300)))


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    ifname, seconds = sys.argv[1], float(sys.argv[2])
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    # A fourth argument names the kinds to send (digits 0-9), all by default.
    kinds = [int(k) for k in sys.argv[4]] if len(sys.argv) > 4 else list(range(10))
    rng = random.Random(7)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * rate)
        while sent < due:
            f = frame(rng, kinds)
            if len(f) < 14:
                f += bytes(14 - len(f))
            try:
                s.send(f[:1514])
            except OSError:
                pass
            sent += 1
        time.sleep(0.005)
    print(f"flood: {sent} frames sent on {ifname}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
