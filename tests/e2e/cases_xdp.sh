# shellcheck shell=bash
# The wire through AF_XDP (quvd --wire xdp): quvd's XDP program hands the
# tunnel frames for the unit to its AF_XDP sockets and passes everything
# else to the namespace's stack. Sourced by e2e.sh.

declare -A ETH_IP=([a]=10.98.0.1 [b]=10.98.0.2)

# xdp_start [UNITS]: both units (or the ones named) bound with --wire xdp, eth1 with an address of its own
# on each side; SKIP (exit 0) where the host kernel has no AF_XDP.
xdp_start() {
    local u
    qn_pair
    for u in a b; do qn_in "$u" ip addr add "${ETH_IP[$u]}/24" dev eth1; done
    for u in a b; do xdp_unit_start "$u"; done
}

# xdp_unit_start U: quvd of unit U with --wire xdp, bound; SKIP (exit 0)
# where this host has no AF_XDP at all.
xdp_unit_start() {
    local u=$1
    qn_quvd_start "$u" "${MAC[$u]}" --wire xdp || fail "quvd of unit $u did not start"
    # The interface is opened at the bind.
    qn_ctl "$u" bind
    xdp_skip_refused "$u"
    [ "$(grep -c "eth1 (eth1): AF_XDP in copy mode, native XDP, 1 receive queue" "$QN_TMP/$u/quvd.log")" -eq 1 ] ||
        fail "unit $u does not run eth1 through AF_XDP: $(grep eth1 "$QN_TMP/$u/quvd.log")"
    xdp_attached "$u" || fail "no XDP program on unit $u's eth1"
}

# xdp_skip_refused U: SKIP (exit 0) when unit U's host refused AF_XDP for
# a reason of its own (no XDP, no AF_XDP, no BPF links), not for a program
# already on eth1.
xdp_skip_refused() {
    local line
    line=$(grep -h "no AF_XDP: " "$QN_TMP/$1/quvd.log" || true)
    [ -n "$line" ] && [[ $line != *"XDP program ("* ]] || return 0
    echo "SKIP: e2e_$TEST: this host refuses AF_XDP: $line"
    exit 0
}

# xdp_attached U: an XDP program (quvd's) is on unit U's eth1.
xdp_attached() { ip -n "$(qn_ns "$1")" -d link show eth1 | grep -q "prog/xdp id [0-9]* name quv_xdp_rx"; }

# unit_traffic U: quv0 up with its address and traffic on, once bound.
unit_traffic() {
    qn_ctl "$1" radio-addr "${RADIO[$1]}"
    qn_in "$1" ip addr add "${IP[$1]}/24" dev quv0
    qn_in "$1" ip link set quv0 up
    qn_ctl "$1" traffic on
}

xdp_up() {
    local u
    xdp_start
    for u in a b; do unit_traffic "$u"; done
}

# eth1's own traffic still reaches the stack: ARP and an IP ping on it.
eth1_ok() {
    qn_in a ip neigh flush dev eth1
    qn_in a ping -n -q -c 3 -i 0.1 -W 2 "${ETH_IP[b]}" >"$QN_TMP/ping.out" 2>&1 ||
        fail "ping on eth1 itself: $(tail -n 2 "$QN_TMP/ping.out" | head -n 1)"
    qn_in a ip neigh show dev eth1 | grep -q "${ETH_IP[b]} .*lladdr" || fail "no ARP answer on eth1"
}

# The counts quvd of unit U gave at exit, as "RX TX", when it dropped and
# lost nothing.
xdp_counts() {
    sed -n 's/.*eth1 (eth1): rx \([0-9]*\), tx \([0-9]*\); dropped: 0 too long, 0 waited too long, 0 by the host kernel, 0 left at stop; 0 send errors$/\1 \2/p' \
        "$QN_TMP/$1/quvd.log"
}

# pings_both ARGS...: pings each way, then the split frames (an inner frame
# of 1500 bytes leaves as two wire frames).
pings_both() {
    ping_ok a b
    ping_ok b a
    ping_ok a b -s 1472
    ping_ok b a -s 1472
}

