# shellcheck shell=bash
# The poll loop: a lone frame is handled as it arrives, a flood one way
# starves nothing, and the wire's receive queue is bounded by time. Sourced
# by e2e.sh after its helpers.

# A lone frame is handled as it arrives: with the tick an hour away no echo
# could wait for it, yet every one is answered at once, both ways, also
# protected and split in two.
t_lone_frame() {
    export QUVD_TICK_MS=3600000
    units_up
    unset QUVD_TICK_MS
    grep -q "the tick runs every 3600000 ms" "$QN_TMP/a/quvd.log" || fail "quvd did not take the tick period"
    ping_ok a b
    ping_ok b a
    with_ccmp
    ping_ok a b -s 1472
    ping_ok b a -s 1472
}

# A flood one way starves nothing: while a stream saturates a to b, echoes
# from b (b's TAP input beside its flooded wire, a's wire input beside its
# flooded TAP) are all answered, and the stream goes on.
t_fairness() {
    local client
    units_up
    iperf_start b 5201
    qn_bg "$QN_TMP/client.json" "$QN_TMP/client.err" \
        nsenter --net="/run/netns/$(qn_ns a)" -- iperf3 -c "${IP[b]}" -p 5201 -t 4 -J
    client=$QN_BG_PID
    sleep 1
    qn_in b ping -n -q -c 20 -i 0.1 -W 2 "${IP[a]}" >"$QN_TMP/ping.out" 2>&1 ||
        fail "echoes lost beside the stream: $(tail -n 2 "$QN_TMP/ping.out" | head -n 1)"
    qn_wait_exit "$client" 10 || fail "the stream did not complete: $(cat "$QN_TMP/client.err")"
}

# The wire's receive queue is bounded by time: frames that wait in it while
# the unit is stopped are dropped and counted when it goes on, not run late,
# and the tunnel works at once again.
t_ring_time_bound() {
    local late
    units_up
    ping_ok a b
    kill -STOP "${QN_QUVD_PID[b]}"
    qn_in a ping -n -q -c 100 -i 0.002 -W 1 "${IP[b]}" >/dev/null 2>&1 || true
    sleep 0.1
    kill -CONT "${QN_QUVD_PID[b]}"
    ping_ok a b
    qn_quvd_stop b || fail "quvd of unit b exited with $?"
    late=$(sed -n 's/.*dropped: [0-9]* too long, \([0-9]*\) waited too long.*/\1/p' "$QN_TMP/b/quvd.log")
    [ -n "$late" ] && [ "$late" -ge 50 ] ||
        fail "unit b counted ${late:-no} frames that waited too long: $(grep 'dropped:' "$QN_TMP/b/quvd.log")"
}
