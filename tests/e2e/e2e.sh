#!/usr/bin/env bash
# End-to-end tests: two quv units, each a quvd in its own network namespace,
# joined by a veth pair named eth1 on each side, driven with quvctl as a user
# would; the tunnel frames on eth1 are checked in tshark captures.
#
# usage: e2e.sh QUVD QUVCTL TEST    (ctest runs one TEST per entry)
#
# Each run makes its own namespaces (named after the test and the process
# id) and removes them, the daemons, the mounts and its temp files on every
# exit path.
set -euo pipefail

if [ "$#" -ne 3 ]; then
    echo "usage: $0 QUVD QUVCTL TEST" >&2
    exit 2
fi
QUVD=$1
QUVCTL=$2
TEST=$3
. "$(cd "$(dirname "$0")/../../scripts" && pwd)/netns.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: e2e_$TEST needs root (network namespaces, TAP devices and FUSE mounts)"
    exit 0
fi

declare -A MAC=([a]=02:00:00:00:99:01 [b]=02:00:00:00:99:02)
declare -A RADIO=([a]=02:00:00:00:aa:01 [b]=02:00:00:00:aa:02)
declare -A IP=([a]=10.99.0.1 [b]=10.99.0.2)
KEY1=000102030405060708090a0b0c0d0e0f
KEY2=f0e0d0c0b0a090807060504030201000
KEY3=0123456789abcdeffedcba9876543210

fail() {
    echo "FAIL: e2e_$TEST: $*" >&2
    exit 1
}

# On a failure (or with E2E_VERBOSE=1), the daemons' logs and the decoded
# capture tell what the module saw.
on_exit() {
    local u
    # A unit left stopped would not end at the clean-up's SIGTERM.
    [ -z "${STOPPED_PID:-}" ] || kill -CONT "$STOPPED_PID" 2>/dev/null || true
    [ "$1" -ne 0 ] || [ -n "${E2E_VERBOSE:-}" ] || return 0
    if [ -s "$QN_TMP/wire" ]; then
        echo "--- tunnel frames on eth1 of unit a" >&2
        cat "$QN_TMP/wire" >&2
    fi
    if [ -s "$QN_TMP/ping.log" ]; then
        echo "--- the background ping: lost echoes and summary" >&2
        grep -E 'no answer|transmitted' "$QN_TMP/ping.log" >&2
    fi
    for u in a b; do
        [ -f "$QN_TMP/$u/quvd.log" ] || continue
        echo "--- quvd log of unit $u (last 40 lines)" >&2
        tail -n 40 "$QN_TMP/$u/quvd.log" >&2
    done
}
STOPPED_PID=""
QN_ON_EXIT=on_exit
qn_init "e2e-$TEST-$$"

# ---------------------------------------------------------------------------
# Set-up and checks shared by the tests.

start_units() {
    local u
    qn_pair
    for u in a b; do qn_quvd_start "$u" "${MAC[$u]}" || fail "quvd of unit $u did not start"; done
}

units_up() {
    local u
    start_units
    for u in a b; do qn_unit_up "$u" "${IP[$u]}/24" "${RADIO[$u]}"; done
}

set_key() { printf '%s\n' "$2" | qn_ctl "$1" key set; }

both() {
    local u
    for u in a b; do qn_ctl "$u" "$@"; done
}

with_ccmp() {
    set_key a "$KEY1"
    set_key b "$KEY1"
    both encrypt on
}

# ping_ok FROM TO [ping options]: every echo answered.
ping_ok() {
    local from=$1 to=$2
    shift 2
    qn_in "$from" ping -n -q -c 3 -i 0.1 -W 2 "$@" "${IP[$to]}" >"$QN_TMP/ping.out" 2>&1 ||
        fail "ping from $from to $to: $(tail -n 2 "$QN_TMP/ping.out" | head -n 1)"
}

# ping_lost FROM TO: no echo answered.
ping_lost() {
    if qn_in "$1" ping -n -q -c 2 -i 0.1 -W 1 "${IP[$2]}" >"$QN_TMP/ping.out" 2>&1; then
        fail "ping from $1 to $2 went through: $3"
    fi
}

# capture CMD...: runs CMD with a capture on unit a's eth1 and leaves the
# decoded tunnel frames (see qn_tunnel_decode) in $QN_TMP/wire.
capture() {
    qn_capture_start a "$QN_TMP/eth1.pcap"
    "$@"
    qn_capture_stop
    qn_tunnel_decode "$QN_TMP/eth1.pcap" >"$QN_TMP/wire"
    [ -s "$QN_TMP/wire" ] || fail "no tunnel frame in the capture"
}

# wire AWK-CONDITION: how many captured tunnel frames meet the condition
# (fields: $1 source, $2 destination, $3 frame length, $4 802.3 length,
# $5 $6 $7 DSAP SSAP control, $8 fragment ID, $9 part, $10 type, $11 subtype).
wire() { awk "$1 { n++ } END { print n + 0 }" "$QN_TMP/wire"; }

# Every tunnel frame is an 802.3 frame whose length field counts what
# follows it, with LLC AA AA 03.
check_encapsulation() {
    local bad
    bad=$(wire '$4 != $3 - 14 || $5 != "aa" || $6 != "aa" || $7 != "03"')
    [ "$bad" -eq 0 ] || fail "$bad frames with a wrong 802.3 length or LLC header: $(cat "$QN_TMP/wire")"
}

hex_repeat() { printf "$1%.0s" $(seq 1 "$2"); }
mac_hex() { printf '%s' "${1//:/}"; }
zero_pad() { # zero_pad HEX BYTES
    local h=$1
    printf '%s%s' "$h" "$(hex_repeat 00 $(($2 - ${#h} / 2)))"
}

# recv_start U KIND ARGS...: a quvctl KIND recv on unit U, open before this
# returns; RECV_PID, output in $QN_TMP/recv.out and recv.err.
recv_start() {
    local u=$1 kind=$2 dev
    shift 2
    case $kind in
    mgmt) dev=quvmgmt ;;
    eapol) dev=quvsec ;;
    hmb) dev=quvhmb ;;
    esac
    qn_bg "$QN_TMP/recv.out" "$QN_TMP/recv.err" "$QUVCTL" --dev-dir "$(qn_dev "$u")" "$kind" recv "$@"
    RECV_PID=$QN_BG_PID
    qn_wait_open "$RECV_PID" "$(qn_dev "$u")/$dev" || fail "$kind recv did not open $dev: $(cat "$QN_TMP/recv.err")"
}

# recv_done EXPECTED-LINES...: the receiver ends by itself with exactly
# these lines.
recv_done() {
    local rc=0 want got
    qn_wait_exit "$RECV_PID" 5 || rc=$?
    [ "$rc" -eq 0 ] || fail "receiver ended with $rc: $(cat "$QN_TMP/recv.err")"
    want=$(printf '%s\n' "$@")
    got=$(cat "$QN_TMP/recv.out")
    [ "$got" = "$want" ] || fail "received
$got
expected
$want"
}

# ---------------------------------------------------------------------------
# The tests.

# ping_case ENCRYPT COMPRESS SUBTYPE: pings both ways with 200 zero bytes
# (242-byte frames, which compress), and checks the frames on the wire.
ping_case() {
    local encrypt=$1 compress=$2 sub=$3 inner=250 n
    units_up
    if [ "$encrypt" = on ]; then
        with_ccmp
        inner=262 # CCMP header and MIC: 12 bytes more
    fi
    [ "$compress" = off ] || both compress on
    capture eval 'ping_ok a b -s 200 -p 00 && ping_ok b a -s 200 -p 00'
    check_encapsulation
    # Every frame here is a data frame, none of them split.
    n=$(wire "\$8 != \"0000\" || \$9 != \"00\" || \$11 != \"$sub\" || (\$10 != \"c0\" && \$10 != \"c1\")")
    [ "$n" -eq 0 ] || fail "$n frames with a wrong fragment, type or subtype byte (subtype $sub expected):
$(cat "$QN_TMP/wire")"
    if [ "$compress" = off ]; then
        n=$(wire "\$10 == \"c0\" && \$4 == $inner")
        [ "$(wire '$10 == "c1"')" -eq 0 ] || fail "compressed frames while compression is off"
    else
        n=$(wire "\$10 == \"c1\" && \$4 < $inner")
        [ "$(wire "\$4 >= $inner")" -eq 0 ] || fail "echo frames that were not compressed"
    fi
    # Three requests and three replies each way.
    [ "$n" -ge 12 ] || fail "only $n echo frames of the expected form:
$(cat "$QN_TMP/wire")"
}