# Clear, both ways, whole and split; what a capture on eth1 sees (neither
# the tunnel frames taken by the XDP program nor the ones sent through the
# AF_XDP socket, but eth1's own traffic); quvd counts what it carried.
t_xdp_ping() {
    local rxtx
    xdp_up
    pings_both
    eth1_ok
    qn_capture_start a "$QN_TMP/eth1.pcap"
    ping_ok a b
    qn_in a ping -n -q -c 2 -i 0.1 -W 2 "${ETH_IP[b]}" >/dev/null || fail "ping on eth1 during the capture"
    qn_capture_stop
    qn_tunnel_decode "$QN_TMP/eth1.pcap" >"$QN_TMP/wire"
    [ "$(wire 1)" -eq 0 ] || fail "a capture on eth1 saw $(wire 1) tunnel frames"
    [ "$(tshark -r "$QN_TMP/eth1.pcap" -Y icmp 2>/dev/null | wc -l)" -ge 4 ] || fail "the capture missed eth1's own ping"
    qn_quvd_stop a || fail "quvd of unit a exited with $?"
    rxtx=$(xdp_counts a)
    # 3 + 3 + 2 x 3 (split) echoes each way at the least, and ARP.
    if [ -z "$rxtx" ] || [ "${rxtx% *}" -lt 15 ] || [ "${rxtx#* }" -lt 15 ]; then
        fail "unit a counted: $(tail -n 3 "$QN_TMP/a/quvd.log")"
    fi
}

t_xdp_ccmp() {
    xdp_up
    with_ccmp
    pings_both
    eth1_ok
}

# A TCP transfer checked by SHA-256 (tcp_case, on units with --wire xdp):
# quv0's MTU is 1500, so every full segment is split.
# shellcheck disable=SC2317 # units_up is called by tcp_case
t_xdp_tcp_clear() {
    units_up() { xdp_up; }
    tcp_case off
    eth1_ok
}
# shellcheck disable=SC2317
t_xdp_tcp_ccmp() {
    units_up() { xdp_up; }
    tcp_case on
    eth1_ok
}

# A quvd killed in xdp mode leaves no program behind (it was attached
# through a link); one attached the older way, as a quvd of before would
# leave it, is removed by the next quvd, which takes the interface back.
t_xdp_kill_restart() {
    local pid rc obj
    xdp_up
    ping_ok a b
    pid=${QN_QUVD_PID[b]}
    kill -KILL "$pid"
    rc=0
    wait "$pid" 2>/dev/null || rc=$?
    unset "QN_QUVD_PID[b]"
    [ "$rc" -eq 137 ] || fail "quvd of unit b ended with $rc on SIGKILL"
    ! xdp_attached b || fail "the killed quvd's XDP program is still on eth1"
    obj=$(dirname "$QUVD")/quv_xdp.o
    if [ -f "$obj" ]; then
        ip -n "$(qn_ns b)" link set dev eth1 xdpdrv obj "$obj" sec xdp || fail "cannot attach $obj by hand"
        xdp_attached b || fail "the program attached by hand is not there"
    fi
    xdp_unit_start b
    [ ! -f "$obj" ] || grep -q "removed the XDP program of an earlier quvd" "$QN_TMP/b/quvd.log" ||
        fail "the left program was not reported: $(grep eth1 "$QN_TMP/b/quvd.log")"
    unit_traffic b
    pings_both
    eth1_ok
}

# An interface that already has another XDP program refuses quvd's: quvd
# says so in one line and carries the tunnel over its packet socket.
t_xdp_refused() {
    local obj=$QN_TMP/pass.o line
    command -v clang >/dev/null || { echo "SKIP: e2e_$TEST: no clang to build an XDP program"; exit 0; }
    printf '%s\n' '__attribute__((section("xdp"), used)) int pass(void *ctx) { return 2; }' \
        'char _license[] __attribute__((section("license"), used)) = "GPL";' >"$QN_TMP/pass.c"
    clang -O2 -target bpf -c "$QN_TMP/pass.c" -o "$obj" || fail "cannot build the XDP program"
    qn_pair
    for u in a b; do qn_in "$u" ip addr add "${ETH_IP[$u]}/24" dev eth1; done
    if ! ip -n "$(qn_ns a)" link set dev eth1 xdp obj "$obj" sec xdp; then
        echo "SKIP: e2e_$TEST: this host takes no XDP program on a veth"
        exit 0
    fi
    qn_quvd_start a "${MAC[a]}" --wire xdp || fail "quvd of unit a did not start"
    qn_ctl a bind
    xdp_unit_start b
    line=$(grep "no AF_XDP" "$QN_TMP/a/quvd.log" || true)
    [ "$(grep -c "no AF_XDP" "$QN_TMP/a/quvd.log")" -eq 1 ] || fail "not one line about the refusal: $line"
    [[ $line =~ ^quvd:\ warning:\ eth1\ \(eth1\):\ no\ AF_XDP:\ another\ XDP\ program\ \(pass,\ id\ [0-9]+\)\ is\ attached\;\ using\ the\ packet\ socket$ ]] ||
        fail "the refusal reads: $line"
    ! grep -q "AF_XDP in copy mode" "$QN_TMP/a/quvd.log" || fail "unit a says it runs AF_XDP"
    ip -n "$(qn_ns a)" -d link show eth1 | grep -q "name pass" || fail "unit a's own program was replaced"
    for u in a b; do unit_traffic "$u"; done
    pings_both
    eth1_ok
}

