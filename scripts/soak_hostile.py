#!/usr/bin/env python3
"""The soak's hostile mix: frames a tunnel must never let through, and the
listener that counts the ones that got through anyway.

Run inside the soak's network namespaces, never on a host interface:

    soak_hostile.py send IFNAME SECONDS --dst MAC --src MAC --dst-ip IP --src-ip IP
                    [--orphans RATE] [--clear RATE] [--port P] [--bypass]
    soak_hostile.py listen IFNAME IP [--port P]

send, beside the unit whose tunnel source address is --src (the peer of
the one under attack), sends for SECONDS:

  orphans  RATE a second (200 by default; 0: none) lone second halves
           (fragment part 1) of data frames from --src to --dst, as the
           peer's own split frames are, so that they land in the same
           fragment-store bucket as the real traffic. Their fragment IDs are
           random, drawn from a window ahead of the ID the peer uses now
           (read from its outgoing frames on IFNAME, at most 2 ms before):
           10 to 50 ms of its frames and at least 1000, so that the peer
           sends thousands of halves before it reaches that ID, and a store
           that keeps halves for seconds still holds the orphan when the
           real first half comes. A store that joins them hands up a frame
           whose tail is junk. Without a sample the ID is half the ID space
           away from the last one seen (random before any).
  clear    RATE a second (100 by default; 0: none) data frames that carry a
           well-formed Ethernet/IPv4 frame from --src-ip to --dst-ip (UDP to
           port P, TCP SYN to port P+1) without protection: subtype 0xE0
           (clear) whole and split in two halves, 0xEE (EAPoL) around IPv4,
           and the unknown subtype 0x77. With encryption on at the receiver
           none may reach its stack. SIGUSR1 pauses them (the soak switches
           encryption off for a while), SIGUSR2 resumes them.

At the end it prints how many of each kind it sent.

listen, in the receiving unit's namespace, counts what reached the stack on
IFNAME (the unit's quv0) addressed to UDP port P or TCP port P+1 (a packet
socket, before any checksum is looked at) and the datagrams a UDP socket
bound to IP:P receives; it prints the counts, per kind, when SIGINT or
SIGTERM ends it.

The port (47990 by default) is one nothing else in the soak uses.
"""
import ctypes
import os
import random
import select
import signal
import socket
import struct
import sys
import time

from soak_flood import PACKET_QDISC_BYPASS, SOL_PACKET, tunnel

# <asm-generic/socket.h>, <linux/if_packet.h>, <linux/filter.h>
SO_ATTACH_FILTER = 26
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4
BPF_LD_W, BPF_LD_H, BPF_LD_B = 0x20, 0x28, 0x30
BPF_LD_H_IND = 0x48
BPF_LDX_MSH = 0xB1
BPF_JEQ = 0x15
BPF_AND = 0x54
BPF_RET = 0x06

MAGIC = b"quv-soak-injected "
DEFAULT_PORT = 47990
BATCH_S = 0.02
# The oldest sample of the peer's ID an orphan's ID is drawn from.
MAX_AGE = 0.002
# Frame IDs run 1..65535 (0 marks an unsplit frame).
ID_SPACE = 65535


def attach_filter(sock, prog):
    """A classic BPF program: (code, jt, jf, k) tuples."""
    raw = b"".join(struct.pack("HBBI", *ins) for ins in prog)
    buf = ctypes.create_string_buffer(raw)
    fprog = struct.pack("HL", len(prog), ctypes.addressof(buf))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    return buf  # the kernel copies it, but keep it alive until then


def parse_mac(text):
    b = bytes(int(x, 16) for x in text.split(":"))
    if len(b) != 6:
        raise ValueError(f"not a MAC address: {text}")
    return b


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def inner_frame(dst, src, src_ip, dst_ip, proto, port, tag, rng):
    """An Ethernet/IPv4 frame with correct checksums: UDP to port, or a TCP
    SYN carrying data to port + 1."""
    payload = MAGIC + tag
    sip, dip = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    sport = rng.randrange(32768, 61000)
    if proto == "udp":
        l4 = struct.pack("!HHHH", sport, port, 8 + len(payload), 0) + payload
        pseudo = sip + dip + struct.pack("!BBH", 0, 17, len(l4))
        c = csum(pseudo + l4) or 0xFFFF
        l4 = l4[:6] + struct.pack("!H", c) + l4[8:]
        pnum = 17
    else:
        l4 = struct.pack("!HHIIBBHHH", sport, port + 1, rng.randrange(1 << 32), 0, 5 << 4, 0x02, 64240, 0,
                         0) + payload
        pseudo = sip + dip + struct.pack("!BBH", 0, 6, len(l4))
        l4 = l4[:16] + struct.pack("!H", csum(pseudo + l4)) + l4[18:]
        pnum = 6
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), rng.randrange(65536), 0x4000, 64, pnum, 0, sip, dip)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return dst + src + b"\x08\x00" + ip + l4