t_ping_clear() { ping_case off off e0; }
t_ping_ccmp() { ping_case on off e1; }
t_ping_lzo() { ping_case off on e0; }
t_ping_ccmp_lzo() { ping_case on on e1; }

# A 1472-byte echo is a 1514-byte frame, above the maximum payload of 1492:
# each travels as two fragments with the same fragment ID, the second part
# 64 bytes long (the excess of 22 raised to 64). Each unit's first split
# frame carries fragment ID 2. With the maximum payload at 600, a 1042-byte
# frame is split into 600 and 442 bytes.
t_fragments() {
    local u frames
    units_up
    capture eval 'ping_ok a b -c 1 -s 1472 && ping_ok b a -c 1 -s 1472 &&
        both max-payload 600 && ping_ok a b -c 1 -s 1000'
    check_encapsulation
    for u in a b; do
        # Unit u sends two requests and a reply, or a request and two
        # replies, each split in two.
        frames=$(awk -v s="${MAC[$u]}" '$1 == s && $8 != "0000" { print $8, $9, $4, $10, $11 }' "$QN_TMP/wire" | sort)
        [ "$frames" = "0002 00 1458 c0 e0
0002 01 72 c0 e0
0003 00 1458 c0 e0
0003 01 72 c0 e0
0004 00 608 c0 e0
0004 01 450 c0 e0" ] || fail "fragments from unit $u (ID part 802.3-length type subtype):
$frames"
    done
}

# While traffic is off, data stop both ways but management messages, EAPoL
# frames and HMB frames still pass; a management message must be addressed
# to the broadcast address or to the receiver's radio address.
t_traffic_off() {
    local body
    units_up
    ping_ok a b
    both traffic off
    ping_lost a b "traffic is off"
    ping_lost b a "traffic is off"

    recv_start b mgmt --count 2 --hex
    body=$(hex_repeat 00 21)
    qn_ctl a mgmt send --type 2 --dst "${MAC[b]}" --src "${MAC[a]}" --to 02:00:00:00:aa:77 "${body}cafe0001"
    # The record's body as hex text on stdin, then as raw bytes in a file.
    printf '%s\n' "${body}cafe0002" | qn_ctl a mgmt send --type 1 --src "${MAC[a]}" --to ff:ff:ff:ff:ff:ff --hex
    printf "$(sed 's/../\\x&/g' <<<"${body}cafe0003")" >"$QN_TMP/msg.bin"
    qn_ctl a mgmt send --type 2 --dst "${MAC[b]}" --src "${MAC[a]}" --to "${RADIO[b]}" --file "$QN_TMP/msg.bin"
    recv_done \
        "$(zero_pad "000100000000000000$(mac_hex "${MAC[a]}")ffffffffffffcafe0002" 204)" \
        "$(zero_pad "000200$(mac_hex "${MAC[b]}")$(mac_hex "${MAC[a]}")$(mac_hex "${RADIO[b]}")cafe0003" 204)"

    # An EAPoL frame for another address goes up the stack, not to quvsec.
    recv_start b eapol --count 1 --hex
    qn_ctl a eapol send --dst 02:00:00:00:99:77 --src "${MAC[a]}" 0103000501
    qn_ctl a eapol send --dst "${MAC[b]}" --src "${MAC[a]}" 0103000502
    recv_done "$(mac_hex "${MAC[b]}")$(mac_hex "${MAC[a]}")888e0103000502"

    # The test frame, then a short frame padded to 42 bytes.
    recv_start b hmb --count 2 --hex
    qn_ctl a hmb test 0x0102 "$(hex_repeat 11 20)"
    qn_ctl a hmb send 0a0b0c
    recv_done "$(zero_pad "00beef000000000061010102005c$(hex_repeat 11 20)" 106)" "$(zero_pad 0a0b0c 42)"

    both traffic on
    ping_ok a b
}

# A key change during a ping: unit a changes first, unit b a moment later.
# Echoes sent in between are lost (unit b cannot read the new key yet), but
# once both have changed none is: frames still in flight under the old key
# are accepted through the previous key.
t_key_change() {
    local rc=0 last lost seq
    units_up
    with_ccmp
    ping_ok a b
    qn_bg "$QN_TMP/ping.log" /dev/null nsenter --net="/run/netns/$(qn_ns a)" -- \
        ping -n -D -O -c 80 -i 0.05 -W 1 "${IP[b]}"
    local ping=$QN_BG_PID
    qn_wait 5 eval "[ \$(grep -c 'bytes from' '$QN_TMP/ping.log') -ge 10 ]" || fail "the ping did not start"
    set_key a "$KEY2"
    sleep 0.2
    set_key b "$KEY2"
    # The highest sequence number the ping has reported on: every echo sent
    # after the next one was sent with both units on the new key.
    last=$(grep -o 'icmp_seq=[0-9]*' "$QN_TMP/ping.log" | cut -d= -f2 | sort -n | tail -n 1)
    [ -z "${E2E_VERBOSE:-}" ] || echo "both units on the new key after echo $last" >&2
    qn_wait_exit "$ping" 15 || rc=$?
    [ "$rc" -ne 124 ] || fail "the ping did not end"
    lost=""
    for seq in $(seq $((last + 2)) 80); do
        grep -q "icmp_seq=$seq ttl" "$QN_TMP/ping.log" || lost="$lost $seq"
    done
    [ -z "$lost" ] || fail "echoes lost after both units changed the key (after $last):$lost"
    [ $((80 - last - 1)) -ge 20 ] || fail "too few echoes after the change to tell"
}

quv0_rx_packets() {
    ip -n "$(qn_ns "$1")" -j -s link show quv0 | grep -o '"rx":{"bytes":[0-9]*,"packets":[0-9]*' | sed 's/.*://'
}

# One key back is accepted, two keys back is not: after unit a alone moves
# on to a new key, unit b's echo requests under the key before still reach
# unit a's quv0 (the replies, under the new key, do not get back); after
# one more change on unit a they no longer do.
t_previous_key() {
    local before
    units_up
    with_ccmp
    ping_ok b a
    set_key a "$KEY2"
    before=$(quv0_rx_packets a)
    ping_lost b a "unit b cannot read the replies under unit a's new key"
    [ $(($(quv0_rx_packets a) - before)) -ge 2 ] ||
        fail "unit a took no request under its previous key ($before, then $(quv0_rx_packets a) frames)"
    set_key a "$KEY3"
    before=$(quv0_rx_packets a)
    ping_lost b a "unit a has moved two keys on"
    [ "$(quv0_rx_packets a)" -eq "$before" ] || fail "unit a took frames under a key two changes back"
    set_key b "$KEY3"
    ping_ok b a
}

# Unbinding stops reception on that unit; binding again restores it.
t_unbind() {
    local rx
    units_up
    ping_ok a b
    qn_ctl b unbind
    ping_lost a b "unit b is unbound"
    # Other traffic on eth1 is not even copied to an unbound unit.
    qn_in a ip addr add 10.98.0.1/24 dev eth1
    qn_in b ip addr add 10.98.0.2/24 dev eth1
    qn_in a ping -n -q -c 300 -i 0.002 -W 1 10.98.0.2 >/dev/null || fail "no ping over eth1 itself"
    qn_ctl b bind
    ping_ok a b
    qn_quvd_stop b || fail "quvd of unit b exited with $?"
    rx=$(sed -n 's/.*eth1 (eth1): rx \([0-9]*\),.*/\1/p' "$QN_TMP/b/quvd.log")
    [ -n "$rx" ] || fail "no frame counts in the log of unit b"
    [ "$rx" -lt 200 ] || fail "unit b took $rx frames from eth1, the unbound time's 600 among them"
}

# The endpoint table lists the peer's quv0 address and IPv4 address, with
# nearly the whole ten minutes left.
t_endpoints() {
    local u peer table json
    units_up
    ping_ok a b
    for u in a b; do
        peer=b
        [ "$u" = a ] || peer=a
        table=$(qn_ctl "$u" endpoints)
        grep -Eq "^${MAC[$peer]} +${IP[$peer]} +(59[0-9]|600)\$" <<<"$table" ||
            fail "unit $u's table lacks unit $peer:
$table"
        json=$(qn_ctl "$u" endpoints --json)
        grep -Eq "\"mac\": \"${MAC[$peer]}\", \"ipv4\": \"${IP[$peer]}\", \"seconds_left\": (59[0-9]|600)\}" <<<"$json" ||
            fail "unit $u's JSON table lacks unit $peer:
$json"
    done
}

# Debug levels set by module name or index reach the module: the core's
# level 6 traces each frame it delivers, the frame processor's level 7 its
# receive entry; level 3 ends the tracing again.
t_debug() {
    local log=$QN_TMP/b/quvd.log n
    units_up
    qn_ctl b debug core 6
    qn_ctl b debug 5 7
    ping_ok a b
    grep -q "QUV: update_MAC_hash: SA ${MAC[a]}  DA ${MAC[b]}" "$log" || fail "no frame trace at core level 6"
    grep -q "ICMP Ping Request" "$log" || fail "no ICMP trace at core level 6"
    grep -q "frameproc_rx: ENTER" "$log" || fail "no receive trace at frame processor level 7"
    qn_ctl b debug all 3
    n=$(grep -c "frameproc_rx: ENTER" "$log")
    ping_ok a b
    [ "$(grep -c "frameproc_rx: ENTER" "$log")" -eq "$n" ] || fail "tracing goes on at level 3"
    if qn_ctl b debug radio 3 2>/dev/null; then fail "an unknown module name was taken"; fi
}

# ip link set quv0 down and up reach the driver's close and open, as on a
# unit: no traffic while it is down, all of it again once it is up.
t_link_state() {
    local log=$QN_TMP/b/quvd.log
    units_up
    qn_ctl b debug core 5
    ping_ok a b
    qn_in b ip link set quv0 down
    qn_wait 5 grep -q "genquv_close: MOD_DEC_USE_COUNT" "$log" || fail "quv0 down did not close the driver"
    ping_lost a b "quv0 of unit b is down"
    qn_in b ip link set quv0 up
    qn_wait 5 grep -q "genquv_open: MOD_INC_USE_COUNT" "$log" || fail "quv0 up did not open the driver"
    ping_ok a b
}

# eth1 removed and made again (a new interface index) is taken again
# without a restart.
t_wire_again() {
    local u
    units_up
    ping_ok a b
    ip -n "$(qn_ns a)" link del eth1
    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)"
    for u in a b; do ip -n "$(qn_ns "$u")" link set eth1 up; done
    for u in a b; do
        qn_wait 5 grep -q "eth1 is eth1 again" "$QN_TMP/$u/quvd.log" || fail "unit $u did not take the new eth1"
    done
    ping_ok a b
}

