#!/usr/bin/env python3
"""The table of make bench-e2e.

usage: bench_e2e_table.py RESULTS RUNS_DIR BOUND SECONDS BOUND_MTU

RESULTS has one line per path and round: ROUND ID LABEL CRYPT MTU MSS TAG
WIRE STREAMS (tab-separated; WIRE is quvd's, packet or xdp, - for the other
paths; STREAMS the parallel TCP streams); RUNS_DIR/TAG.json is iperf3's output of that run,
TAG.idle and TAG.load ping's output idle and during the stream. BOUND holds
the in-process CCMP benchmark's times ("alone|during ROUND TX_NS RX_NS"),
if it was run. Every figure is the median over the rounds; every ratio is
taken within a round (the paths measured seconds apart), then the median of
the rounds' ratios."""
import json
import math
import os
import re
import statistics
import sys

results, runs_dir, bound_path, secs, bound_mtu = sys.argv[1:6]
secs, bound_mtu = int(secs), int(bound_mtu)
med = statistics.median


def pings(path):
    """Per-packet round trips (ms), and packets sent and answered."""
    text = open(path).read()
    times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", text)]
    m = re.search(r"(\d+) packets transmitted, (\d+) received", text)
    sent, got = (int(m.group(1)), int(m.group(2))) if m else (0, len(times))
    return times, sent, got


def quantile(xs, q):
    """Nearest rank: the smallest value that q of the samples do not exceed."""
    if not xs:
        return math.nan
    s = sorted(xs)
    return s[max(0, math.ceil(q * len(s)) - 1)]


class Row:
    """One path at one inner MTU: its figures per round."""

    def __init__(self, pid, label, crypt, mtu, wire, streams):
        self.id, self.crypt, self.mtu, self.wire, self.streams = pid, crypt, mtu, wire, streams
        self.label = label + {"-": "", "packet": " af_packet", "xdp": " xdp"}[wire]
        self.mss = set()
        self.gbit, self.idle, self.p50, self.p99, self.retr = {}, {}, {}, {}, {}
        self.sent = self.lost = self.idle_lost = 0

    def add(self, rnd, mss, tag):
        base = os.path.join(runs_dir, tag)
        self.mss.add(mss)
        end = json.load(open(base + ".json"))["end"]
        self.gbit[rnd] = end["sum_received"]["bits_per_second"] / 1e9
        self.retr[rnd] = end["sum_sent"].get("retransmits", 0)
        t, sent, got = pings(base + ".idle")
        self.idle[rnd] = med(t) if t else math.nan
        self.idle_lost += sent - got
        t, sent, got = pings(base + ".load")
        self.p50[rnd], self.p99[rnd] = quantile(t, 0.50), quantile(t, 0.99)
        self.sent += sent
        self.lost += sent - got

    def median(self, fig):
        return med(fig.values())


rows = {}
for line in open(results):
    f = line.rstrip("\n").split("\t")
    rnd, pid, label, crypt, mtu, mss, tag = f[:7]
    wire, streams = (f[7], int(f[8])) if len(f) >= 9 else ("-", 1)
    key = (pid, int(mtu), wire, streams)
    if key not in rows:
        rows[key] = Row(pid, label, crypt == "yes", int(mtu), wire, streams)
    rows[key].add(int(rnd), mss, tag)


def find(pid, streams=1):
    return next((r for r in rows.values() if r.id == pid and r.streams == streams), None)


def quv_row(pid, mtu, wire, streams=1):
    return rows.get((pid, mtu, wire, streams))


def ratio(row, other, fig):
    """Median over the rounds both were run of fig(row) / fig(other)."""
    if other is None:
        return math.nan
    a, b = getattr(row, fig), getattr(other, fig)
    rs = [a[r] / b[r] for r in a if r in b and b[r] > 0]
    return med(rs) if rs else math.nan


def ratio_of(row, fig, base):
    """Median over the rounds of fig(row) / base(row)."""
    a, b = getattr(row, fig), getattr(row, base)
    rs = [a[r] / b[r] for r in a if r in b and b[r] > 0 and not math.isnan(a[r])]
    return med(rs) if rs else math.nan


def peers(row):
    """vxlan, and the OpenVPN and tinc path of the row's kind."""
    n = row.streams
    return [find("vxlan", n), find("openvpn-gcm" if row.crypt else "openvpn-none", n),
            find("tinc" if row.crypt else "tinc-none", n)]


def num(x, fmt):
    return "n/a".rjust(len(fmt % 0)) if x is None or math.isnan(x) else fmt % x


nrounds = len({r for row in rows.values() for r in row.gbit})
print("\niperf3 TCP a to b, P streams at once, %d s per run after 1 s left out; %d round%s of every path; veth MTU 1500"
      % (secs, nrounds, "" if nrounds == 1 else "s"))
