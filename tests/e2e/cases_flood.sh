# shellcheck shell=bash
# Floods of lone fragment halves into unit b, sent from unit a's side of the
# veth by a raw socket (scripts/soak_flood.py), while unit b's fragment
# store joins the halves of a real stream. Sourced by e2e.sh after its
# helpers.

# flood_start SECONDS RATE SOURCES: lone first halves from SOURCES sources,
# RATE a second (0: as fast as the socket sends); FLOOD_PID.
flood_start() {
    qn_bg "$QN_TMP/flood.out" "$QN_TMP/flood.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        python3 "$FLOOD" eth1 "$1" "$2" --halves-from "$3"
    FLOOD_PID=$QN_BG_PID
}

# flood_wait: the flood ends by itself; prints the number of frames sent.
flood_wait() {
    local rc=0
    qn_wait_exit "$FLOOD_PID" 30 || rc=$?
    [ "$rc" -eq 0 ] || fail "the flood ended with $rc: $(cat "$QN_TMP/flood.err")"
    sed -n 's/^flood: \([0-9]*\) frames sent.*/\1/p' "$QN_TMP/flood.out"
}

# flood_ratio RATE: a TCP stream under RATE lone halves a second from 256
# sources (more sources than the store has buckets: they would hold every
# bucket, and every real split frame would be dropped, if their halves did
# not give way), against the mean of a clean run just before and one just
# after; prints the ratio in per cent.
flood_ratio() {
    local secs=2 clean0 flooded clean1
    clean0=$(tcp_mbits "$secs")
    flood_start $((secs + 2)) "$1" 256
    sleep 1 # the buckets full before the stream starts
    flooded=$(tcp_mbits "$secs")
    flood_wait >/dev/null
    clean1=$(tcp_mbits "$secs")
    echo "Mbit/s: clean $clean0, under $1/s $flooded, clean $clean1" >&2
    echo $((flooded * 200 / (clean0 + clean1 + 1)))
}

# A TCP stream at quv0's default MTU keeps at least 80% of its rate under
# 500 spoofed lone halves a second, and under 50,000 a second. Each ratio
# is taken within seconds (this machine's speed drifts); a comparison that
# misses is measured again, up to three times, so that a moment's load
# elsewhere does not fail it, while a flood that shuts the stream out
# fails every time.
t_frag_flood() {
    local rate try ratio floor=80
    # Under the sanitizers every half costs quvd several times more, and
    # the flood's halves take that from the one thread that also carries
    # the stream: there the floor only tells a stream carried on from one
    # shut out (which keeps nothing).
    if ldd "$QUVD" 2>/dev/null | grep -q libasan; then floor=25; fi
    units_up
    qn_in a ip link show quv0 | grep -q "mtu 1500 " || fail "quv0 of unit a is not at MTU 1500"
    iperf_server
    ping_ok a b -s 1472 # split both ways
    for rate in 500 50000; do
        for try in 1 2 3; do
            ratio=$(flood_ratio "$rate")
            echo "under $rate/s: $ratio% of the clean rate (try $try)" >&2
            [ "$ratio" -lt "$floor" ] || break
        done
        [ "$ratio" -ge "$floor" ] || fail "under $rate halves a second the stream kept $ratio% of its rate"
    done
    # The halves reached unit b: it gave room to the real stream's by
    # dropping the flood's.
    qn_ctl b debug 5 7
    flood_start 1 500 256
    flood_wait >/dev/null
    ping_ok a b -c 2 -s 1472
    grep -q "frameproc_rx: No room, dropping waiting frag" "$QN_TMP/b/quvd.log" ||
        fail "unit b logged no half given way"
}

# quvd's resident memory grows by less than 64 MiB under lone first halves
# from 150 sources (more than the store has buckets), as fast as one raw
# socket sends them, then from 60 (each source's halves pile up in its
# bucket: the bound in bytes holds them); the tunnel carries split frames
# right after each.
t_frag_flood_memory() {
    local pid before peak now sent rx sources total=0
    # A sanitizer build keeps freed memory aside (256 MiB by default) to
    # catch late uses; a small quarantine lets resident memory show what
    # quvd itself holds. Other builds ignore the variable.
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8
    units_up
    ping_ok a b -s 1472
    pid=${QN_QUVD_PID[b]}
    before=$(rss_kib "$pid")
    peak=$before
    for sources in 150 60; do
        flood_start 2.5 0 "$sources"
        while qn_alive "$FLOOD_PID"; do
            now=$(rss_kib "$pid")
            [ "$now" -le "$peak" ] || peak=$now
            sleep 0.05
        done
        sent=$(flood_wait)
        now=$(rss_kib "$pid")
        [ "$now" -le "$peak" ] || peak=$now
        echo "unit b: ${before} KiB before, peak ${peak} KiB after $sent halves from $sources sources" >&2
        [ "$sent" -ge 100000 ] || fail "only $sent halves sent: not a flood"
        [ $((peak - before)) -lt $((64 * 1024)) ] ||
            fail "resident memory grew by $((peak - before)) KiB under the flood from $sources sources"
        ping_ok a b -s 1472
        total=$((total + sent))
    done
    qn_quvd_stop b || fail "quvd of unit b exited with $?"
    # Most of the flood reached the store, so that the bound above was met
    # in earnest; under the sanitizers quvd takes every frame several times
    # slower and the host kernel drops more of them with the ring full.
    local share=2
    if ldd "$QUVD" 2>/dev/null | grep -q libasan; then share=4; fi
    rx=$(sed -n 's/.*eth1 (eth1): rx \([0-9]*\),.*/\1/p' "$QN_TMP/b/quvd.log")
    [ -n "$rx" ] && [ "$rx" -ge $((total / share)) ] || fail "unit b took only ${rx:-no} frames of the $total sent"
}
