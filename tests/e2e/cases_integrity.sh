# Integrity on a hostile wire: halves that lost their partner, and frames in
# clear sent into a tunnel whose encryption is on. Sourced by e2e.sh.

INJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/inject.py

# inject U ARGS...: hand-built tunnel frames out of unit U's eth1
# (inject.py ARGS after the interface name).
inject() {
    local u=$1
    shift
    qn_in "$u" python3 "$INJECT" eth1 "$@" >/dev/null || fail "inject.py $* failed"
}

# stat_of U NAME: one value of unit U's status file.
stat_of() { awk -v n="$2" '$1 == n { print $2 }' "$(qn_dev "$1")/status"; }

# snmp U PROTO FIELD: a counter of /proc/net/snmp in unit U's namespace.
snmp() {
    qn_in "$1" awk -v p="$2:" -v f="$3" '$1 == p { if (!n++) { for (i = 1; i <= NF; i++) c[$i] = i } else print $c[f] }' \
        /proc/net/snmp
}

# Lone second halves from the peer's own address, then a TCP stream at
# quv0's default MTU (every full frame split) for several wraps of the
# fragment IDs: each orphan goes stale before its ID comes round, so no
# frame is ever joined to one. The receiving stack counts no bad segment,
# and the stream keeps its rate.
orphans_case() {
    local sub=$1 clean after csum hdr dropped stale
    units_up
    [ "$sub" = e0 ] || with_ccmp
    qn_in a ip link show quv0 | grep -q "mtu 1500 " || fail "quv0 of unit a is not at MTU 1500"
    iperf_server
    clean=$(tcp_mbits 2)
    csum=$(snmp b Tcp InCsumErrors)
    hdr=$(snmp b Ip InHdrErrors)
    dropped=$(stat_of b fragments_dropped)
    inject a "${MAC[b]}" "${MAC[a]}" lone-second 64 --sub "$sub"
    after=$(tcp_mbits 8)
    stale=$(stat_of b fragments_stale)
    dropped=$(($(stat_of b fragments_dropped) - dropped))
    echo "Mbit/s: $clean before, $after after 64 orphans; $dropped halves dropped, $stale of them stale" >&2
    [ "$(snmp b Tcp InCsumErrors)" = "$csum" ] ||
        fail "unit b counted $(($(snmp b Tcp InCsumErrors) - csum)) TCP checksum errors after the orphans"
    [ "$(snmp b Ip InHdrErrors)" = "$hdr" ] ||
        fail "unit b counted $(($(snmp b Ip InHdrErrors) - hdr)) IP header errors after the orphans"
    # The first of them may give way to the stream's first half instead
    # (a source keeps at most 64): dropped either way, never joined.
    [ "$dropped" -ge 64 ] && [ "${stale:-0}" -ge 63 ] ||
        fail "unit b dropped $dropped halves, ${stale:-no} of them stale, after 64 orphans"
    [ "$after" -ge $((clean / 2)) ] || fail "the stream fell from $clean to $after Mbit/s after the orphans"
}

t_orphans_clear() { orphans_case e0; }
t_orphans_ccmp() { orphans_case e1; }

# udp_count_start U PORT: counts UDP datagrams to IP[U]:PORT until killed;
# UDP_PID, the count in $QN_TMP/udp.out (one line per datagram).
udp_count_start() {
    qn_bg "$QN_TMP/udp.out" "$QN_TMP/udp.err" nsenter --net="/run/netns/$(qn_ns "$1")" -- python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    print(s.recv(2048).decode(errors="replace"))' "${IP[$1]}" "$2"
    UDP_PID=$QN_BG_PID
    qn_wait 5 qn_in "$1" sh -c "ss -lun | grep -q '${IP[$1]}:$2 '" || fail "the UDP counter did not start"
}

udp_count() { sleep 0.5; grep -c injected "$QN_TMP/udp.out" || true; }

# With encryption on at both units, frames that anyone on the wire sends in
# clear (subtype 0xE0, an unknown subtype, the EAPoL subtype around IPv4)
# do not reach unit b's stack and are counted; a real EAPoL frame marked as
# such still reaches quvsec. With accept-clear the old delivery returns.
t_clear_injection() {
    local refused dropped sub n
    units_up
    with_ccmp
    ping_ok a b
    udp_count_start b 5999
    refused=$(stat_of b ccmp_clear_refused)
    dropped=$(stat_of b quv0_rx_dropped)
    for sub in e0 77 ee; do
        inject a "${MAC[b]}" "${MAC[a]}" udp "$sub" "${IP[a]}" "${IP[b]}" 5999
    done
    n=$(udp_count)
    [ "$n" -eq 0 ] || fail "$n datagrams injected in clear reached unit b's stack: $(cat "$QN_TMP/udp.out")"
    [ "$(stat_of b ccmp_clear_refused)" -eq $((refused + 3)) ] ||
        fail "unit b counted $(($(stat_of b ccmp_clear_refused) - refused)) clear frames refused, 3 sent"
    [ "$(stat_of b quv0_rx_dropped)" -eq $((dropped + 3)) ] ||
        fail "quv0 of unit b counted $(($(stat_of b quv0_rx_dropped) - dropped)) drops, 3 refused"
    ping_ok a b

    recv_start b eapol --count 1
    inject a "${MAC[b]}" "${MAC[a]}" eapol
    qn_wait_exit "$RECV_PID" 5 || fail "the EAPoL frame marked 0xEE did not reach quvsec of unit b"
    grep -q "888e" "$QN_TMP/recv.out" || fail "quvsec of unit b read: $(cat "$QN_TMP/recv.out")"

    qn_ctl b accept-clear on
    [ "$(stat_of b accept_clear)" = on ] || fail "accept_clear is $(stat_of b accept_clear) after accept-clear on"
    for sub in e0 77 ee; do
        inject a "${MAC[b]}" "${MAC[a]}" udp "$sub" "${IP[a]}" "${IP[b]}" 5999
    done
    n=$(udp_count)
    [ "$n" -eq 3 ] || fail "with accept-clear on, $n of 3 datagrams sent in clear reached unit b's stack"
    ping_ok a b
}

# quvd --accept-clear starts with the old delivery, and says so.
t_accept_clear_option() {
    qn_pair
    qn_quvd_start a "${MAC[a]}" || fail "quvd of unit a did not start"
    qn_quvd_start b "${MAC[b]}" --accept-clear || fail "quvd --accept-clear did not start"
    local u
    for u in a b; do qn_unit_up "$u" "${IP[$u]}/24" "${RADIO[$u]}"; done
    grep -q "clear data frames are accepted while encryption is on (--accept-clear)" "$QN_TMP/b/quvd.log" ||
        fail "quvd --accept-clear did not say so: $(cat "$QN_TMP/b/quvd.log")"
    [ "$(stat_of b accept_clear)" = on ] || fail "accept_clear is $(stat_of b accept_clear) under --accept-clear"
    [ "$(stat_of a accept_clear)" = off ] || fail "accept_clear is $(stat_of a accept_clear) by default"
}
