# shellcheck shell=bash
# Bounds and faults on the Linux host, with traffic flowing. Sourced by
# e2e.sh after its helpers.

# rss_watch SECONDS PID...: samples each PID's resident memory every 50 ms
# for SECONDS; RSS_PEAK[PID] is the highest seen.
declare -A RSS_PEAK=()
rss_watch() {
    local end pid now
    end=$(($(date +%s%N) + ${1%.*} * 1000000000))
    shift
    for pid in "$@"; do RSS_PEAK[$pid]=$(rss_kib "$pid"); done
    while [ "$(date +%s%N)" -lt "$end" ]; do
        for pid in "$@"; do
            now=$(rss_kib "$pid")
            [ "$now" -le "${RSS_PEAK[$pid]}" ] || RSS_PEAK[$pid]=$now
        done
        sleep 0.05
    done
}

# udp_flood_start U SECONDS: UDP datagrams of 1472 bytes (a full-size
# frame, split in the tunnel) from unit U to its peer, as fast as one socket
# sends them, for SECONDS; no control connection to wait for, so the flood
# starts and ends on time. UDP_FLOOD_PID.
udp_flood_start() {
    local peer=b
    [ "$1" = a ] || peer=a
    qn_bg "$QN_TMP/udp-$1.out" "$QN_TMP/udp-$1.err" nsenter --net="/run/netns/$(qn_ns "$1")" -- python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], 9))
buf, sent, end = bytes(1472), 0, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(64):
        try:
            s.send(buf)
            sent += 1
        except OSError:
            pass
print(sent)' "${IP[$peer]}" "$2"
    UDP_FLOOD_PID=$QN_BG_PID
}

# Every queue of quvd is bounded: UDP floods through the tunnel both ways
# at full rate (each unit's TAP input and held frame, its wire writer's
# queue, the peer's receive ring, the join of split frames and the writes
# to its TAP) and raw frames at full rate into each eth1 (the receive ring)
# grow neither quvd's resident memory by 32 MiB; the tunnel carries split
# frames right after.
t_queue_flood() {
    local u pid secs=3 grown
    local -a floods=()
    declare -A before=()
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8
    units_up
    ping_ok a b -s 1472
    for u in a b; do before[$u]=$(rss_kib "${QN_QUVD_PID[$u]}"); done
    for u in a b; do
        udp_flood_start "$u" "$secs"
        floods+=("$UDP_FLOOD_PID")
        qn_bg "$QN_TMP/flood-$u.out" "$QN_TMP/flood-$u.err" nsenter --net="/run/netns/$(qn_ns "$u")" -- \
            python3 "$FLOOD" eth1 "$secs" 0
        floods+=("$QN_BG_PID")
    done
    rss_watch $((secs + 1)) "${QN_QUVD_PID[a]}" "${QN_QUVD_PID[b]}"
    for pid in "${floods[@]}"; do qn_wait_exit "$pid" 10 || fail "a flood did not end"; done
    for u in a b; do
        pid=${QN_QUVD_PID[$u]}
        grown=$((RSS_PEAK[$pid] - before[$u]))
        echo "unit $u: ${before[$u]} KiB before, peak ${RSS_PEAK[$pid]} KiB under $(cat "$QN_TMP/udp-$u.out") datagrams" \
            "and $(cat "$QN_TMP/flood-$u.out")" >&2
        [ "$grown" -lt $((32 * 1024)) ] || fail "unit $u's resident memory grew by $grown KiB under the floods"
    done
    ping_ok a b -s 1472
    ping_ok b a -s 1472
}

# stream_start SECONDS: a TCP stream from unit a to unit b (an iperf3
# server on unit b), its intervals every half second; STREAM_PID.
stream_start() {
    iperf_start b 5201
    qn_bg "$QN_TMP/stream.json" "$QN_TMP/stream.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        iperf3 -c "${IP[b]}" -p 5201 -t "$1" -i 0.5 -J
    STREAM_PID=$QN_BG_PID
    STREAM_T0=$EPOCHREALTIME
}

# stream_at SECONDS: sleeps until the stream has run that long.
stream_at() {
    local left
    left=$(awk -v t0="$STREAM_T0" -v now="$EPOCHREALTIME" -v at="$1" 'BEGIN { d = t0 + at - now; print (d > 0 ? d : 0) }')
    sleep "$left"
}

