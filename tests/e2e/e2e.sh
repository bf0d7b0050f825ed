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

# The far side's count of TCP segments that arrived with a bad checksum.
tcp_csum_errors() {
    qn_in "$1" awk '/^Tcp:/ { if (!n++) for (i = 1; i <= NF; i++) f[$i] = i; else print $f["InCsumErrors"] }' \
        /proc/net/snmp
}

FLOOD=$(cd "$(dirname "$0")/../../scripts" && pwd)/soak_flood.py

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

# iperf_start U PORT: an iperf3 server in unit U's namespace.
iperf_start() {
    qn_bg "$QN_TMP/iperf-$1-$2.log" "$QN_TMP/iperf-$1-$2.err" \
        nsenter --net="/run/netns/$(qn_ns "$1")" -- iperf3 -s -p "$2"
    qn_wait 5 qn_in "$1" sh -c "ss -ltn | grep -q ':$2 '" || fail "iperf3 server on $1 did not start"
}

quv0_mtu() { ip -n "$(qn_ns "$1")" -j link show quv0 | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["mtu"])'; }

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

# write_conf FILE LINES...: a configuration file of these lines.
write_conf() {
    local f=$1
    shift
    printf '%s\n' "$@" >"$f"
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
