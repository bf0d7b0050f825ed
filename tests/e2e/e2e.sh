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
    rx=$(sed -n 's/.*eth1 (eth1): rx \([0-9]*\),.*/\1/p' "$QN_TMP/b/quvd.log")
    [ -n "$rx" ] && [ "$rx" -ge $((total / 2)) ] || fail "unit b took only ${rx:-no} frames of the $total sent"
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
max-payload: '010' is not a number from 0 to 4294967295 (decimal without a leading zero, or hex after 0x)|max-payload 010
max-payload: '-1' is not a number from 0 to 4294967295|max-payload -1
max-payload: 'abc' is not a number from 0 to 4294967295|max-payload abc
max-payload: '4294967296' is not a number from 0 to 4294967295|max-payload 4294967296
max-payload: '0x' is not a number from 0 to 4294967295|max-payload 0x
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
        for cmd in "traffic on" "mgmt send 0001" "endpoints"; do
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
# stream comes back after each (the sender's retransmission timer backs
# off to about 1.5 s after an outage of half a second), and the daemons
# stop cleanly.
t_wire_faults() {
    local u
    units_up
    stream_start 9
    stream_at 1
    qn_in a ip link set eth1 down
    sleep 0.5
    qn_in a ip link set eth1 up
    stream_at 4
    ip -n "$(qn_ns a)" link del eth1
    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)"
    for u in a b; do ip -n "$(qn_ns "$u")" link set eth1 up; done
    for u in a b; do
        qn_wait 5 grep -q "eth1 is eth1 again" "$QN_TMP/$u/quvd.log" || fail "unit $u did not take the new eth1"
    done
    stream_done 3.5 4 7.5 9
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
    stream_start 9
    for u in b a; do
        stream_at "$at"
        qn_in "$u" ip link set quv0 down
        qn_wait 5 grep -q "genquv_close: MOD_DEC_USE_COUNT" "$QN_TMP/$u/quvd.log" ||
            fail "quv0 down did not close unit $u's driver"
        sleep 0.5
        qn_in "$u" ip link set quv0 up
        qn_wait 5 grep -q "genquv_open: MOD_INC_USE_COUNT" "$QN_TMP/$u/quvd.log" ||
            fail "quv0 up did not open unit $u's driver"
        at=4
    done
    stream_done 3.5 4 7.5 9
    ping_ok a b -s 1472
    for u in a b; do unit_stops_clean "$u"; done
}

# A new group key every 100 ms, on one unit and a moment later on the
# other (each unit first in turn), under a protected TCP transfer: no frame
# is delivered corrupted (the SHA-256 of what arrived matches what was
# sent, and no TCP checksum failed), the transfer goes on throughout (no
# pause of 2 s), and the frames that fail their check while the units hold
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
    for ((i = 0; i < 30; i++)); do
        first=a second=b
        [ $((i % 2)) -eq 0 ] || first=b second=a
        qn_new_key "$QN_TMP/key"
        qn_ctl "$first" key set --file "$QN_TMP/key"
        qn_ctl "$second" key set --file "$QN_TMP/key"
        sleep 0.1
    done
    qn_wait_exit "$source" 30 || fail "the transfer did not complete: $(cat "$QN_TMP/source.err")"
    qn_wait 10 test -s "$QN_TMP/sink.out" || fail "the sink got no end of stream: $(cat "$QN_TMP/sink.err")"
    read -r sent bytes <"$QN_TMP/source.out"
    read -r got _ gap <"$QN_TMP/sink.out"
    [ "$got" = "$sent" ] || fail "SHA-256 $got on the far side, $sent sent ($bytes bytes)"
    [ "$(tcp_csum_errors b)" = 0 ] || fail "unit b counted $(tcp_csum_errors b) TCP checksum errors"
    failed=$(cat "$QN_TMP"/?/quvd.log | grep -c "CCMP: decrypt failed" || true)
    echo "$bytes bytes through 30 key changes, at most $gap s without data; $failed failed checks logged" >&2
    awk -v g="$gap" 'BEGIN { exit !(g < 2) }' || fail "the transfer stalled for $gap s"
    [ "$failed" -gt 0 ] || fail "no failed check logged while the units held different keys"
}

declare -F "t_$TEST" >/dev/null || fail "no such test"
"t_$TEST"
echo "PASS: e2e_$TEST"
