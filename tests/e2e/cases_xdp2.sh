# shellcheck shell=bash
# The wire through AF_XDP under load and in its counts: how quvd's sockets
# share the first queue's buffers, and the bytes it says it sent. Sourced
# by e2e.sh after cases_xdp.sh's helpers.

# xdp2_unit_start U WIRE: unit U over WIRE (packet or xdp), bound, traffic
# on. eth1 has no address, so that the host's stack sends nothing on it and
# every byte eth1 sends is one of quvd's.
xdp2_unit_start() {
    if [ "$2" = xdp ]; then
        xdp_unit_start "$1"
    else
        qn_quvd_start "$1" "${MAC[$1]}" || fail "quvd of unit $1 did not start"
        qn_ctl "$1" bind
    fi
    unit_traffic "$1"
}

# eth1_tx U: "FRAMES BYTES" that unit U's eth1 has sent, as the host
# kernel counts them. A veth counts a frame that its peer's XDP program
# takes without the 14 bytes of its Ethernet header, so with XDP on both
# ends every frame counts 14 bytes more here.
eth1_tx() {
    ip -n "$(qn_ns "$1")" -s -j link show eth1 | python3 -c '
import json, sys
tx = json.load(sys.stdin)[0]["stats64"]["tx"]
print(tx["packets"], tx["bytes"] + (14 * tx["packets"] if sys.argv[1] == "xdp" else 0))' "$2"
}

# The frames and bytes quvd says the wire sent are what eth1 sent, over
# either wire: whole and split frames each way, then a burst of pings.
t_xdp2_tx_bytes() {
    local wire u now frames bytes
    declare -A base
    qn_pair
    for wire in packet xdp; do
        for u in a b; do
            base[$u]=$(eth1_tx "$u" "$wire")
            xdp2_unit_start "$u" "$wire"
        done
        pings_both
        qn_in a ping -n -q -f -c 200 -s 1000 "${IP[b]}" >/dev/null || fail "flood ping over $wire"
        for u in a b; do
            now=$(eth1_tx "$u" "$wire")
            frames=$((${now% *} - ${base[$u]% *}))
            bytes=$((${now#* } - ${base[$u]#* }))
            [ "$bytes" -gt 200000 ] || fail "unit $u's eth1 sent only $bytes bytes over $wire"
            sj_is "$u" 's["wire"]["tx"]["frames"]' "$frames"
            sj_is "$u" 's["wire"]["tx"]["bytes"]' "$bytes"
        done
        for u in a b; do qn_quvd_stop "$u" || fail "quvd of unit $u exited with $?"; done
    done
}
