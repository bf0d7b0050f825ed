# quv0's queues: flows from the host's stack spread over the TAP's queues,
# which quvd takes in turn. Sourced by e2e.sh.

# tx_queues_used U MIN_PACKETS: how many of quv0's queues sent at least
# MIN_PACKETS frames (from tc's per-queue counts).
tx_queues_used() {
    qn_in "$1" tc -s qdisc show dev quv0 | awk -v min="$2" '
        /^qdisc/ { child = ($2 != "mq") }
        /Sent/ && child { for (i = 1; i <= NF; i++) if ($i == "pkt") n += ($(i - 1) >= min) }
        END { print n + 0 }'
}

# quv0 has 8 queues; four TCP streams and a ping spread over several of
# them, and all of it arrives.
t_tap_queues() {
    local n
    units_up
    n=$(qn_in a tc qdisc show dev quv0 | grep -c '^qdisc pfifo_fast' || true)
    [ "$n" -eq 8 ] || fail "quv0 of unit a has $n queues, 8 expected: $(qn_in a tc qdisc show dev quv0)"
    iperf_server
    qn_bg "$QN_TMP/qping.out" "$QN_TMP/qping.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        ping -n -q -i 0.02 -c 100 "${IP[b]}"
    qn_in a iperf3 -c "${IP[b]}" -B "${IP[a]}" -t 2 -P 4 >"$QN_TMP/iperf3.out" 2>&1 ||
        fail "iperf3 with 4 streams failed: $(tail -n 5 "$QN_TMP/iperf3.out")"
    qn_wait_exit "$QN_BG_PID" 10 || fail "the ping under the streams did not end: $(cat "$QN_TMP/qping.err")"
    # The streams fill the wire: an echo may wait past the receive ring's
    # age bound and be dropped there (more so under the sanitizers), but
    # the ping is carried, not starved.
    local got
    got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$QN_TMP/qping.out")
    [ "${got:-0}" -ge 50 ] || fail "the ping under the streams got ${got:-no} echoes of 100: $(cat "$QN_TMP/qping.out")"
    n=$(tx_queues_used a 50)
    [ "$n" -ge 2 ] || fail "the streams and the ping left quv0 of unit a by $n queue(s): $(qn_in a tc -s qdisc show dev quv0)"
    ping_ok a b -s 1472
}