# A device takes two open files: a third open gets EBUSY; once one is
# closed, opens (one right after another's close) succeed again.
t_ebusy() {
    local dev spec name cmd out i
    start_units
    qn_ctl a bind
    dev=$(qn_dev a)
    for spec in "quvmgmt:traffic on" "quvsec:key clear" "quvhmb:hmb test 1" "quvepdb:endpoints"; do
        name=${spec%%:*}
        read -ra cmd <<<"${spec#*:}"
        exec 3<"$dev/$name" 4<"$dev/$name"
        if out=$(qn_ctl a "${cmd[@]}" 2>&1); then fail "a third open of $name succeeded"; fi
        grep -q "open $dev/$name: Device or resource busy" <<<"$out" || fail "third open of $name: $out"
        exec 4<&-
        for i in 1 2 3 4 5 6 7 8 9 10; do
            out=$(qn_ctl a "${cmd[@]}" 2>&1 >/dev/null) || fail "open $i of $name after a close: $out"
        done
        exec 3<&-
    done
}

# The far side's count of TCP segments that arrived with a bad checksum.
tcp_csum_errors() {
    qn_in "$1" awk '/^Tcp:/ { if (!n++) for (i = 1; i <= NF; i++) f[$i] = i; else print $f["InCsumErrors"] }' \
        /proc/net/snmp
}

# tcp_case ENCRYPT: a few MB over one TCP connection from a to b. quv0's TAP
# offers its stack segmentation offload, so a sends 64 KiB frames that quvd
# cuts into segments: the data must arrive whole (SHA-256 on both sides)
# and no segment with a bad checksum.
tcp_case() {
    local sent got avg
    units_up
    [ "$1" = off ] || with_ccmp
    ! grep -q "takes no checksum or segmentation offload" "$QN_TMP/a/quvd.log" ||
        fail "the TAP refused the offloads: $(grep offload "$QN_TMP/a/quvd.log")"
    head -c 6000000 /dev/urandom >"$QN_TMP/data"
    sent=$(sha256sum "$QN_TMP/data" | cut -d' ' -f1)
    qn_bg "$QN_TMP/sink.out" "$QN_TMP/sink.err" nsenter --net="/run/netns/$(qn_ns b)" -- python3 -c '
import hashlib, socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("'"${IP[b]}"'", 5301)); s.listen(1)
c, _ = s.accept(); h = hashlib.sha256()
while True:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b)
print(h.hexdigest())'
    qn_wait 5 qn_in b sh -c 'ss -ltn | grep -q ":5301 "' || fail "the TCP sink did not start"
    qn_in a timeout 60 python3 -c '