# stream_done FROM TO...: the stream ended well, and carried data in every
# half-second interval inside each window FROM TO (seconds into it);
# prints Mbit/s per interval.
stream_done() {
    local rc=0
    qn_wait_exit "$STREAM_PID" 20 || rc=$?
    [ "$rc" -eq 0 ] || fail "the stream ended with $rc: $(cat "$QN_TMP/stream.err") $(tail -c 400 "$QN_TMP/stream.json")"
    python3 -c '
import json, sys
iv = [i["sum"] for i in json.load(open(sys.argv[1]))["intervals"]]
w = [float(x) for x in sys.argv[2:]]
print("Mbit/s per half second: " + " ".join("%d" % (i["bits_per_second"] / 1e6) for i in iv), file=sys.stderr)
idle = ["%.1f-%.1f s" % (i["start"], i["end"]) for i in iv if i["bytes"] == 0 and
        any(w[k] - 0.01 <= i["start"] and i["end"] <= w[k + 1] + 0.01 for k in range(0, len(w), 2))]
sys.exit("no data in " + ", ".join(idle) if idle else 0)' "$QN_TMP/stream.json" "$@" ||
        fail "the stream did not come back"
}

# unit_stops_clean U: quvd of unit U exits 0 at SIGTERM and reports no leak.
unit_stops_clean() {
    local rc=0
    qn_quvd_stop "$1" || rc=$?
    [ "$rc" -eq 0 ] || fail "quvd of unit $1 exited with $rc: $(tail -n 20 "$QN_TMP/$1/quvd.log")"
    ! grep -Eq '[Ll]eak|BUG' "$QN_TMP/$1/quvd.log" || fail "unit $1's log reports: $(grep -E '[Ll]eak|BUG' "$QN_TMP/$1/quvd.log")"
}

# The packet sockets open in unit U's network namespace.
packet_sockets() { qn_in "$1" awk 'NR > 1' /proc/net/packet | wc -l; }

# quvd killed with SIGKILL while a reader blocks on each frame device, the
# endpoint device is held open and a stream runs into it: the readers end,
# its TAP and packet ring go with it and its mount is left dead; a quvd
# started again on the same directory takes the mount over and comes up,
# and the settings applied again give the tunnel back.
t_kill_restart() {
    local kind pid rc dir
    local -a readers=()
    units_up
    with_ccmp
    dir=$(qn_dev b)
    stream_start 30
    for kind in mgmt eapol hmb; do
        recv_start b "$kind"
        readers+=("$RECV_PID")
    done
    qn_bg /dev/null "$QN_TMP/holder.err" python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
os.read(fd, 4096)
time.sleep(60)' "$dir/quvepdb"
    qn_wait_open "$QN_BG_PID" "$dir/quvepdb" || fail "the endpoint device was not opened"
    [ "$(packet_sockets b)" -eq 1 ] || fail "unit b has $(packet_sockets b) packet sockets before the kill"
    sleep 1
    pid=${QN_QUVD_PID[b]}
    kill -KILL "$pid"
    rc=0
    wait "$pid" 2>/dev/null || rc=$?
    unset "QN_QUVD_PID[b]"
    [ "$rc" -eq 137 ] || fail "quvd of unit b ended with $rc on SIGKILL"
    for pid in "${readers[@]}"; do
        rc=0
        qn_wait_exit "$pid" 5 || rc=$?
        [ "$rc" -ne 124 ] || fail "a reader still waits on the killed quvd's device"
        [ "$rc" -ne 0 ] || fail "a reader reported success from the killed quvd's device"
    done
    ! ip -n "$(qn_ns b)" link show quv0 >/dev/null 2>&1 || fail "quv0 of the killed quvd is still there"
    [ "$(packet_sockets b)" -eq 0 ] || fail "the killed quvd's packet socket is still open"
    grep -q " $dir " /proc/mounts || fail "the killed quvd's mount is gone: nothing to take over"
    ! ls "$dir" >/dev/null 2>&1 || fail "the killed quvd's mount still answers"

    qn_quvd_start b "${MAC[b]}" || fail "quvd did not start again on the same directory"
    grep -q "removed the dead mount of an earlier quvd at $dir" "$QN_TMP/b/quvd.log" ||
        fail "the dead mount was not reported: $(head -n 5 "$QN_TMP/b/quvd.log")"
    [ "$(grep -c " $dir " /proc/mounts)" -eq 1 ] || fail "$(grep -c " $dir " /proc/mounts) mounts at $dir"
    [ "$(ip -n "$(qn_ns b)" -o link show | grep -c ': quv0')" -eq 1 ] || fail "not one quv0 after the restart"
    qn_unit_up b "${IP[b]}/24" "${RADIO[b]}"
    [ "$(packet_sockets b)" -eq 1 ] || fail "unit b has $(packet_sockets b) packet sockets after the restart"
    set_key b "$KEY1"
    qn_ctl b encrypt on
    ping_ok a b -s 1472
    ping_ok b a
    iperf_start b 5203
    qn_in a iperf3 -c "${IP[b]}" -p 5203 -t 1 >"$QN_TMP/after.out" 2>&1 ||
        fail "no stream through the tunnel after the restart: $(tail -n 3 "$QN_TMP/after.out")"
    unit_stops_clean b
}

