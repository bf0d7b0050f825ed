#!/usr/bin/env python3
"""Floods one interface with malformed tunnel frames and lone fragment halves.

Run inside a network namespace (the soak does), never on a host interface:

    soak_flood.py IFNAME SECONDS [RATE [KINDS]] [--bypass]

    soak_flood.py IFNAME SECONDS RATE --halves-from N [--size BYTES] [--bypass]

Sends RATE frames a second (default 2000; 0: as fast as the socket sends)
for SECONDS, a mix of: random bytes; frames with the tunnel's LLC/SNAP
bytes and random fields; length fields below, at and above the frame;
truncated headers; lone first or second halves of split data frames with
random fragment IDs from many sources (more than the fragment store has
buckets); protected and compressed data frames whose payload is garbage;
management messages for other units. Prints the number of frames sent.

With --halves-from N it sends only lone first halves of split data frames
(BYTES of payload, 1450 by default: a full-size frame's first half) from N
sources in turn, each source's fragment IDs counting up, so that no two
halves of a source match while either could still be kept.

With --bypass the frames go straight to the interface's driver
(PACKET_QDISC_BYPASS), so that packet sockets on the sending side see no
copies of them: the unit beside the flooder is spared them, as it would be
if the flooder sat elsewhere on the wire.
"""
import random
import socket
import struct
import sys
import time

SNAP = b"\xaa\xaa\x03"
# <linux/socket.h>, <linux/if_packet.h>
SOL_PACKET = 263
PACKET_QDISC_BYPASS = 20


def tunnel(dst, src, frag_id, part, typ, sub, payload, length=None):
    if length is None:
        length = 8 + len(payload)
    return dst + src + struct.pack(">H", length & 0xFFFF) + SNAP + struct.pack(">HBBB", frag_id, part, typ, sub) + payload


def mac(rng, i=None):
    if i is None:
        return bytes([2]) + rng.randbytes(5)
    return bytes([2, 0, 0, 0x10, (i >> 8) & 0xFF, i & 0xFF])


# Where a frame's Ethernet type sits, and a data frame's inner one: after
# the tunnel header and the inner addresses.
OUTER_TYPE = 12
INNER_TYPE = 22 + 12
# IPv4, and the VLAN tags that may carry it.
IP_TYPES = (b"\x08\x00", b"\x81\x00", b"\x88\xa8")


def frame(rng, kinds):
    """One frame of the mix. None claims IPv4, outside or inside: the
    receiving namespace's stack would count a random one as a damaged
    packet, arriving on eth1 or delivered in clear by the tunnel (rightly:
    the soak switches encryption off at times), and the soak keeps those
    counters for what the tunnel itself damaged."""
    f = any_frame(rng, kinds)
    for at in (OUTER_TYPE, INNER_TYPE):
        if f[at:at + 2] in IP_TYPES:
            f = f[:at] + b"\x88\x00" + f[at + 2:]
    return f


def any_frame(rng, kinds):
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


def halves(n_sources, size):
    """Lone first halves from n_sources in turn: one buffer, its source and
    fragment ID rewritten for each frame."""
    buf = bytearray(tunnel(b"\xff" * 6, mac(None, 0), 1, 0, 0xC0, 0xE0, bytes(size)))
    i = 0
    while True:
        src = i % n_sources
        frag_id = 1 + (i // n_sources) % 65535
        struct.pack_into(">H", buf, 10, src)
        struct.pack_into(">H", buf, 17, frag_id)
        yield buf
        i += 1


def main():
    args = sys.argv[1:]
    sources = size = None
    if "--halves-from" in args:
        k = args.index("--halves-from")
        sources = int(args[k + 1])
        del args[k:k + 2]
    bypass = "--bypass" in args
    if bypass:
        args.remove("--bypass")
    if "--size" in args:
        k = args.index("--size")
        size = int(args[k + 1])
        del args[k:k + 2]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    ifname, seconds = args[0], float(args[1])
    rate = int(args[2]) if len(args) > 2 else 2000
    # A fourth argument names the kinds to send (digits 0-9), all by default.
    kinds = [int(k) for k in args[3]] if len(args) > 3 else list(range(10))
    rng = random.Random(7)
    if sources:
        gen = halves(sources, size or 1450)
        next_frame = lambda: next(gen)
    else:
        next_frame = lambda: frame(rng, kinds)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    if bypass:
        s.setsockopt(SOL_PACKET, PACKET_QDISC_BYPASS, 1)
    s.bind((ifname, 0))
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        # At full rate, a batch between two looks at the clock.
        due = int((now - start) * rate) if rate > 0 else sent + 256
        while sent < due:
            f = next_frame()
            if len(f) < 14:
                f += bytes(14 - len(f))
            try:
                s.send(f if len(f) <= 1514 else f[:1514])
            except OSError:
                pass
            sent += 1
        if rate > 0:
            time.sleep(0.005)
    print(f"flood: {sent} frames sent on {ifname}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