print("quv over quvd's packet socket (af_packet) and over AF_XDP (xdp); retr: TCP retransmissions of a run")
print("MTU: the inner interface's (OpenVPN and tinc at their defaults); MSS: the stream's TCP segment size")
print("idle: median RTT of 100 pings at 20 ms spacing; p50/p99: RTT of pings at 10 ms spacing during the stream,")
print("  lost: their share unanswered, all rounds; ms; medians over the rounds")
print("quv / peer: quv's Gbit/s and idle RTT over vxlan's and the OpenVPN and tinc path of the same kind")
print("  (ccmp against aes-128-gcm and aes-256-cbc, clear against none), taken within each round")
print()
cols = "%-23s %5s %5s %2s %7s %6s %6s %6s %6s %5s"
print(cols % ("", "", "", "", "", "", "", "", "", "") + "   %-17s   %s" % ("quv Gbit/s over", "quv idle RTT over"))
print(cols % ("path", "MTU", "MSS", "P", "Gbit/s", "retr", "idle", "p50", "p99", "lost") +
      "   %5s %5s %5s   %5s %5s %5s" % ("vxlan", "ovpn", "tinc", "vxlan", "ovpn", "tinc"))
for row in rows.values():
    lost = 100.0 * row.lost / row.sent if row.sent else math.nan
    line = cols % (row.label, row.mtu, "/".join(sorted(row.mss)), row.streams, "%.3f" % row.median(row.gbit),
                   "%.0f" % row.median(row.retr), num(row.median(row.idle), "%.3f"),
                   num(row.median(row.p50), "%.3f"), num(row.median(row.p99), "%.3f"), num(lost, "%.1f") + "%")
    if row.id.startswith("quv-"):
        line += "   " + " ".join(num(ratio(row, p, "gbit"), "%5.2f") for p in peers(row))
        line += "   " + " ".join(num(ratio(row, p, "idle"), "%5.2f") for p in peers(row))
    print(line)
    if row.idle_lost:
        print("%-19s (%d idle pings unanswered)" % ("", row.idle_lost))

print("\nGbit/s by round:")
for row in rows.values():
    print("  %-23s %5d P%d  %s" % (row.label, row.mtu, row.streams,
                                   " ".join("%.3f" % row.gbit[r] for r in sorted(row.gbit))))

# --- the targets ---------------------------------------------------------------
quv_all = [r for r in rows.values() if r.id.startswith("quv-")]
# The targets from before AF_XDP hold for the packet socket, one stream.
quv = [r for r in quv_all if r.wire == "packet" and r.streams == 1]


def name(row):
    return "%s at %d%s" % (row.label, row.mtu, "" if row.streams == 1 else " P%d" % row.streams)


def verdict(ok):
    return "met" if ok else "NOT met"


def worst(label, cands, limit, fmt):
    """cands: (value, what); the target holds when the largest is <= limit."""
    cands = [(v, w) for v, w in cands if not math.isnan(v)]
    if not cands:
        print("target: %s: n/a (not measured)" % label)
        return
    v, w = max(cands)
    print("target: %s: %s (worst: %s) %s" % (label, fmt % v, w, verdict(v <= limit)))


print()
worst("idle RTT through two units <= 0.25 ms", [(r.median(r.idle), name(r)) for r in quv], 0.25, "%.3f ms")
worst("idle RTT through two units <= 0.5 x OpenVPN's and tinc's",
      [(ratio(r, p, "idle"), "%s / %s" % (name(r), p.label)) for r in quv for p in peers(r)[1:] if p], 0.5, "%.2f x")
worst("idle RTT through two units <= 3 x vxlan's",
      [(ratio(r, find("vxlan"), "idle"), name(r)) for r in quv], 3.0, "%.2f x")
worst("ping p99 during the stream <= 2 ms, quv clear and quv ccmp",
      [(r.median(r.p99), name(r)) for r in quv if r.id in ("quv-clear", "quv-ccmp")], 2.0, "%.3f ms")


def at_least(label, row, other, limit):
    """The throughput target row >= limit x other, with each round's ratio."""
    r = ratio(row, other, "gbit") if row and other else math.nan
    if math.isnan(r):
        print("target: %s: n/a (not measured)" % label)
        return
    rounds = " ".join("%.3f" % (row.gbit[k] / other.gbit[k]) for k in sorted(row.gbit) if k in other.gbit)
    print("target: %s: %.3f %s (rounds: %s)" % (label, r, verdict(r >= limit), rounds))


for mtu, limit in ((1466, 0.30), (1500, 0.25)):
    at_least("quv clear >= %.2f x vxlan at quv0 MTU %d" % (limit, mtu), quv_row("quv-clear", mtu, "packet"),
             find("vxlan"), limit)