# One unit stopped (SIGSTOP) for 5 s under a UDP stream into it, then let
# go on: the tunnel resumes, and the stream lost only what the stopped
# unit's queues could not hold, each frame counted: every frame that
# reached its eth1 was taken, dropped by the host kernel with the ring full
# or dropped for having waited in the ring too long (quvd's counts at
# exit), and every datagram lost is such a drop or a drop at the receiving
# socket.
t_stop_cont() {
    local pid rx_stop rx_cont rx_all taken cut late dropped left sent lost rcvbuf0 rcvbuf counted
    units_up
    # No address resolution to lose while unit b sleeps.
    qn_in a ip neigh replace "${IP[b]}" lladdr "${MAC[b]}" dev quv0 nud permanent
    rcvbuf0=$(udp_rcvbuf_errors b)
    iperf_start b 5201
    qn_bg "$QN_TMP/udp.json" "$QN_TMP/udp.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        iperf3 -c "${IP[b]}" -p 5201 -u -b 20M -l 1000 -t 8 -J
    local client=$QN_BG_PID
    sleep 1.5
    pid=${QN_QUVD_PID[b]}
    rx_stop=$(eth1_rx_packets b)
    kill -STOP "$pid"
    STOPPED_PID=$pid
    sleep 5
    rx_cont=$(eth1_rx_packets b)
    kill -CONT "$pid"
    STOPPED_PID=""
    qn_wait_exit "$client" 15 || fail "the UDP stream did not complete: $(cat "$QN_TMP/udp.err")"
    read -r sent lost < <(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))["end"]["sum"]
print(s["packets"], s["lost_packets"])' "$QN_TMP/udp.json")
    ping_ok a b
    ping_ok b a
    rx_all=$(eth1_rx_packets b)
    rcvbuf=$(($(udp_rcvbuf_errors b) - rcvbuf0))
    unit_stops_clean b
    read -r taken cut late dropped left < <(sed -n 's/.*eth1 (eth1): rx \([0-9]*\), tx [0-9]*; dropped: \([0-9]*\) too long, \([0-9]*\) waited too long, \([0-9]*\) by the host kernel, \([0-9]*\) left at stop.*/\1 \2 \3 \4 \5/p' \
        "$QN_TMP/b/quvd.log")
    [ -n "$taken" ] || fail "no frame counts in unit b's log: $(grep 'dropped:' "$QN_TMP/b/quvd.log")"
    echo "unit b: $((rx_cont - rx_stop)) frames arrived while it was stopped; $rx_all in all: $taken taken," \
        "$dropped dropped with the ring full, $late for waiting too long, $cut too long, $left left;" \
        "the stream lost $lost of $sent, $rcvbuf at the receiving socket" >&2
    [ "$dropped" -gt 0 ] || fail "nothing dropped with the ring full while unit b was stopped"
    counted=$((taken + cut + late + dropped + left))
    [ "$counted" -ge $((rx_all - 2)) ] && [ "$counted" -le $((rx_all + 2)) ] ||
        fail "$rx_all frames reached unit b's eth1, $counted are counted"
    [ "$lost" -le $((dropped + late + rcvbuf)) ] ||
        fail "the stream lost $lost datagrams, $((dropped + late)) were dropped by unit b and $rcvbuf at the socket"
}

eth1_rx_packets() { qn_in "$1" awk '{ sub(/^ *eth1:/, "eth1: ") } $1 == "eth1:" { print $3 }' /proc/net/dev; }
udp_rcvbuf_errors() {
    qn_in "$1" awk '/^Udp:/ { if (!n++) for (i = 1; i <= NF; i++) f[$i] = i; else print $f["RcvbufErrors"] }' \
        /proc/net/snmp
}

# eth1 taken down and up, then removed and made again, under a stream: the
# stream comes back after each, and the daemons stop cleanly. The sender's
# retransmissions after a fault at t come at about t + 0.2, 0.6, 1.4, 3 and
# 6.2 s; the windows that must carry data leave the tunnel until t + 3 s
# to come back (a loaded machine is slow to), so that one retransmission
# more does not make the test fail.
t_wire_faults() {
    local u
    units_up
    stream_start 12
    stream_at 1
    qn_in a ip link set eth1 down
    sleep 0.5
    qn_in a ip link set eth1 up
    stream_at 6
    ip -n "$(qn_ns a)" link del eth1
    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)"
    for u in a b; do ip -n "$(qn_ns "$u")" link set eth1 up; done
    for u in a b; do
        qn_wait 5 grep -q "eth1 is eth1 again" "$QN_TMP/$u/quvd.log" || fail "unit $u did not take the new eth1"
    done
    stream_done 4.5 6 10.5 12
    ping_ok a b -s 1472
    for u in a b; do unit_stops_clean "$u"; done
}

