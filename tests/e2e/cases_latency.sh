# shellcheck shell=bash
# A ping beside bulk streams: quvd gives each new flow from the tunnel the
# TAP queue that the fewest flows use, so that the ping leaves each unit's
# quv0 by a queue no stream uses (behind a stream it would wait for the
# stream's backlog in the TAP), and the wire's writer lets it pass the
# streams' backlog; the streams and the ping are carried. Sourced by e2e.sh.

# queue_sent U: the frames each of quv0's queues has sent on unit U, one
# line, from tc's per-queue counts.
queue_sent() {
    qn_in "$1" tc -s qdisc show dev quv0 | awk '
        /^qdisc/ { child = ($2 != "mq") }
        /Sent/ && child { for (i = 1; i <= NF; i++) if ($i == "pkt") printf "%s ", $(i - 1) }'
}

# own_queue BEFORE AFTER MIN MAX: some queue sent between MIN and MAX
# frames from BEFORE to AFTER (two queue_sent lines).
own_queue() {
    python3 -c '
import sys
before, after = sys.argv[1].split(), sys.argv[2].split()
lo, hi = int(sys.argv[3]), int(sys.argv[4])
sys.exit(0 if any(lo <= int(y) - int(x) <= hi for x, y in zip(before, after)) else 1)' "$@"
}

# ping_beside_streams: under CCMP at quv0's MTU of 1500 (full-size frames
# leave split), 100 pings from a to b at 20 ms spacing while four TCP
# streams go the same way. Each unit sent the ping's frames by a queue of
# their own (the echo requests on a, the replies on b; a few frames more
# are ARP and the first request, which the stack sends before quvd has
# given the flow its queue), and echoes came back: an echo may still
# be dropped past the receive ring's age bound when the streams fill the
# wire (more so under the sanitizers, where 46 of 100 came back once: a
# fifth is asked, which still says the ping was carried).
ping_beside_streams() {
    local before_a before_b got
    with_ccmp
    iperf_server
    ping_ok a b
    before_a=$(queue_sent a)
    before_b=$(queue_sent b)
    qn_bg "$QN_TMP/lping.out" "$QN_TMP/lping.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        ping -n -q -i 0.02 -c 100 -W 2 "${IP[b]}"
    qn_in a iperf3 -c "${IP[b]}" -B "${IP[a]}" -t 3 -P 4 >"$QN_TMP/iperf3.out" 2>&1 ||
        fail "iperf3 with 4 streams failed: $(tail -n 5 "$QN_TMP/iperf3.out")"
    qn_wait_exit "$QN_BG_PID" 10 || fail "the ping beside the streams did not end: $(cat "$QN_TMP/lping.err")"
    got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$QN_TMP/lping.out")
    [ "${got:-0}" -ge 20 ] || fail "the ping beside the streams got ${got:-no} echoes of 100: $(cat "$QN_TMP/lping.out")"
    own_queue "$before_a" "$(queue_sent a)" 95 130 ||
        fail "no queue of unit a's quv0 carried the ping alone: $before_a -> $(queue_sent a)"
    own_queue "$before_b" "$(queue_sent b)" "$((got - 5))" 130 ||
        fail "no queue of unit b's quv0 carried the echoes alone: $before_b -> $(queue_sent b)"
    ping_ok a b -s 1472
}

t_latency_ping_beside_streams() {
    units_up
    ping_beside_streams
}

t_latency_ping_beside_streams_xdp() {
    xdp_up
    ping_beside_streams
}