at_least("quv ccmp >= 0.80 x quv clear at quv0 MTU %d" % bound_mtu, quv_row("quv-ccmp", bound_mtu, "packet"),
         quv_row("quv-clear", bound_mtu, "packet"), 0.80)
at_least("quv ccmp >= 3.00 x openvpn aes-128-gcm at quv0 MTU %d" % bound_mtu,
         quv_row("quv-ccmp", bound_mtu, "packet"), find("openvpn-gcm"), 3.00)
# AF_XDP against the packet socket, one stream and four.
for n in sorted({r.streams for r in quv_all}):
    sfx = "" if n == 1 else ", %d streams" % n
    at_least("quv clear xdp >= 1.30 x quv clear af_packet at quv0 MTU 1500" + sfx, quv_row("quv-clear", 1500, "xdp", n),
             quv_row("quv-clear", 1500, "packet", n), 1.30)
    at_least("quv clear xdp >= 0.25 x vxlan at quv0 MTU 1500" + sfx, quv_row("quv-clear", 1500, "xdp", n),
             find("vxlan", n), 0.25)
    at_least("quv ccmp xdp >= 0.90 x quv clear xdp at quv0 MTU 1500" + sfx, quv_row("quv-ccmp", 1500, "xdp", n),
             quv_row("quv-clear", 1500, "xdp", n), 0.90)
# The ping beside the stream against the same path's idle round trip, each
# round's own; beside four streams it is shown, not judged.
worst("ping median during one stream <= 2 x its idle RTT, quv clear and quv ccmp, either wire",
      [(ratio_of(r, "p50", "idle"), name(r)) for r in quv_all if r.streams == 1], 2.0, "%.2f x")
for n in sorted({r.streams for r in quv_all} - {1}):
    cands = [(ratio_of(r, "p50", "idle"), name(r)) for r in quv_all if r.streams == n]
    cands = [c for c in cands if not math.isnan(c[0])]
    if cands:
        print("(ping median during %d streams over its idle RTT: %.2f x at most, %s)" % (n, *max(cands)))
nolo = [(r.median(r.retr), name(r)) for r in quv_all if r.mtu == 1466]
worst("no loss at quv0 MTU 1466: TCP retransmissions a run (median)", nolo, 0, "%.0f")
worst("no loss at quv0 MTU 1466: pings unanswered during the stream",
      [(float(r.lost), name(r)) for r in quv_all if r.mtu == 1466], 0, "%.0f")

# --- the in-process CCMP bound ----------------------------------------------------
# In the units iperf3 counts: the TCP payload of one full segment on quv0
# (the MTU less 20 bytes of IP header and 32 of TCP header with timestamps)
# per the slower of transmit and receive of a 1500-byte frame.
ccmp = quv_row("quv-ccmp", bound_mtu, "packet")
bound = {}
if os.path.exists(bound_path):
    for line in open(bound_path):
        kind, r, tx, rx = line.split()
        bound.setdefault(kind, {}).setdefault(int(r), []).append((float(tx), float(rx)))
payload = bound_mtu - 52


def gbit(ms):
    tx = sum(m[0] for m in ms) / len(ms)
    rx = sum(m[1] for m in ms) / len(ms)
    return payload * 8 / max(tx, rx), tx, rx


if ccmp and "during" in bound:
    for kind, what in [("alone", "one benchmark at a time, before and after the run"),
                       ("during", "both ends at once, during the run")]:
        b = {r: gbit(bound[kind][r]) for r in ccmp.gbit if r in bound.get(kind, {})}
        rs = [ccmp.gbit[r] / b[r][0] for r in sorted(b)]
        print("in-process CCMP bound, %s: %.3f Gbit/s of TCP payload (%d bytes a segment; transmit %.0f ns, receive "
              "%.0f ns per 1500-byte frame, medians); quv ccmp at %d / bound %.3f (rounds: %s)"
              % (what, med([x[0] for x in b.values()]), payload, med([x[1] for x in b.values()]),
                 med([x[2] for x in b.values()]), bound_mtu, med(rs), " ".join("%.3f" % x for x in rs)))
    # Once CCMP is faster than the rest of the path, the bound is no ceiling:
    # the clear path of the same round is, whichever is lower.
    clear = quv_row("quv-clear", bound_mtu, "packet")
    rs = [ccmp.gbit[r] / min(gbit(bound["during"][r])[0], clear.gbit[r] if clear and r in clear.gbit else math.inf)
          for r in ccmp.gbit if r in bound["during"]]
    print("target: quv ccmp >= 0.80 x the lower of the bound (during the run) and quv clear: %.3f %s"
          % (med(rs), verdict(med(rs) >= 0.8)))
elif ccmp:
    print("in-process CCMP bound: quv_bench not built (make bench builds it)")
# The table reports; a target missed on a noisy machine does not fail make.
sys.exit(0)