class PeerIds:
    """The fragment ID the peer uses now, read from its outgoing first
    halves on the interface, and how fast it moves."""

    def __init__(self, ifname, src):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # Room for a frame or two: after a drain, the next one is fresh.
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s_hi, s_lo = struct.unpack("!IH", src)
        # Tunnel data frames (type 0xC0 or 0xC1) from src, first halves of
        # split frames (part 0, ID not 0); 32 bytes of each.
        attach_filter(self.s, [
            (BPF_LD_W, 0, 0, 6), (BPF_JEQ, 0, 12, s_hi),
            (BPF_LD_H, 0, 0, 10), (BPF_JEQ, 0, 10, s_lo),
            (BPF_LD_B, 0, 0, 14), (BPF_JEQ, 0, 8, 0xAA),
            (BPF_LD_B, 0, 0, 19), (BPF_JEQ, 0, 6, 0),
            (BPF_LD_H, 0, 0, 17), (BPF_JEQ, 4, 0, 0),
            (BPF_LD_B, 0, 0, 20), (BPF_AND, 0, 0, 0xFE), (BPF_JEQ, 0, 1, 0xC0),
            (BPF_RET, 0, 0, 32), (BPF_RET, 0, 0, 0),
        ])
        self.s.bind((ifname, 0))
        self.s.setblocking(False)
        # Each frame's arrival time, taken by the kernel: a sample read late
        # (this process was not running) shows its age.
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.last = None  # (arrival, position 0..65534)
        self.rate = 0.0   # IDs a second

    def _recv(self):
        """(arrival, position), None when nothing is queued, False for a
        frame that is not one of the peer's."""
        try:
            data, anc, _, addr = self.s.recvmsg(64, socket.CMSG_SPACE(16))
        except BlockingIOError:
            return None
        if addr[2] != PACKET_OUTGOING or len(data) < 19:
            return False
        at = time.time()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack_from("qq", value)
                at = sec + nsec / 1e9
        return at, struct.unpack_from("!H", data, 17)[0] - 1

    def now(self):
        """(arrival, position) of the peer's newest first half, or None when
        it sends no split frames."""
        while self._recv() is not None:
            pass
        got = None
        if select.select([self.s], [], [], 0.01)[0]:
            got = self._recv()
        if not got:
            return None
        if self.last:
            dt = got[0] - self.last[0]
            moved = (got[1] - self.last[1]) % ID_SPACE
            if dt > 0 and moved < ID_SPACE // 2:
                r = moved / dt
                self.rate = r if not self.rate else 0.7 * self.rate + 0.3 * r
        self.last = got
        return got


