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

# xsk_rings U: per socket of unit U's quvd that has AF_XDP rings mapped,
# "INODE RINGS" with RINGS the rings it maps, sorted (rx, tx, fill, comp:
# the page offsets XDP_PGOFF_RX_RING, XDP_PGOFF_TX_RING,
# XDP_UMEM_PGOFF_FILL_RING and XDP_UMEM_PGOFF_COMPLETION_RING of
# linux/if_xdp.h), one line each. The packet socket's ring, at offset 0
# too, is told apart by having no fill ring beside it.
xsk_rings() {
    awk '$6 ~ /^socket:\[/ {
            r = $3 == "00000000" ? "rx" : $3 == "80000000" ? "tx" : $3 == "100000000" ? "fill" : $3 == "180000000" ? "comp" : "other"
            rings[$6] = rings[$6] " " r
         }
         END { for (s in rings) print s, rings[s] }' "/proc/${QN_QUVD_PID[$1]}/maps" |
        while read -r s rest; do
            # shellcheck disable=SC2086 # the ring names, one a word
            printf '%s %s\n' "$s" "$(printf '%s\n' $rest | sort | tr '\n' ' ')"
        done | grep -E ' (fill|tx) ' | sed 's/ $//' | sort -k2
}

# A polled copy-mode AF_XDP socket sends what its send ring holds, so the
# socket that the loop polls for received frames must have no send ring:
# the frames leave through a second socket that has only one (sharing the
# first's buffers, fill and completion rings). With the send ring on the
# receiving socket, the loop's every poll ran the writer's sends, and the
# frames waiting in the receive ring went stale under load.
t_xdp2_send_socket() {
    local u rings
    qn_pair
    for u in a b; do xdp2_unit_start "$u" xdp; done
    pings_both
    for u in a b; do
        rings=$(xsk_rings "$u" | awk '{ $1 = ""; print substr($0, 2) }')
        [ "$rings" = "comp fill rx
tx" ] || fail "unit $u's AF_XDP sockets map these rings (one line per socket): $(printf '%s' "$rings" | tr '\n' '|')"
    done
}