# eth1 removed and made again: both units take the new one, with their
# program and sockets on it, and the tunnel works as before.
t_xdp_wire_again() {
    local u
    xdp_up
    ping_ok a b
    ip -n "$(qn_ns a)" link del eth1
    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)"
    for u in a b; do
        qn_in "$u" ip addr add "${ETH_IP[$u]}/24" dev eth1
        ip -n "$(qn_ns "$u")" link set eth1 up
    done
    for u in a b; do
        qn_wait 5 grep -q "eth1 is eth1 again" "$QN_TMP/$u/quvd.log" || fail "unit $u did not take the new eth1"
        qn_wait 5 xdp_attached "$u" || fail "no XDP program on unit $u's new eth1"
        ! grep -q "no AF_XDP" "$QN_TMP/$u/quvd.log" || fail "unit $u: $(grep "no AF_XDP" "$QN_TMP/$u/quvd.log")"
    done
    pings_both
    eth1_ok
}


# An interface with two receive queues gets a socket on each; unit a runs
# the packet socket, whose sends spread over the queues by flow.
t_xdp_queues() {
    local u
    for u in a b; do
        ip netns add "$(qn_ns "$u")" || fail "cannot create network namespace $(qn_ns "$u")"
        QN_NETNS+=("$(qn_ns "$u")")
        qn_in "$u" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        qn_in "$u" ip link set lo up
    done
    ip -n "$(qn_ns a)" link add eth1 numtxqueues 2 numrxqueues 2 type veth peer name eth1 \
        numtxqueues 2 numrxqueues 2 netns "$(qn_ns b)" || fail "cannot create a veth pair with two queues"
    for u in a b; do
        qn_in "$u" ip addr add "${ETH_IP[$u]}/24" dev eth1
        ip -n "$(qn_ns "$u")" link set eth1 up
    done
    qn_quvd_start a "${MAC[a]}" || fail "quvd of unit a did not start"
    qn_ctl a bind
    qn_quvd_start b "${MAC[b]}" --wire xdp || fail "quvd of unit b did not start"
    qn_ctl b bind
    xdp_skip_refused b
    grep -q "eth1 (eth1): AF_XDP in copy mode, native XDP, 2 receive queues$" "$QN_TMP/b/quvd.log" ||
        fail "unit b: $(grep eth1 "$QN_TMP/b/quvd.log")"
    for u in a b; do unit_traffic "$u"; done
    pings_both
    eth1_ok
}

# The loop busy-polling (--busy-poll), over either wire: the tunnel works,
# and quvd stops at SIGTERM as before.
t_busy_poll() {
    local u
    qn_pair
    qn_quvd_start a "${MAC[a]}" --busy-poll || fail "quvd of unit a did not start"
    qn_quvd_start b "${MAC[b]}" --busy-poll --wire xdp || fail "quvd of unit b did not start"
    for u in a b; do qn_unit_up "$u" "${IP[$u]}/24" "${RADIO[$u]}"; done
    pings_both
    with_ccmp
    pings_both
    for u in a b; do qn_quvd_stop "$u" || fail "quvd of unit $u exited with $? at SIGTERM"; done
}