def send(args):
    ifname, seconds = args.pop(0), float(args.pop(0))
    opts = {"--orphans": "200", "--clear": "100", "--port": str(DEFAULT_PORT)}
    bypass = "--bypass" in args
    if bypass:
        args.remove("--bypass")
    while args:
        k = args.pop(0)
        opts[k] = args.pop(0)
    dst, src = parse_mac(opts["--dst"]), parse_mac(opts["--src"])
    dst_ip, src_ip = opts["--dst-ip"], opts["--src-ip"]
    orphan_rate, clear_rate, port = int(opts["--orphans"]), int(opts["--clear"]), int(opts["--port"])

    paused = [False]
    signal.signal(signal.SIGUSR1, lambda *_: paused.__setitem__(0, True))
    signal.signal(signal.SIGUSR2, lambda *_: paused.__setitem__(0, False))

    rng = random.Random(11)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    if bypass:
        s.setsockopt(SOL_PACKET, PACKET_QDISC_BYPASS, 1)
    s.bind((ifname, 0))
    peer = PeerIds(ifname, src) if orphan_rate else None
    # The soak signals only once this is out (a signal before the handlers
    # would end the process).
    print(f"hostile: sending on {ifname}", file=sys.stderr, flush=True)

    kinds = [("e0", "udp"), ("ee", "udp"), ("77", "udp"), ("e0-split", "udp"),
             ("e0", "tcp"), ("ee", "tcp"), ("77", "tcp"), ("e0-split", "tcp")]
    sub = {"e0": 0xE0, "ee": 0xEE, "77": 0x77, "e0-split": 0xE0}
    sent = {f"{k} {p}": 0 for k, p in kinds}
    orphans = tracked = 0
    seq = 0

    def put(f):
        try:
            s.send(f)
        except OSError:
            pass

    start = time.monotonic()
    end = start + seconds
    due_o = due_c = 0.0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if orphan_rate:
            due_o += orphan_rate * BATCH_S
            sample, fresh = None, due_o >= 1
            while due_o >= 1:
                due_o -= 1
                payload = rng.randbytes(rng.randrange(64, 400))
                o_type, o_sub = rng.choice([0xC0, 0xC1]), rng.choice([0xE0, 0xE1])
                # The ID goes on last, from a sample at most MAX_AGE old: the
                # peer must still be well short of it when the orphan lands.
                if fresh and (not sample or time.time() - sample[0] > MAX_AGE):
                    sample = peer.now()
                    fresh = sample is not None
                if sample:
                    # 10 to 50 ms of the peer's frames ahead (its lost halves
                    # push kept ones out of its bucket within tens of
                    # milliseconds), at least 1000 frames (2000 halves) and
                    # at most a third of the ID space.
                    ahead = int(peer.rate * rng.uniform(0.01, 0.05))
                    ahead = min(max(ahead, 1000 + rng.randrange(1000)), ID_SPACE // 3)
                    frag_id = (sample[1] + ahead) % ID_SPACE + 1
                    tracked += 1
                elif peer.last:
                    # No fresh ID: half the space away from the last one.
                    frag_id = (peer.last[1] + ID_SPACE // 2 + rng.randrange(-2000, 2000)) % ID_SPACE + 1
                else:
                    frag_id = rng.randrange(1, 65536)
                put(tunnel(dst, src, frag_id, 1, o_type, o_sub, payload))
                orphans += 1
        if clear_rate and not paused[0]:
            due_c += clear_rate * BATCH_S
            while due_c >= 1 and not paused[0]:
                due_c -= 1
                kind, proto = kinds[seq % len(kinds)]
                name = f"{kind} {proto}"
                inner = inner_frame(dst, src, src_ip, dst_ip, proto, port, f"{name} {seq}".encode(), rng)
                if kind == "e0-split":
                    # Both halves back to back, under an ID half the space
                    # away from the peer's, which it reaches only much later.
                    base = peer.last[1] if peer and peer.last else rng.randrange(ID_SPACE)
                    frag_id = (base + ID_SPACE // 2 + rng.randrange(-500, 500)) % ID_SPACE + 1
                    cut = len(inner) // 2
                    put(tunnel(dst, src, frag_id, 0, 0xC0, 0xE0, inner[:cut]))
                    put(tunnel(dst, src, frag_id, 1, 0xC0, 0xE0, inner[cut:]))
                else:
                    put(tunnel(dst, src, 0, 0, 0xC0, sub[kind], inner))
                sent[name] += 1
                seq += 1
        elif paused[0]:
            due_c = 0.0
        time.sleep(max(0.0, BATCH_S - (time.monotonic() - now)))
    print(f"hostile: {orphans} orphaned second halves sent on {ifname} ({tracked} with IDs ahead of the peer's, "
          f"whose split frames ran at {peer.rate if peer else 0:.0f} a second at the end)")
    print("hostile: unprotected data frames sent: " + ", ".join(f"{k} {v}" for k, v in sent.items()))
    return 0


def listen(args):
    ifname, ip = args[0], args[1]
    port = int(args[args.index("--port") + 1]) if "--port" in args else DEFAULT_PORT
    pk = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    # IPv4, UDP to port or TCP to port + 1, first fragment; 256 bytes.
    attach_filter(pk, [
        (BPF_LD_H, 0, 0, 12), (BPF_JEQ, 0, 11, 0x0800),
        (BPF_LD_H, 0, 0, 20), (BPF_AND, 0, 0, 0x1FFF), (BPF_JEQ, 0, 8, 0),
        (BPF_LDX_MSH, 0, 0, 14),
        (BPF_LD_B, 0, 0, 23), (BPF_JEQ, 0, 2, 17),
        (BPF_LD_H_IND, 0, 0, 16), (BPF_JEQ, 2, 3, port),
        (BPF_LD_H_IND, 0, 0, 16), (BPF_JEQ, 0, 1, port + 1),
        (BPF_RET, 0, 0, 256), (BPF_RET, 0, 0, 0),
    ])
    pk.bind((ifname, 0))
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((ip, port))
    frames, datagrams = {}, 0

    def done(*_):
        total = sum(frames.values())
        print(f"listen: {total} injected frames reached the stack on {ifname}" +
              (": " + ", ".join(f"{k} {v}" for k, v in sorted(frames.items())) if total else ""))
        print(f"listen: {datagrams} datagrams received on UDP port {port}")
        sys.stdout.flush()
        os._exit(0)

    signal.signal(signal.SIGINT, done)
    signal.signal(signal.SIGTERM, done)
    print(f"listen: on {ifname} and {ip}:{port}", file=sys.stderr, flush=True)
    while True:
        for s in select.select([pk, udp], [], [])[0]:
            if s is udp:
                udp.recv(2048)
                datagrams += 1
                continue
            data, addr = pk.recvfrom(256)
            if addr[2] == PACKET_OUTGOING:
                continue
            k = data.find(MAGIC)
            name = b" ".join(data[k + len(MAGIC):].split(b" ")[:2]).decode(errors="replace") if k >= 0 else "other"
            frames[name] = frames.get(name, 0) + 1


def main():
    args = sys.argv[1:]
    if len(args) >= 3 and args[0] == "send":
        return send(args[1:])
    if len(args) >= 3 and args[0] == "listen":
        return listen(args[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