# quv0 taken down and up on the receiving unit, then on the sending unit,
# under a stream: each reaches the driver's close and open, and the stream
# comes back after each.
t_quv0_faults() {
    local u at=1
    units_up
    both debug core 5
    stream_start 12
    for u in b a; do
        stream_at "$at"
        qn_in "$u" ip link set quv0 down
        qn_wait 5 grep -q "genquv_close: MOD_DEC_USE_COUNT" "$QN_TMP/$u/quvd.log" ||
            fail "quv0 down did not close unit $u's driver"
        sleep 0.5
        qn_in "$u" ip link set quv0 up
        qn_wait 5 grep -q "genquv_open: MOD_INC_USE_COUNT" "$QN_TMP/$u/quvd.log" ||
            fail "quv0 up did not open unit $u's driver"
        at=6
    done
    stream_done 4.5 6 10.5 12
    ping_ok a b -s 1472
    for u in a b; do unit_stops_clean "$u"; done
}

# A new group key every 100 ms, on one unit and a moment later on the
# other (each unit first in turn), under a protected TCP transfer: no frame
# is delivered corrupted (the SHA-256 of what arrived matches what was
# sent, and no TCP checksum failed), the transfer goes on throughout, and
# the frames that fail their check while the units hold
# different keys are logged.
t_key_storm() {
    local i first second sent got bytes gap failed
    units_up
    with_ccmp
    qn_bg "$QN_TMP/sink.out" "$QN_TMP/sink.err" nsenter --net="/run/netns/$(qn_ns b)" -- python3 -c '
import hashlib, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5301)); s.listen(1)
c, _ = s.accept(); h = hashlib.sha256(); n = 0; gap = 0; last = time.monotonic()
while True:
    b = c.recv(1 << 16)
    now = time.monotonic(); gap = max(gap, now - last); last = now
    if not b: break
    h.update(b); n += len(b)
print(h.hexdigest(), n, "%.3f" % gap)' "${IP[b]}"
    qn_wait 5 qn_in b sh -c 'ss -ltn | grep -q ":5301 "' || fail "the TCP sink did not start"
    qn_bg "$QN_TMP/source.out" "$QN_TMP/source.err" nsenter --net="/run/netns/$(qn_ns a)" -- python3 -c '
import hashlib, os, socket, sys, time
s = socket.create_connection((sys.argv[1], 5301), timeout=30)
data = os.urandom(1 << 22); h = hashlib.sha256(); n = 0; end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    k = (n * 7919) % len(data)
    chunk = data[k:k + 65536]
    s.sendall(chunk); h.update(chunk); n += len(chunk)
s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
print(h.hexdigest(), n)' "${IP[b]}" 3.5
    local source=$QN_BG_PID
    local t0 t1 window=0
    for ((i = 0; i < 30; i++)); do
        first=a second=b
        [ $((i % 2)) -eq 0 ] || first=b second=a
        qn_new_key "$QN_TMP/key"
        qn_ctl "$first" key set --file "$QN_TMP/key"
        t0=$(date +%s.%N)
        qn_ctl "$second" key set --file "$QN_TMP/key"
        t1=$(date +%s.%N)
        window=$(awk -v a="$t0" -v b="$t1" -v w="$window" 'BEGIN { d = b - a; printf "%.3f", (d > w ? d : w) }')
        sleep 0.1
    done
    qn_wait_exit "$source" 30 || fail "the transfer did not complete: $(cat "$QN_TMP/source.err")"
    qn_wait 10 test -s "$QN_TMP/sink.out" || fail "the sink got no end of stream: $(cat "$QN_TMP/sink.err")"
    read -r sent bytes <"$QN_TMP/source.out"
    read -r got _ gap <"$QN_TMP/sink.out"
    [ "$got" = "$sent" ] || fail "SHA-256 $got on the far side, $sent sent ($bytes bytes)"
    [ "$(tcp_csum_errors b)" = 0 ] || fail "unit b counted $(tcp_csum_errors b) TCP checksum errors"
    failed=$(cat "$QN_TMP"/?/quvd.log | grep -c "CCMP: decrypt failed" || true)
    echo "$bytes bytes through 30 key changes, at most $gap s without data; units held different keys for up to $window s; $failed failed checks logged" >&2
    # While the keys differ, TCP's retransmissions are lost and its timer
    # doubles; when a retransmission falls into the next change's moment
    # too, the pause doubles again (0.2, 0.4, 0.8, 1.6, 3.2 s). A tunnel
    # that stopped would pause for the rest of the transfer.
    awk -v g="$gap" 'BEGIN { exit !(g < 7) }' ||
        fail "the transfer stalled for $gap s (keys apart for up to $window s)"
    [ "$failed" -gt 0 ] || fail "no failed check logged while the units held different keys"
}