# wire in the configuration file: taken as quvd starts, --wire wins over
# it, quvctl apply leaves it to quvd with a note, and a changed one on
# SIGHUP is said to need a restart.
t_xdp_config() {
    local fa=$QN_TMP/a.conf fb=$QN_TMP/b.conf out n
    qn_pair
    for u in a b; do qn_in "$u" ip addr add "${ETH_IP[$u]}/24" dev eth1; done
    write_conf "$fa" "[tunnel]" "bind = on" "wire = xdp"
    write_conf "$fb" "[tunnel]" "bind = on" "wire = xdp"
    qn_quvd_start a "${MAC[a]}" --config "$fa" || fail "quvd of unit a did not start"
    qn_quvd_start b "${MAC[b]}" --config "$fb" --wire packet || fail "quvd of unit b did not start"
    qn_wait 5 grep -q "AF_XDP" "$QN_TMP/a/quvd.log" || fail "unit a did not bind: $(grep eth1 "$QN_TMP/a/quvd.log")"
    xdp_skip_refused a
    qn_wait 5 grep -q "eth1 (eth1): AF_XDP in copy mode, native XDP, 1 receive queue" "$QN_TMP/a/quvd.log" ||
        fail "unit a does not run the file's wire: $(grep eth1 "$QN_TMP/a/quvd.log")"
    xdp_attached a || fail "no XDP program on unit a's eth1"
    grep -qxF "quvd: $fb:3: wire: --wire is used instead" "$QN_TMP/b/quvd.log" ||
        fail "unit b: $(grep wire "$QN_TMP/b/quvd.log")"
    qn_wait 5 grep -q "eth1 is eth1 (" "$QN_TMP/b/quvd.log" || fail "unit b did not bind"
    ! grep -q "AF_XDP" "$QN_TMP/b/quvd.log" || fail "unit b runs AF_XDP against its --wire packet"
    ! xdp_attached b || fail "an XDP program on unit b's eth1"
    for u in a b; do unit_traffic "$u"; done
    pings_both
    out=$(qn_ctl a apply "$fa" 2>&1) || fail "quvctl apply: $out"
    grep -qxF "quvctl: apply: $fa:3: wire: not applied here: quvd chooses how it carries eth1 as it starts (--config)" \
        <<<"$out" || fail "quvctl apply says: $out"
    write_conf "$fa" "[tunnel]" "bind = on" "wire = packet"
    n=$(grep -c "reloaded" "$QN_TMP/a/quvd.log" || true)
    kill -HUP "${QN_QUVD_PID[a]}"
    qn_wait 5 eval "[ \$(grep -c reloaded \"$QN_TMP/a/quvd.log\") -gt $n ]" || fail "unit a did not reload"
    grep -qxF "quvd: warning: $fa:3: wire: how eth1 is carried is chosen only as quvd starts: restart quvd for it" \
        "$QN_TMP/a/quvd.log" || fail "unit a: $(grep -A3 SIGHUP "$QN_TMP/a/quvd.log")"
    xdp_attached a || fail "the reload took unit a's XDP program away"
    pings_both
}

# eth1 down under unit a: what it sends is refused, counted and said once,
# nothing stalls (quvd stops at once), and once eth1 is up again the
# tunnel works.
t_xdp_link_down() {
    local errs
    xdp_up
    ping_ok a b
    qn_in a ip link set eth1 down
    qn_in a ping -n -q -c 20 -i 0.01 -W 1 "${IP[b]}" >/dev/null 2>&1 || true
    qn_in a ip link set eth1 up
    qn_wait 5 qn_in a ping -n -q -c 1 -W 1 "${IP[b]}" >/dev/null || fail "no ping once eth1 is up again"
    pings_both
    grep -q "eth1 (eth1): cannot send: " "$QN_TMP/a/quvd.log" || fail "no line about the refused sends"
    timeout 10 bash -c "kill -TERM ${QN_QUVD_PID[a]}; while kill -0 ${QN_QUVD_PID[a]} 2>/dev/null; do sleep 0.1; done" ||
        fail "quvd of unit a did not stop within 10 s"
    # The counts are the last lines quvd writes as it unloads; a sanitizer
    # build takes a moment for them after the process is gone from view.
    qn_wait 10 grep -q "eth1 (eth1): rx [0-9]*, tx [0-9]*; dropped: .* send errors$" "$QN_TMP/a/quvd.log" ||
        fail "quvd of unit a wrote no counts at stop: $(tail -n 4 "$QN_TMP/a/quvd.log")"
    errs=$(sed -n 's/.*eth1 (eth1): rx [0-9]*, tx [0-9]*; dropped: .*; \([0-9]*\) send errors$/\1/p' "$QN_TMP/a/quvd.log")
    [ "${errs:-0}" -ge 1 ] || fail "no send error counted: $(tail -n 4 "$QN_TMP/a/quvd.log")"
}

# A veth whose peer's MTU is too large for native XDP takes the program in
# generic mode: quvd says so and the tunnel works; eth1's own jumbo frames
# still reach the stack.
t_xdp_generic() {
    local u
    qn_pair
    for u in a b; do
        ip -n "$(qn_ns "$u")" link set eth1 mtu 9000
        qn_in "$u" ip addr add "${ETH_IP[$u]}/24" dev eth1
    done
    for u in a b; do
        qn_quvd_start "$u" "${MAC[$u]}" --wire xdp || fail "quvd of unit $u did not start"
        qn_ctl "$u" bind
        xdp_skip_refused "$u"
        grep -q "eth1 (eth1): AF_XDP in copy mode, generic XDP, 1 receive queue$" "$QN_TMP/$u/quvd.log" ||
            fail "unit $u: $(grep eth1 "$QN_TMP/$u/quvd.log")"
        ip -n "$(qn_ns "$u")" -d link show eth1 | grep -q "prog/xdp\|xdpgeneric" || fail "no XDP program on unit $u"
    done
    for u in a b; do unit_traffic "$u"; done
    pings_both
    eth1_ok
    qn_in a ping -n -q -c 2 -i 0.1 -W 2 -s 8000 "${ETH_IP[b]}" >/dev/null || fail "no jumbo ping on eth1"
}
