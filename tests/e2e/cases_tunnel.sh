# shellcheck shell=bash
# The tunnel between two units: pings in clear, under CCMP and compressed,
# split frames, traffic off and on, key changes, unbinding, the endpoint
# table, debug output, quv0's link state, a busy device, TCP through it.
# Sourced by e2e.sh after its helpers.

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
