#!/usr/bin/env python3
"""Sends hand-built tunnel frames on one interface, as any host on the wire
could. Run inside a test's network namespace, never on a host interface:

    inject.py IFNAME DST SRC lone-second COUNT [--sub HEX]
        COUNT lone second halves (part 1) of split data frames, fragment IDs
        spread over the whole range, 1450 random payload bytes each
    inject.py IFNAME DST SRC udp SUB IP_SRC IP_DST PORT [COUNT]
        an unsplit data frame with subtype SUB (hex) around an Ethernet
        frame from SRC to DST holding IPv4/UDP to IP_DST:PORT, whose
        payload says "injected"
    inject.py IFNAME DST SRC eapol
        an unsplit data frame with the EAPoL subtype around an EAPoL frame

DST and SRC are the addresses of both the tunnel frame and the frame
inside it, as the units' own frames carry them. Prints what it sent.
"""
import random
import socket
import struct
import sys

SNAP = b"\xaa\xaa\x03"


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def tunnel(dst, src, frag_id, part, typ, sub, payload):
    return dst + src + struct.pack(">H", 8 + len(payload)) + SNAP + struct.pack(">HBBB", frag_id, part, typ, sub) + payload


def ip_checksum(header):
    s = sum(struct.unpack(">%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_frame(dst, src, ip_src, ip_dst, port, body):
    udp = struct.pack(">HHHH", 40000, port, 8 + len(body), 0) + body  # checksum 0: none, as IPv4 allows
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, socket.inet_aton(ip_src),
                     socket.inet_aton(ip_dst))
    ip = ip[:10] + struct.pack(">H", ip_checksum(ip)) + ip[12:]
    return dst + src + b"\x08\x00" + ip + udp


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    ifname, dst, src, kind = sys.argv[1], mac(sys.argv[2]), mac(sys.argv[3]), sys.argv[4]
    args = sys.argv[5:]
    frames = []
    if kind == "lone-second":
        sub = 0xE0
        if "--sub" in args:
            sub = int(args[args.index("--sub") + 1], 16)
        count = int(args[0])
        rng = random.Random(count)
        step = 65535 // count
        for i in range(count):
            frames.append(tunnel(dst, src, 1 + i * step, 1, 0xC0, sub, rng.randbytes(1450)))
    elif kind == "udp":
        sub, ip_src, ip_dst, port = int(args[0], 16), args[1], args[2], int(args[3])
        count = int(args[4]) if len(args) > 4 else 1
        for i in range(count):
            inner = udp_frame(dst, src, ip_src, ip_dst, port, b"injected %d" % i)
            frames.append(tunnel(dst, src, 0, 0, 0xC0, sub, inner))
    elif kind == "eapol":
        # EAPoL version 2, type 1 (Start), no body; padded like a short frame.
        inner = dst + src + b"\x88\x8e" + b"\x02\x01\x00\x00" + bytes(42)
        frames.append(tunnel(dst, src, 0, 0, 0xC0, 0xEE, inner))
    else:
        sys.exit("unknown kind " + kind)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    for f in frames:
        s.send(f)
    print("inject: %d %s frames sent" % (len(frames), kind))


if __name__ == "__main__":
    main()