import socket, sys
s = socket.create_connection(("'"${IP[b]}"'", 5301), timeout=30)
with open(sys.argv[1], "rb") as f: s.sendall(f.read())
s.shutdown(socket.SHUT_WR); s.recv(1); s.close()' "$QN_TMP/data" || fail "the TCP transfer did not complete"
    qn_wait 10 test -s "$QN_TMP/sink.out" || fail "the sink got no end of stream: $(cat "$QN_TMP/sink.err")"
    got=$(cat "$QN_TMP/sink.out")
    [ "$got" = "$sent" ] || fail "SHA-256 $got on the far side, $sent sent"
    [ "$(tcp_csum_errors b)" = 0 ] || fail "unit b counted $(tcp_csum_errors b) TCP checksum errors"
    # The TAP counts a GSO frame as one packet: an average above the
    # largest plain frame (1514 bytes) shows that the stack handed over
    # large frames.
    avg=$(qn_in a ip -s -j link show quv0 | python3 -c '
import json, sys
s = json.load(sys.stdin)[0]["stats64"]["tx"]; print(s["bytes"] // max(s["packets"], 1))')
    [ "$avg" -gt 2000 ] || fail "quv0 sent frames of $avg bytes on average: no segmentation offload in use"
}

t_tcp_clear() { tcp_case off; }
t_tcp_ccmp() { tcp_case on; }

# ---------------------------------------------------------------------------
# Floods of lone fragment halves into unit b, sent from unit a's side of the
# veth by a raw socket (scripts/soak_flood.py), while unit b's fragment
# store joins the halves of a real stream.

FLOOD=$(cd "$(dirname "$0")/../../scripts" && pwd)/soak_flood.py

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

# tcp_mbits SECONDS: one TCP stream from unit a to unit b at quv0's default
# MTU (1500: every full-size frame is split), Mbit/s received.
tcp_mbits() {
    local json=$QN_TMP/iperf3.json
    qn_in a iperf3 -c "${IP[b]}" -B "${IP[a]}" -t "$1" -J >"$json" 2>"$QN_TMP/iperf3.err" ||
        fail "iperf3 failed: $(head -c 2000 "$json") $(cat "$QN_TMP/iperf3.err")"
    python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$json"
}

iperf_server() {
    qn_bg "$QN_TMP/iperf3-server.out" "$QN_TMP/iperf3-server.err" \
        nsenter --net="/run/netns/$(qn_ns b)" -- iperf3 -s -B "${IP[b]}"
    qn_wait 5 qn_in b sh -c "ss -ltn | grep -q '${IP[b]}:5201 '" || fail "the iperf3 server did not start"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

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

# A blocked receive ends at once on SIGINT, with exit code 130.
t_recv_sigint() {
    local kind rc
    start_units
    for kind in mgmt eapol hmb; do
        recv_start a "$kind"
        kill -INT "$RECV_PID"
        rc=0
        qn_wait_exit "$RECV_PID" 3 || rc=$?
        [ "$rc" -ne 124 ] || fail "$kind recv still runs after SIGINT"
        [ "$rc" -eq 130 ] || fail "$kind recv ended with $rc after SIGINT: $(cat "$QN_TMP/recv.err")"
        grep -q "interrupted by SIGINT" "$QN_TMP/recv.err" || fail "$kind recv: $(cat "$QN_TMP/recv.err")"
    done
}

# Stopping the daemons, one with a reader still blocked, leaves no mount,
# no TAP device and no leak: each exits 0.
t_shutdown() {
    local u rc
    units_up
    ping_ok a b
    recv_start a mgmt
    for u in a b; do
        rc=0
        qn_quvd_stop "$u" || rc=$?
        [ "$rc" -eq 0 ] || fail "quvd of unit $u exited with $rc:
$(tail -n 20 "$QN_TMP/$u/quvd.log")"
        ! qn_mounted "$(qn_dev "$u")" || fail "unit $u's device directory is still mounted"
        ! grep -q " $(qn_dev "$u") " /proc/mounts || fail "unit $u's mount is still listed"
        ! ip -n "$(qn_ns "$u")" link show quv0 >/dev/null 2>&1 || fail "quv0 of unit $u is still there"
        ! grep -Eq '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log" || fail "unit $u's log reports: $(grep -E '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log")"
    done
    rc=0
    qn_wait_exit "$RECV_PID" 5 || rc=$?
    [ "$rc" -ne 124 ] || fail "the blocked reader still waits after quvd stopped"
    [ "$rc" -ne 0 ] || fail "the blocked reader reported success after quvd stopped"
}

# iperf_start U PORT: an iperf3 server in unit U's namespace.
iperf_start() {
    qn_bg "$QN_TMP/iperf-$1-$2.log" "$QN_TMP/iperf-$1-$2.err" \
        nsenter --net="/run/netns/$(qn_ns "$1")" -- iperf3 -s -p "$2"
    qn_wait 5 qn_in "$1" sh -c "ss -ltn | grep -q ':$2 '" || fail "iperf3 server on $1 did not start"
}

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

# Stopping both units while streams run both ways, with frames waiting in
# every queue, leaves nothing behind: each quvd exits 0 and reports no leak.
t_busy_shutdown() {
    local u rc
    units_up
    with_ccmp
    iperf_start b 5201
    iperf_start a 5202
    # (Run as themselves, not in a subshell, so that the clean-up ends them.)
    qn_bg /dev/null /dev/null nsenter --net="/run/netns/$(qn_ns a)" -- iperf3 -c "${IP[b]}" -p 5201 -t 20
    qn_bg /dev/null /dev/null nsenter --net="/run/netns/$(qn_ns b)" -- \
        iperf3 -c "${IP[a]}" -p 5202 -t 20 -u -b 0 -l 1400
    sleep 2
    for u in a b; do
        rc=0
        qn_quvd_stop "$u" || rc=$?
        [ "$rc" -eq 0 ] || fail "quvd of unit $u exited with $rc:
$(tail -n 20 "$QN_TMP/$u/quvd.log")"
        ! grep -Eq '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log" || fail "unit $u's log reports: $(grep -E '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log")"
    done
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

# quvctl refuses bad usage with exit code 2 and one line, before any device
# call: numbers are decimal or 0x hex (a leading zero is not read as octal)
# within the named range, addresses are six hex pairs with ':' or '-'. The
# forms it takes reach the module as given.
t_ctl_usage() {
    local log=$QN_TMP/a/quvd.log want args argv rc out g
    start_units
    while IFS='|' read -r want args; do
        read -ra argv <<<"$args"
        rc=0
        out=$(qn_ctl a "${argv[@]}" 2>&1 </dev/null) || rc=$?
        [ "$rc" -eq 2 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -qF -- "$want" <<<"$out" ||
            fail "quvctl $args: exit $rc, expected 2 and one line with '$want': $out"
    done <<'CASES'
max-payload: '010' is not a number from 64 to 4294967295 (decimal without a leading zero, or hex after 0x)|max-payload 010
max-payload: '-1' is not a number from 64 to 4294967295|max-payload -1
max-payload: 'abc' is not a number from 64 to 4294967295|max-payload abc
max-payload: '4294967296' is not a number from 64 to 4294967295|max-payload 4294967296
max-payload: '0x' is not a number from 64 to 4294967295|max-payload 0x
debug level: '010' is not a number from -2147483648 to 2147483647|debug frameproc 010
mgmt recv: --count: '0' is not a number from 1 to 4294967295|mgmt recv --count 0
hmb test number: '0x10000' is not a number from 0 to 65535|hmb test 0x10000
mgmt send: --type: '07' is not a number from 0 to 65535|mgmt send --type 07
radio-addr: '2:0:0:0:99:1' is not a hardware address|radio-addr 2:0:0:0:99:1
radio-addr: '02:00-00-00-99-01' is not a hardware address|radio-addr 02:00-00-00-99-01
eapol send: --dst: '02:00:00:00:99' is not a hardware address|eapol send --dst 02:00:00:00:99 --src 02:00:00:00:99:01 00
quvctl: unknown option --bogus (see quvctl --help)|--bogus
traffic: unknown option --frobnicate|traffic --frobnicate on
CASES
    qn_ctl a max-payload 0x258
    qn_ctl a radio-addr 02-00-00-00-AA-0F
    qn_ctl a debug frameproc -0x1
    grep -q "QUVMGMT_IOC_SET_MAX_PYLD set to 600$" "$log" || fail "max-payload 0x258 did not set 600"
    grep -q "radio addr set to 02:00:00:00:aa:0f$" "$log" || fail "radio-addr with '-' was not taken"
    for g in key mgmt hmb eapol; do
        out=$(qn_ctl a "$g" --help) || fail "quvctl $g --help exited with $?"
        grep -q "^  $g " <<<"$out" || fail "quvctl $g --help lists no $g command: $out"
        out=$(qn_ctl a help "$g") && grep -q "^  $g " <<<"$out" || fail "quvctl help $g: $out"
    done
    "$QUVCTL" --version | grep -Eq '^quvctl \(quv\) [0-9]+\.[0-9]+' || fail "quvctl --version: $("$QUVCTL" --version 2>&1)"
}

# quvctl talks to a quvd mount only: a plain directory, another file
# system's mount and a missing directory are refused before any call, with
# one line, and nothing is written into them. A symbolic link to a quvd
# mount is followed.
t_dev_dir() {
    local plain=$QN_TMP/plain other=$QN_TMP/other/dev
    start_units
    mkdir -p "$plain" "$other"
    mount -t tmpfs quvtest "$other"
    check_refused() { # DIR EXPECTED
        local cmd rc out
        for cmd in "traffic on" "mgmt send --type 1 0001" "endpoints"; do
            rc=0
            # shellcheck disable=SC2086
            out=$("$QUVCTL" --dev-dir "$1" $cmd 2>&1) || rc=$?
            [ "$rc" -eq 1 ] && [ "$out" = "quvctl: $2" ] || fail "quvctl --dev-dir $1 $cmd: exit $rc: $out"
        done
        [ ! -d "$1" ] || [ -z "$(ls -A "$1")" ] || fail "quvctl wrote into $1: $(ls -A "$1")"
    }
    check_refused "$plain" "$plain is not a quvd device directory: nothing is mounted there (is quvd running, with this --dev-dir?)"
    check_refused "$other" "$other is not a quvd device directory: quvtest (tmpfs) is mounted there"
    check_refused "$QN_TMP/none" "$QN_TMP/none: No such file or directory (is quvd running, with this --dev-dir?)"
    umount "$other"
    ln -s "$(qn_dev a)" "$QN_TMP/link"
    "$QUVCTL" --dev-dir "$QN_TMP/link" traffic on || fail "quvctl through a link to the device directory"
    "$QUVCTL" --dev-dir "$(qn_dev a)/" traffic on || fail "quvctl with a trailing '/'"
}

# int_ends PID WHAT: SIGINT to PID ends it within a second, with exit 130.
int_ends() {
    local t0 rc=0 ms
    t0=$(date +%s%N)
    kill -INT "$1"
    qn_wait_exit "$1" 3 || rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$rc" -ne 124 ] || fail "$2 still runs after SIGINT"
    [ "$rc" -eq 130 ] || fail "$2 ended with $rc after SIGINT"
    [ "$ms" -lt 1000 ] || fail "$2 took $ms ms to end after SIGINT"
    [ -z "${E2E_VERBOSE:-}" ] || echo "$2 ended $ms ms after SIGINT" >&2
}

# Ctrl-C ends any quvctl command at once with exit code 130, also while its
# quvd is stopped (SIGSTOP): a settings call made while quvd is stopped, and
# a receive that waited when quvd stopped. Once quvd goes on, what the
# stopped calls held is given back: the device takes two files again.
t_stopped() {
    local quvd dev ctl
    start_units
    dev=$(qn_dev a)
    quvd=${QN_QUVD_PID[a]}
    kill -STOP "$quvd"
    qn_bg "$QN_TMP/ctl.out" "$QN_TMP/ctl.err" "$QUVCTL" --dev-dir "$dev" traffic on
    ctl=$QN_BG_PID
    sleep 0.3
    qn_alive "$ctl" || fail "traffic on returned while quvd was stopped: $(cat "$QN_TMP/ctl.err")"
    int_ends "$ctl" "traffic on against a stopped quvd"
    kill -CONT "$quvd"
    recv_start a mgmt
    kill -STOP "$quvd"
    sleep 0.3
    int_ends "$RECV_PID" "mgmt recv whose quvd stopped"
    grep -q "interrupted by SIGINT; quvd does not answer (stopped?)" "$QN_TMP/recv.err" ||
        fail "mgmt recv: $(cat "$QN_TMP/recv.err")"
    kill -CONT "$quvd"
    qn_wait 5 sh -c "exec 3<'$dev/quvmgmt' 4<'$dev/quvmgmt'" || fail "quvmgmt's files were not given back"
    qn_ctl a traffic on || fail "quvd does not answer after SIGCONT"
}

# Two receivers hold quvmgmt's two files: a settings call tries for two
# seconds, then says who holds them; a file freed within that time is
# taken. Twenty calls at once all succeed.
t_busy() {
    local dev r1 r2 rc out t0 ms pids p
    start_units
    dev=$(qn_dev a)
    qn_bg /dev/null "$QN_TMP/r1.err" "$QUVCTL" --dev-dir "$dev" mgmt recv
    r1=$QN_BG_PID
    qn_bg /dev/null "$QN_TMP/r2.err" "$QUVCTL" --dev-dir "$dev" mgmt recv
    r2=$QN_BG_PID
    qn_wait_open "$r1" "$dev/quvmgmt" && qn_wait_open "$r2" "$dev/quvmgmt" || fail "the receivers did not open quvmgmt"
    t0=$(date +%s%N)
    rc=0
    out=$(qn_ctl a traffic on 2>&1) || rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$rc" -eq 1 ] || fail "traffic on with both files held: exit $rc: $out"
    [ "$ms" -ge 1900 ] || fail "traffic on gave up after $ms ms"
    grep -qF "open $dev/quvmgmt: Device or resource busy: a device takes two open files at most, and 2 are open, held by quvctl mgmt recv (pid " <<<"$out" ||
        fail "the busy error: $out"
    [ "$(grep -o "quvctl mgmt recv (pid [0-9]*)" <<<"$out" | wc -l)" -eq 2 ] || fail "the busy error names not both holders: $out"
    (sleep 0.5 && kill -INT "$r1") &
    qn_ctl a traffic on || fail "traffic on did not take the file freed after 0.5 s"
    kill -INT "$r2"
    pids=()
    for _ in $(seq 20); do
        qn_ctl a debug hmb 3 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || fail "one of 20 parallel calls failed"; done
}

# A key file that other users can read or write, or that another user owns,
# is refused with the reason; root's own 0600 file is taken.
t_key_file() {
    local key=$QN_TMP/group.key spec mode why rc out
    start_units
    printf '%s\n' "$KEY1" >"$key"
    for spec in "644:can be read by other users" "640:can be read by other users" "604:can be read by other users" \
        "620:can be written by other users" "602:can be written by other users" "666:can be written by other users"; do
        mode=${spec%%:*}
        why=${spec#*:}
        chmod "$mode" "$key"
        rc=0
        out=$(qn_ctl a key set --file "$key" 2>&1) || rc=$?
        [ "$rc" -eq 1 ] && [ "$out" = "quvctl: key set: refused: the key file $key $why: chmod 600 it" ] ||
            fail "key file mode $mode: exit $rc: $out"
    done
    chmod 600 "$key"
    chown 65534 "$key"
    rc=0
    out=$(qn_ctl a key set --file "$key" 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && grep -qF "refused: the key file $key belongs to another user (uid 65534)" <<<"$out" ||
        fail "a key file of uid 65534: exit $rc: $out"
    chown 0 "$key"
    qn_ctl a key set --file "$key" || fail "root's 0600 key file was refused"
}

# eth1 mapped to a host interface that does not exist: quvd warns at start,
# and quvctl bind's error names the host interface; once it exists, bind
# works.
t_bind_host() {
    local rc out
    qn_pair
    qn_quvd_start a "${MAC[a]}" --interface eth1=nope0 || fail "quvd did not start"
    grep -q "warning: no host interface nope0 (for eth1) in this network namespace" "$QN_TMP/a/quvd.log" ||
        fail "no warning at start: $(cat "$QN_TMP/a/quvd.log")"
    rc=0
    out=$(qn_ctl a bind 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && grep -qF "QUVMGMT_IOC_SET_IF on $(qn_dev a)/quvmgmt: No such device: no interface eth1 (host interface nope0)" <<<"$out" ||
        fail "bind without the host interface: exit $rc: $out"
    qn_in a ip link set eth1 name nope0
    qn_ctl a bind || fail "bind once nope0 exists"
}

quv0_mtu() { ip -n "$(qn_ns "$1")" -j link show quv0 | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["mtu"])'; }

# clamped OLD WIRE BEST: each unit said that quv0's MTU OLD does not fit
# eth1 at MTU WIRE and set it back to BEST, and full-size pings that may
# not be fragmented pass both ways.
clamped() {
    local u
    for u in a b; do
        qn_wait 5 grep -q "quv0: MTU $1 does not fit the wire eth1 (MTU $2) with max-payload 1492: the largest that fits is $3; set back to it" \
            "$QN_TMP/$u/quvd.log" || fail "unit $u said nothing about MTU $1 on eth1 at $2: $(grep MTU "$QN_TMP/$u/quvd.log")"
        qn_wait 5 eval "[ \$(quv0_mtu $u) -eq $3 ]" || fail "quv0 of unit $u has MTU $(quv0_mtu "$u"), not $3"
    done
    ping_ok a b -M do -s $(($3 - 28))
    ping_ok b a -M do -s $(($3 - 28))
}

# quv0's MTU is kept within what eth1 carries. Worked out from the frame
# format: a full frame (MTU + 14 bytes, 12 more under CCMP) is split at the
# maximum payload of 1492 with the excess in the second part, and each part
# needs 8 bytes beside it within eth1's MTU. With eth1 at 1500 the second
# part, MTU + 26 - 1492 bytes, may be 1492 long: MTU 2958. With eth1 at
# 1400 an unsplit payload (up to 1492 bytes) may be 1392 long: MTU 1366. At
# each, full-size pings that may not be fragmented pass under CCMP, and the
# wire refuses nothing.
t_mtu() {
    local u
    units_up
    with_ccmp
    for u in a b; do qn_in "$u" ip link set quv0 mtu 9000; done
    clamped 9000 1500 2958
    for u in a b; do qn_in "$u" ip link set eth1 mtu 1400; done
    clamped 2958 1400 1366
    # A smaller maximum payload only splits sooner: nothing to say.
    both max-payload 600
    ping_ok a b -M do -s $((1366 - 28))
    for u in a b; do
        [ "$(grep -c "does not fit the wire" "$QN_TMP/$u/quvd.log")" -eq 2 ] || fail "unit $u: $(grep MTU "$QN_TMP/$u/quvd.log")"
        ! grep -q "cannot send" "$QN_TMP/$u/quvd.log" || fail "unit $u: $(grep "cannot send" "$QN_TMP/$u/quvd.log")"
    done
}

# Two units with the same --hwaddr: the first frame from the other one
# carries quv0's own address as its source, and quvd says so, once.
t_own_addr() {
    local u same=02:00:00:00:99:01
    qn_pair
    for u in a b; do qn_quvd_start "$u" "$same" || fail "quvd of unit $u did not start"; done
    for u in a b; do qn_unit_up "$u" "${IP[$u]}/24" "${RADIO[$u]}"; done
    qn_in a ping -n -q -c 3 -i 0.1 -W 1 "${IP[b]}" >/dev/null 2>&1 || true
    qn_wait 5 grep -q "warning: quv0: a frame from the tunnel has quv0's own address $same as its source: the other unit needs its own --hwaddr" \
        "$QN_TMP/b/quvd.log" || fail "no warning on unit b: $(tail -n 5 "$QN_TMP/b/quvd.log")"
    [ "$(grep -c "own address" "$QN_TMP/b/quvd.log")" -eq 1 ] || fail "the warning came more than once"
}

# ---------------------------------------------------------------------------
# Operating a unit: status read back, the configuration file, readiness.

# sj U PYTHON-EXPRESSION: the expression's value on unit U's `status --json`
# (the object is s).
sj() {
    qn_ctl "$1" status --json >"$QN_TMP/status.json" || fail "status --json on unit $1 failed"
    python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$QN_TMP/status.json" "$2" ||
        fail "status --json of unit $1: cannot evaluate $2 on $(cat "$QN_TMP/status.json")"
}

# sj_is U EXPRESSION WANT: the value is WANT.
sj_is() {
    local got
    got=$(sj "$1" "$2")
    [ "$got" = "$3" ] || fail "unit $1: $2 is $got, expected $3"
}

# The settings part of a unit's status, for comparing two units.
settings_of() {
    sj "$1" 'json.dumps({k: s[k] for k in ("interface", "radio_addr", "traffic", "encrypt", "compress", "max_payload",
        "debug")} | {"keys": {w: {"installed": s["keys"][w]["installed"], "index": s["keys"][w]["index"]}
        for w in ("current", "previous")}}, sort_keys=True)'
}

# Every setting made with quvctl reads back at once in status --json, and
# the counters move with frames of each kind, the sender's count matching
# the receiver's: protected and checked, compressed and expanded, split and
# joined, and a failed check. No byte of the key shows.
t_status() {
    local dev before
    start_units
    sj_is a 's["interface"]["state"]' unbound
    sj_is a 's["traffic"]' False
    qn_ctl a bind
    sj_is a '[s["interface"][k] for k in ("name", "host", "state")]' "['eth1', 'eth1', 'bound']"
    qn_ctl a unbind
    sj_is a 's["interface"]["state"]' unhooked
    qn_ctl a bind
    qn_ctl a radio-addr "${RADIO[a]}"
    sj_is a 's["radio_addr"]' "${RADIO[a]}"
    qn_ctl a max-payload 1000
    sj_is a 's["max_payload"]' 1000
    qn_ctl a max-payload 1492
    qn_ctl a debug frameproc 4
    sj_is a 's["debug"]["frameproc"], s["debug"]["core"]' "(4, 3)"
    qn_ctl a debug all 3
    sj_is a 'set(s["debug"].values())' "{3}"
    for sw in encrypt compress traffic; do
        qn_ctl a "$sw" on
        sj_is a "s[\"$sw\"]" True
        qn_ctl a "$sw" off
        sj_is a "s[\"$sw\"]" False
    done
    sj_is a 's["quv0"]["address"], s["quv0"]["mtu"]' "('${MAC[a]}', 1500)"
    set_key a "$KEY1"
    sj_is a 's["keys"]["current"]["installed"], s["keys"]["previous"]["installed"]' "(True, False)"
    set_key a "$KEY1"
    sj_is a 's["keys"]["previous"]["installed"]' True
    grep -qi "${KEY1:0:8}" <<<"$(qn_ctl a status) $(qn_ctl a status --json) $(cat "$(qn_dev a)/status")" &&
        fail "the status shows key material"

    # Frames of each kind, a to b and back.
    qn_unit_up b "${IP[b]}/24" "${RADIO[b]}"
    qn_in a ip addr add "${IP[a]}/24" dev quv0
    qn_in a ip link set quv0 up
    qn_ctl a traffic on
    with_ccmp
    ping_ok a b
    # Protected: every frame one unit protects, the other checks.
    sj_is a 's["ccmp"]["protected"] == s["keys"]["current"]["tx_pn"] > 0' True
    sj_is b "s['ccmp']['checked']" "$(sj a 's["ccmp"]["protected"]')"
    sj_is a "s['ccmp']['checked']" "$(sj b 's["ccmp"]["protected"]')"
    # Compressed: 200 zero bytes shrink; every compressed frame expands.
    both compress on
    ping_ok a b -s 200 -p 00
    sj_is a 's["lzo"]["compressed"] >= 3' True
    sj_is b "s['lzo']['decompressed']" "$(sj a 's["lzo"]["compressed"]')"
    sj_is a "s['lzo']['decompressed']" "$(sj b 's["lzo"]["compressed"]')"
    # Split: three 1514-byte requests and their replies, two halves each.
    both compress off
    ping_ok a b -s 1472
    sj_is a 's["fragments"]["sent"], s["fragments"]["joined"]' "(6, 6)"
    sj_is b 's["fragments"]["sent"], s["fragments"]["joined"], s["fragments"]["dropped"]' "(6, 6, 0)"
    # A failed check: unit b two keys on, so a's frames pass neither key.
    set_key b "$KEY2"
    set_key b "$KEY3"
    before=$(sj b 's["ccmp"]["check_failed"], s["quv0"]["rx"]["errors"]')
    ping_lost a b "unit b has other keys"
    sj_is b 's["ccmp"]["check_failed"] >= 2 and s["quv0"]["rx"]["errors"] >= 2' True
    [ "$before" = "(0, 0)" ] || fail "unit b counted failed checks before: $before"
    sj_is a 's["endpoints"]' 1
    sj_is a 's["quv0"]["tx"]["packets"] > 0 and s["quv0"]["rx"]["packets"] > 0' True

    # Open files and waiting frames: a management file held open, unread,
    # collects the message sent to it.
    dev=$(qn_dev b)
    exec 3<"$dev/quvmgmt"
    qn_ctl a mgmt send --type 1 --src "${MAC[a]}" --to ff:ff:ff:ff:ff:ff
    qn_wait 5 eval "[ \"\$(sj b 's[\"devices\"][\"quvmgmt\"]')\" = \"{'open': 1, 'queued': 1}\" ]" ||
        fail "unit b's quvmgmt: $(sj b 's["devices"]')"
    exec 3<&-
    sj_is b 's["devices"]["quvepdb"]' "{'open': 0}"

    # The text form names the same.
    qn_ctl a status >"$QN_TMP/status.txt"
    grep -q "^  interface      eth1 (host eth1), bound$" "$QN_TMP/status.txt" &&
        grep -q "^  current        installed, index 0, last packet number sent [1-9]" "$QN_TMP/status.txt" &&
        grep -q "^  fragments      6 sent, 6 joined, 0 expired, 0 dropped$" "$QN_TMP/status.txt" ||
        fail "status: $(cat "$QN_TMP/status.txt")"
}

# write_conf FILE LINES...: a configuration file of these lines.
write_conf() {
    local f=$1
    shift
    printf '%s\n' "$@" >"$f"
}

# apply of a good file gives the state of the command sequence; a bad file
# changes nothing and names its line; quvd --config applies a file once its
# devices are up, and refuses a bad one before it starts.
t_apply() {
    local conf=$QN_TMP/unit.conf key=$QN_TMP/unit.key before rc out want msg bad line
    start_units
    qn_new_key "$key"
    write_conf "$conf" "# a unit" "[tunnel]" "bind = on" "radio-addr = ${RADIO[a]}" "max-payload = 1200" \
        "key-file = unit.key" "  encrypt = on" "compress=on" "traffic = on" "" "[debug]" "; levels" "all = 4" "frameproc = 7"
    qn_ctl a apply --check "$conf" || fail "apply --check of a good file"
    sj_is a 's["interface"]["state"], s["keys"]["current"]["installed"]' "('unbound', False)"
    qn_ctl a apply "$conf" || fail "apply of a good file"
    qn_ctl b bind
    qn_ctl b radio-addr "${RADIO[a]}"
    qn_ctl b max-payload 1200
    qn_ctl b key set --file "$key"
    qn_ctl b encrypt on
    qn_ctl b compress on
    qn_ctl b traffic on
    qn_ctl b debug all 4
    qn_ctl b debug frameproc 7
    want=$(settings_of b)
    [ "$(settings_of a)" = "$want" ] || fail "apply gave
$(settings_of a)
the commands
$want"
    # Both hold the same key: the tunnel works.
    for u in a b; do
        qn_in "$u" ip addr add "${IP[$u]}/24" dev quv0
        qn_in "$u" ip link set quv0 up
    done
    ping_ok a b -s 1400

    # Bad files: exit 1, the file and line named, nothing changed.
    before=$(sj a 'json.dumps({k: s[k] for k in s if k not in ("quv0", "ccmp", "lzo", "fragments", "devices", "endpoints")}, sort_keys=True)')
    chmod 644 "$key"
    while IFS='|' read -r line msg bad; do
        printf '%b\n' "$bad" >"$QN_TMP/bad.conf"
        rc=0
        out=$(qn_ctl a apply "$QN_TMP/bad.conf" 2>&1) || rc=$?
        [ "$rc" -eq 1 ] && [ "$out" = "quvctl: apply: $QN_TMP/bad.conf:$line: $msg" ] ||
            fail "apply of '$bad': exit $rc: $out (expected line $line: $msg)"
    done <<CASES
3|encrypt: say on or off, not 'yes'|[tunnel]\nbind = off\nencrypt = yes\ntraffic = off
2|max-payload: '4294967296' is not a number from 64 to 4294967295|[tunnel]\nmax-payload = 4294967296
2|max-payload: '010' is not a number from 64 to 4294967295 (decimal without a leading zero, or hex after 0x)|[tunnel]\nmax-payload = 010
2|radio-addr: '02:00:00:00:aa' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like 02:00:00:00:00:01|[tunnel]\nradio-addr = 02:00:00:00:aa
1|traffic: a setting before the first section ([tunnel] or [debug])|traffic = off
2|unknown section [radio] (there are [tunnel] and [debug])|[tunnel]\n[radio]
2|unknown setting 'key' in [tunnel] (there are bind, radio-addr, max-payload, key-file, encrypt, compress, traffic, accept-clear, hwaddr, mtu, wire)|[tunnel]\nkey = $KEY1
4|traffic is set twice (first on line 2)|[tunnel]\ntraffic = off\n\ntraffic = on
3|'encrypt on' is not a setting: write NAME = VALUE|[tunnel]\ntraffic = off\nencrypt on
2|unknown setting 'radio' in [debug] (there are all, core, mgmt, sec, hmb, epdb, frameproc)|[debug]\nradio = 3
2|core: '-2147483649' is not a number from -2147483648 to 2147483647|[debug]\ncore = -2147483649
2|bind: no value|[tunnel]\nbind =
3|key-file: refused: the key file $QN_TMP/unit.key can be read by other users: chmod 600 it|[tunnel]\ntraffic = off\nkey-file = unit.key
2|key-file: open $QN_TMP/none.key: No such file or directory|[tunnel]\nkey-file = $QN_TMP/none.key
CASES
    chmod 600 "$key"
    printf '[tunnel]\nkey-file = bad.key\n' >"$QN_TMP/bad.conf"
    (umask 077 && printf '%s00\n' "$KEY1" >"$QN_TMP/bad.key")
    out=$(qn_ctl a apply "$QN_TMP/bad.conf" 2>&1) && fail "a key of 34 digits was taken"
    [ "$out" = "quvctl: apply: $QN_TMP/bad.conf:2: key-file: $QN_TMP/bad.key: the key must be exactly 32 hex digits (16 bytes)" ] ||
        fail "a bad key file: $out"
    out=$(qn_ctl a apply "$QN_TMP/none.conf" 2>&1) && fail "a missing file was applied"
    [ "$out" = "quvctl: apply: $QN_TMP/none.conf: No such file or directory" ] || fail "a missing file: $out"
    [ "$(sj a 'json.dumps({k: s[k] for k in s if k not in ("quv0", "ccmp", "lzo", "fragments", "devices", "endpoints")}, sort_keys=True)')" = "$before" ] ||
        fail "a refused file changed the unit"

    # quvd --config: applied before quvd says it runs; a bad file stops
    # quvd before it mounts anything; a missing --config-if-exists file is
    # skipped.
    qn_quvd_stop a || fail "quvd of unit a exited with $?"
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd --config did not start"
    qn_wait 5 grep -q "quvd: running" "$QN_TMP/a/quvd.log" || fail "quvd --config: $(cat "$QN_TMP/a/quvd.log")"
    grep -q "quvd: applied $conf" "$QN_TMP/a/quvd.log" || fail "quvd --config: $(cat "$QN_TMP/a/quvd.log")"
    [ "$(settings_of a)" = "$want" ] || fail "quvd --config gave $(settings_of a)"
    qn_in a ip addr add "${IP[a]}/24" dev quv0
    qn_in a ip link set quv0 up
    ping_ok a b
    qn_quvd_stop a || fail "quvd of unit a exited with $?"
    rc=0
    out=$(nsenter --net="/run/netns/$(qn_ns a)" -- "$QUVD" --dev-dir "$(qn_dev a)" --config "$QN_TMP/bad.conf" 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && [ "$out" = "quvd: configuration: $QN_TMP/bad.conf:2: key-file: $QN_TMP/bad.key: the key must be exactly 32 hex digits (16 bytes)" ] ||
        fail "quvd --config of a bad file: exit $rc: $out"
    qn_mounted "$(qn_dev a)" && fail "quvd with a bad file mounted its device files"
    qn_quvd_start a "${MAC[a]}" --config-if-exists "$QN_TMP/none.conf" || fail "quvd --config-if-exists of a missing file"
    sj_is a 's["interface"]["state"]' unbound
}

# Under systemd's notify protocol quvd says READY=1 once its device files
# are up and its configuration applied, and STOPPING=1 when it stops.
t_notify() {
    local sock=$QN_TMP/notify.sock conf=$QN_TMP/unit.conf
    qn_pair
    write_conf "$conf" "[tunnel]" "bind = on" "max-payload = 700"
    qn_bg "$QN_TMP/notify.out" "$QN_TMP/notify.err" python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("listening", flush=True)
for _ in range(2):
    msg = s.recv(4096).decode()
    state = "-"
    if msg == "READY=1":
        # What quvctl sees at that moment.
        state = open(sys.argv[2] + "/status").read()
    print(msg, "max_payload 700" in state, "interface_state bound" in state, flush=True)' "$sock" "$(qn_dev a)"
    qn_wait 5 grep -q listening "$QN_TMP/notify.out" || fail "the notify listener did not start: $(cat "$QN_TMP/notify.err")"
    export NOTIFY_SOCKET=$sock
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd did not start"
    unset NOTIFY_SOCKET
    qn_wait 5 grep -q READY "$QN_TMP/notify.out" || fail "no READY=1: $(cat "$QN_TMP/notify.out" "$QN_TMP/notify.err")"
    qn_quvd_stop a || fail "quvd exited with $?"
    qn_wait 5 grep -q STOPPING "$QN_TMP/notify.out" || fail "no STOPPING=1: $(cat "$QN_TMP/notify.out")"
    [ "$(cat "$QN_TMP/notify.out")" = "listening
READY=1 True True
STOPPING=1 False False" ] || fail "notifications: $(cat "$QN_TMP/notify.out" "$QN_TMP/notify.err")"
}

# ---------------------------------------------------------------------------
# The capture dissector (src/dissector/quv.lua) on captures of two units.

DISSECTOR=$(cd "$(dirname "$0")/../../src/dissector" && pwd)/quv.lua

# dissect FILE FILTER FIELDS...: the fields of the quv frames that FILTER
# selects, one line per frame, tab-separated, every occurrence of a field
# comma-separated; DISSECT_OPTS=-2 for two passes. The analyser must say
# nothing of Lua.
dissect() {
    local file=$1 filter=$2 f args=()
    shift 2
    for f in "$@"; do args+=(-e "$f"); done
    # shellcheck disable=SC2086
    tshark ${DISSECT_OPTS:-} -X lua_script:"$DISSECTOR" -r "$file" -Y "quv && ($filter)" -T fields -E occurrence=a "${args[@]}" \
        2>"$QN_TMP/tshark.err" || fail "tshark: $(cat "$QN_TMP/tshark.err")"
    ! grep -qi lua "$QN_TMP/tshark.err" || fail "tshark: $(cat "$QN_TMP/tshark.err")"
}

# dissect_is FILE FILTER FIELDS WANT: exactly these lines.
dissect_is() {
    local got
    # shellcheck disable=SC2086
    got=$(dissect "$1" "$2" $3)
    [ "$got" = "$4" ] || fail "frames '$2' ($3):
$got
expected
$4"
}

# A capture of clear, compressed, split and protected frames and of a
# management and an HMB message between two units: the dissector's fields
# hold what was sent, the inner Ethernet and IP headers show for every clear
# frame (expanded when compressed, joined when split), and each half of a
# split frame says which it is and where it was joined.
t_dissector() {
    local pcap=$QN_TMP/eth1.pcap a=${MAC[a]} b=${MAC[b]} n pns want
    units_up
    ping_ok a b -c 1 # the neighbours known before the capture
    # and kept: an address-resolution probe during the test would be one
    # more protected frame than the pings.
    qn_in a ip neigh replace "${IP[b]}" lladdr "${MAC[b]}" dev quv0 nud permanent
    qn_in b ip neigh replace "${IP[a]}" lladdr "${MAC[a]}" dev quv0 nud permanent
    qn_capture_start a "$pcap"
    ping_ok a b -c 1 -s 100 -p 5a
    both compress on
    ping_ok a b -c 1 -s 200 -p 00
    both compress off
    ping_ok a b -c 1 -s 1472
    with_ccmp
    ping_ok a b -c 2 -s 100
    ping_ok a b -c 1 -s 1472
    qn_ctl a mgmt send --type 1 --src "$a" --to ff:ff:ff:ff:ff:ff
    qn_ctl a hmb test 0x0102
    qn_capture_stop
    tshark -X lua_script:"$DISSECTOR" -r "$pcap" -Y quv >"$QN_TMP/quv.txt" 2>&1 || fail "tshark -Y quv: $(cat "$QN_TMP/quv.txt")"
    ! grep -qi lua "$QN_TMP/quv.txt" || fail "tshark -Y quv: $(cat "$QN_TMP/quv.txt")"

    # Clear: 142 bytes of the stack's frame in a 164-byte tunnel frame; the
    # inner frame's addresses and its IP and ICMP headers show.
    dissect_is "$pcap" "frame.len == 164 && eth.src == $a" \
        "quv.kind quv.frag_id quv.frag_part quv.type quv.subtype quv.compressed quv.protected eth.src eth.dst ip.src ip.dst icmp.type icmp.checksum.status" \
        "data	0x0000	0	0xc0	0xe0	0	0	$a,$a	$b,$b	${IP[a]}	${IP[b]}	8	1"
    dissect_is "$pcap" "frame.len == 164 && eth.src == $b" "quv.type eth.src eth.dst ip.src icmp.type" \
        "0xc0	$b,$b	$a,$a	${IP[b]}	0"
    # Compressed: expanded to the 242-byte frame, whose ICMP checksum holds
    # over every byte.
    dissect_is "$pcap" "quv.compressed == 1" "quv.type quv.subtype quv.lzo.len eth.src ip.src ip.len icmp.type icmp.checksum.status" \
        "0xc1	0xe0	242	$a,$a	${IP[a]}	228	8	1
0xc1	0xe0	242	$b,$b	${IP[b]}	228	0	1"
    # Split and clear: two halves of each direction, joined in the second,
    # whose inner frame shows whole. In one pass the first half cannot know
    # where it will be joined; with two it says.
    n=$(dissect "$pcap" "quv.frag_part == 1 && quv.protected == 0 && eth.src == $a" frame.number)
    dissect_is "$pcap" "quv.frag_id != 0 && quv.protected == 0" \
        "quv.frag_id quv.frag_part quv.frag.half quv.frag.partner quv.frag.joined_in quv.frag.joined_len eth.src ip.src icmp.type icmp.checksum.status" \
        "0x0002	0	first				$a			
0x0002	1	second	$((n - 1))	$n	1514	$a,$a	${IP[a]}	8	1
0x0002	0	first				$b			
0x0002	1	second	$((n + 1))	$((n + 2))	1514	$b,$b	${IP[b]}	0	1"
    DISSECT_OPTS=-2 dissect_is "$pcap" "quv.frag_id != 0 && quv.frag_part == 0" "quv.frag.partner quv.frag.joined_in" \
        "$(dissect "$pcap" "quv.frag_part == 1" frame.number | awk '{ print $1 "\t" $1 }')"
    # Protected: packet numbers from 1 under the new key, as unit a's status
    # counts them; key index 0; nothing inside is shown.
    pns=$(dissect "$pcap" "quv.protected == 1 && eth.src == $a && quv.frag_part == 0" quv.ccmp.pn quv.ccmp.keyid quv.frag_id | tr '\n' ' ')
    [ "$pns" = "1	0	0x0000 2	0	0x0000 3	0	0x0003 " ] || fail "unit a's protected frames (PN, key index, fragment ID): $pns"
    sj_is a 's["keys"]["current"]["tx_pn"]' 3
    [ -z "$(dissect "$pcap" "quv.protected == 1" ip.src | tr -d '\n\t')" ] || fail "an inner frame shows through CCMP"
    dissect_is "$pcap" "quv.protected == 1 && quv.frag_id != 0 && eth.src == $a" "quv.subtype quv.frag_part quv.frag.half quv.frag.joined_len" \
        "0xe1	0	first	
0xe1	1	second	1526"
    # Management and HMB.
    dissect_is "$pcap" 'quv.kind == "management"' "quv.type quv.subtype quv.mgmt.type quv.mgmt.src quv.mgmt.to" \
        "0xd1	0x5c	1	$a	ff:ff:ff:ff:ff:ff"
    dissect_is "$pcap" 'quv.kind == "HMB"' "quv.type quv.subtype quv.hmb.len eth.dst" "0xac	0xe5	106	${RADIO[a]}"
    # Every frame of the tunnel is one of them.
    want=$(tshark -r "$pcap" -Y llc 2>/dev/null | wc -l)
    [ "$(dissect "$pcap" frame frame.number | wc -l)" -eq "$want" ] || fail "not every LLC frame is a quv frame"
}

# Hand-made frames, short and malformed, are marked as such (expert info),
# never with a Lua error; the bounds are a unit's.
t_dissector_marks() {
    local pcap=$QN_TMP/marks.pcap got
    python3 - "$pcap" <<'PY' || fail "cannot write the capture"
import ctypes, struct, sys
lzo = ctypes.CDLL("liblzo2.so.2")
def compress(data):
    out = ctypes.create_string_buffer(len(data) + len(data) // 16 + 67)
    n = ctypes.c_ulong(0)
    wrk = ctypes.create_string_buffer(1 << 17)
    assert lzo.lzo1x_1_compress(data, len(data), out, ctypes.byref(n), wrk) == 0
    return out.raw[:n.value]
A = bytes.fromhex("020000009901"); B = bytes.fromhex("020000009902")
def frame(payload, fid=0, part=0, typ=0xC0, sub=0xE0, length=None, pad=0):
    body = b"\xaa\xaa\x03" + struct.pack(">HBBB", fid, part, typ, sub) + payload
    n = len(body) if length is None else length
    return B + A + struct.pack(">H", n) + body + b"\0" * pad
inner = B + A + b"\x88\xb5" + bytes(range(46))   # local experimental type
frames = [
    B + A + struct.pack(">H", 4) + b"\xaa\xaa\x03\x00",            # 1 no room for the header
    frame(inner, length=5),                                        # 2 length field short of the header
    frame(b"\x17garbage!!!", typ=0xC1),                            # 3 no LZO1X stream
    frame(compress(bytes(1700)), typ=0xC1),                        # 4 expands past 1600
    frame(b"\x00\x01\x00\x20\x00", sub=0xE1),                      # 5 protected, 5 bytes
    frame(bytes(10), typ=0xD1, sub=0x5C),                          # 6 management, 10 bytes
    frame(inner, length=len(inner) + 8 + 30),                      # 7 shorter than its length field
    frame(inner[:40], fid=9, part=0),                              # 8 part 0 of 9
    frame(inner[:40], fid=9, part=0),                              # 9 part 0 of 9 again
    frame(inner[:30], fid=10, part=1),                             # 10 a lone half
    frame(inner[:10], pad=30),                                     # 11 padding, inner too short
    frame(b""),                                                    # 12 no payload
    frame(compress(inner * 4), typ=0xC1, pad=0),                   # 13 a good compressed frame
]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i, fr in enumerate(frames):
        f.write(struct.pack("<IIII", 1000 + i, 0, len(fr), len(fr)) + fr)
PY
    got=$(dissect "$pcap" frame frame.number _ws.expert.message quv.lzo.len quv.padding)
    [ "$(cut -f1 <<<"$got" | tr '\n' ' ')" = "1 2 3 4 5 6 7 8 9 10 11 12 13 " ] || fail "not every frame is a quv frame: $got"
    while IFS='|' read -r n want; do
        grep -Eq "^$n	.*$want" <<<"$got" || fail "frame $n is not marked '$want': $(grep "^$n	" <<<"$got")"
    done <<'MARKS'
1|a tunnel header needs 22 bytes, the frame has 18
2|length field 5 does not even cover the tunnel header
3|LZO1X: LZO_E_
4|expands to 1700 bytes, more than the 1600 a unit accepts
5|a protected payload needs 12 bytes, this has 5
6|a management message needs 21 bytes, this has 10
7|30 bytes fewer than the length field says
9|frame 8 carries the same part: a unit drops both
10|Half of a split frame, its other half not seen
11|an inner Ethernet frame needs 14 bytes, this has 10	.*	0{60}$
12|a data frame without payload
MARKS
    grep -q "^13		240	$" <<<"$got" || fail "frame 13 should expand cleanly: $(grep "^13	" <<<"$got")"
    ! grep -q "not decoded" <<<"$got" || fail "the dissector failed on a frame: $got"
}

# ---------------------------------------------------------------------------
# Bounds and faults on the Linux host, with traffic flowing.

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

# Cases by topic, in files of their own beside this one; they use the
# helpers above.
for topic in "$(dirname "$0")"/cases_*.sh; do
    [ -e "$topic" ] || continue
    . "$topic"
done

declare -F "t_$TEST" >/dev/null || fail "no such test"
"t_$TEST"
echo "PASS: e2e_$TEST"
