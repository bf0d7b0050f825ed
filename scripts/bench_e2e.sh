#!/usr/bin/env bash
# End-to-end throughput and latency between two network namespaces joined by
# a veth pair, in one run, for each path (scripts/bench_paths.sh sets them
# up): the veth itself, kernel vxlan, OpenVPN in TAP mode and tinc in switch
# mode over UDP (each encrypted and not), and two quvd units in clear, CCMP,
# LZO and LZO+CCMP, each at quv0 MTU 1466 (no inner frame is split) and at
# quv0's default 1500 (every full-size frame leaves as two wire frames).
#
# The quv paths run over each of quvd's wires: the packet socket (af_packet)
# and AF_XDP (xdp, quvd --wire xdp); the units are started again between
# them.
#
# Per path and round: the median of 100 idle pings at 20 ms spacing; then
# iperf3 TCP from unit a to b, one stream and then four (iperf3 -P), with
# pings at 10 ms spacing in the same direction while it runs, whose p50 and
# p99 are taken, and the retransmissions iperf3 counts. The table gives the
# medians over the rounds and quv's ratios to vxlan, OpenVPN and tinc (the
# peer of the same kind: encrypted against encrypted), each ratio taken
# within a round, then the targets. The CCMP run at MTU 1466 is also set
# against what the in-process CCMP benchmark allows (when BENCH_DIR has
# quv_bench; it runs the CCMP implementation that quvd runs), measured next
# to it: one benchmark after the other right
# before and after the run, and both at once during it, as the two daemons
# run, which is the bound the target is checked against.
#
# usage: scripts/bench_e2e.sh [BUILD_DIR [BENCH_DIR]]   (as root)
#        BENCH_QUVD_BUILD=DIR  the build whose quvd and quvctl run (in place
#                              of BUILD_DIR; to compare two builds, run the
#                              script for each, alternately)
#        BENCH_PATHS="veth vxlan quv-clear quv-ccmp"  a subset of the paths
#                              (default all: veth vxlan openvpn-gcm
#                              openvpn-none tinc tinc-none quv-clear quv-ccmp
#                              quv-lzo quv-lzo+ccmp)
#        BENCH_QUV_MTUS="1466 1500"  quv0 MTUs the quv paths run at
#        BENCH_WIRES="packet xdp"  quvd's wires the quv paths run over
#        BENCH_STREAMS="1 4"   parallel TCP streams of each run (1 to 4)
#        BENCH_NAPI_THREADED=1 (the default) eth1's receive runs in a
#                              kernel thread of its own on both sides, for
#                              every path (GRO and UDP GRO forwarding on,
#                              which take every frame through a veth's NAPI
#                              poll, and /sys/class/net/eth1/threaded),
#                              as a card's receive runs in its own
#                              interrupt; 0 leaves the veth as it comes,
#                              where the peer's receive runs inside the
#                              sender's send call, on its processor
#        BENCH_SECONDS=5       per iperf3 run (at least 2)
#        BENCH_ROUNDS=5        rounds of every path, one after another
#        BENCH_PROFILE=1       also records both daemons with perf during
#                              the clear and CCMP runs at MTU 1466 of the
#                              first round (with the first of BENCH_STREAMS)
#                              and prints where their time goes
#                              (BENCH_PROFILE_MTU=1500 at that MTU instead,
#                              BENCH_PROFILE_WIRE=xdp over that wire; the
#                              first of BENCH_WIRES by default;
#                              BENCH_PROFILE_KEEP=DIR keeps the perf
#                              records there, for perf report --sort comm)
# OpenVPN and tinc are installed from Debian when a path needs them and they
# are missing.
#
# Why threaded by default: on a veth as it comes, the peer's receive (its
# stack, its packet socket, or its XDP program and copy into the AF_XDP
# socket) runs inside the sender's send call, so each sender pays for both
# ends, which no card does. Measured (quv0 MTU 1500, one stream, two
# rounds; the veth as it comes in brackets): vxlan 15.5-16.5 Gbit/s
# (15.2-15.5), quv over the packet socket 2.91 (2.2-2.3), over AF_XDP
# 4.05-4.28 (2.5-2.7), whose peer's receive is the dearer one (a copy into
# page-pool pages for the XDP program, then one into the socket). The
# price is a thread wake-up on each side of every idle round trip: vxlan
# 0.14-0.16 ms (0.03), quv 0.29-0.39 (0.17-0.28).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${BENCH_QUVD_BUILD:-${1:-$here/../build/release}}" && pwd)
bench_dir=${2:-$here/../build/bench}
QUVD=$build/src/host/quvd
QUVCTL=$build/src/tools/quvctl
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
profile=${BENCH_PROFILE:-0}
read -ra quv_mtus <<<"${BENCH_QUV_MTUS:-1466 1500}"
read -ra quv_wires <<<"${BENCH_WIRES:-packet xdp}"
read -ra streams_list <<<"${BENCH_STREAMS:-1 4}"
# Inner frames that fit one tunnel frame under the default maximum payload
# of 1492 bytes also when protected (14 + 1466 + 12): no split. The CCMP
# bound is taken at this MTU.
bound_mtu=1466
. "$here/netns.sh"
. "$here/bench_paths.sh"

read -ra paths <<<"${BENCH_PATHS:-${PATH_IDS[*]}}"

# --- checks ----------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || qn_die "bench-e2e makes network namespaces and mounts: run it as root"
[ "$secs" -ge 2 ] 2>/dev/null || qn_die "BENCH_SECONDS must be 2 or more"
[ "$rounds" -ge 1 ] 2>/dev/null || qn_die "BENCH_ROUNDS must be 1 or more"
[ ${#paths[@]} -gt 0 ] || qn_die "BENCH_PATHS names no path"
for w in "${quv_wires[@]}"; do
    case $w in packet | xdp) ;; *) qn_die "unknown wire '$w' in BENCH_WIRES (known: packet xdp)" ;; esac
done
for n in "${streams_list[@]}"; do
    case $n in 1 | 2 | 3 | 4) ;; *) qn_die "BENCH_STREAMS takes 1 to 4, not '$n'" ;; esac
done
want_quv=0 want_peers=0
for p in "${paths[@]}"; do
    [ -n "${PATH_LABEL[$p]:-}" ] || qn_die "unknown path '$p' in BENCH_PATHS (known: ${PATH_IDS[*]})"
    case $p in quv-*) want_quv=1 ;; openvpn-* | tinc*) want_peers=1 ;; esac
done
if [ $want_quv = 1 ]; then
    for bin in "$QUVD" "$QUVCTL"; do [ -x "$bin" ] || qn_die "$bin is missing: build first (make build)"; done
    [ ${#quv_mtus[@]} -gt 0 ] || qn_die "BENCH_QUV_MTUS names no MTU"
fi
command -v iperf3 >/dev/null || qn_die "iperf3 is missing (make deps)"
[ "$profile" != 1 ] || command -v perf >/dev/null || qn_die "perf is missing (make deps installs linux-perf)"
[ $want_peers = 0 ] || peer_install

# --- profile of the daemons --------------------------------------------------
# profile_start TAG / profile_wait: perf on both daemons, one second into
# the run, for half of it.
profiles=()
perf_pids=()
profile_what=
profile_start() {
    local u
    perf_pids=()
    for u in a b; do
        qn_bg /dev/null "$QN_TMP/perf-$1-$u.err" sh -c "sleep 1; exec perf record -g -o '$QN_TMP/perf-$1-$u.data' \
            -p ${QN_QUVD_PID[$u]} -- sleep $(((secs + 1) / 2))"
        perf_pids+=("$QN_BG_PID")
        profiles+=("$1-$u")
    done
}
profile_wait() {
    [ ${#perf_pids[@]} -gt 0 ] || return 0
    wait "${perf_pids[@]}" || true
    perf_pids=()
}

# profile_report TAG-UNIT: the share of system calls, of the processor
# lock's futex and of the module's CCMP, then the hottest symbols.
profile_report() {
    local data=$QN_TMP/perf-$1.data
    [ -s "$data" ] || { echo "  (no profile)"; return; }
    [ -z "${BENCH_PROFILE_KEEP:-}" ] || cp "$data" "$BENCH_PROFILE_KEEP/"
    perf report -i "$data" --children --sort sym -g none --stdio 2>/dev/null |
        awk '/\[k\] (do_syscall_64|__x64_sys_futex|__x64_sys_poll|__x64_sys_sendto|__x64_sys_sendmmsg|__x64_sys_epoll_wait|__x64_sys_recvfrom)$/ ||
             /\[\.\] (hostap_ccmp_encrypt|hostap_ccmp_decrypt)$/ { printf "  %-28s %s incl.\n", $NF, $1 }' || true
    echo "  hottest (self):"
    perf report -i "$data" --no-children --sort dso,sym -g none --stdio 2>/dev/null | grep -E '^ +[0-9]' |
        sed -n 's/^/  /; 1,8p' || true
}

# --- the in-process CCMP bound ----------------------------------------------
# ccmp_bench_bg FILTER REPS OUT: quv_bench in the background (QN_BG_PID),
# its JSON into OUT. ccmp_median OUT: the median time per frame (ns).
ccmp_bench_bg() {
    qn_bg "$3" "$3.err" "$bench_dir/bench/quv_bench" --benchmark_filter="$1" --benchmark_min_time=0.25 \
        --benchmark_repetitions="$2" --benchmark_format=json
}
ccmp_median() {
    python3 -c '
import json, statistics, sys
t = [r["cpu_time"] for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
print("%.0f" % statistics.median(t))' "$1"
}
ccmp_wait() { wait "$1" || { cat "$2.err" >&2; qn_die "quv_bench failed"; }; }
# ccmp_bound_alone: transmit, then receive, appended to $QN_TMP/bound as
# "alone ROUND TX_NS RX_NS".
ccmp_bound_alone() {
    [ -x "$bench_dir/bench/quv_bench" ] || return 0
    local f=$QN_TMP/alone
    ccmp_bench_bg 'BM_tx_ccmp_1500$' 3 "$f-tx.json"
    ccmp_wait "$QN_BG_PID" "$f-tx.json"
    ccmp_bench_bg 'BM_rx_ccmp_1500$' 3 "$f-rx.json"
    ccmp_wait "$QN_BG_PID" "$f-rx.json"
    echo "alone $round $(ccmp_median "$f-tx.json") $(ccmp_median "$f-rx.json")" >>"$QN_TMP/bound"
}
# ccmp_bound_during_start / _end: both at once in two processes, for as
# long as the iperf3 run lasts, on processors the daemons leave free;
# appended as "during ROUND TX_NS RX_NS".
bound_pids=()
ccmp_bound_during_start() {
    [ -x "$bench_dir/bench/quv_bench" ] || return 0
    local reps=$((secs * 4)) dir
    bound_pids=()
    for dir in tx rx; do
        ccmp_bench_bg "BM_${dir}_ccmp_1500\$" "$reps" "$QN_TMP/during-$dir.json"
        bound_pids+=("$QN_BG_PID")
    done
}
ccmp_bound_during_end() {
    [ ${#bound_pids[@]} -gt 0 ] || return 0
    ccmp_wait "${bound_pids[0]}" "$QN_TMP/during-tx.json"
    ccmp_wait "${bound_pids[1]}" "$QN_TMP/during-rx.json"
    bound_pids=()
    echo "during $round $(ccmp_median "$QN_TMP/during-tx.json") $(ccmp_median "$QN_TMP/during-rx.json")" >>"$QN_TMP/bound"
}

# --- one measurement -----------------------------------------------------------
# Files of a run, under $QN_TMP/runs/TAG: .idle and .load are ping's output,
# .json is iperf3's.
#
# idle_ping FAR TAG: 100 pings at 20 ms spacing.
idle_ping() {
    qn_in a ping -i 0.02 -c 100 -W 1 "$1" >"$QN_TMP/runs/$2.idle" || true
}

# stream FAR TAG STREAMS: iperf3 TCP from a to FAR, STREAMS streams at
# once; from 1 s in (once slow start is over; iperf3 omits that second too)
# pings at 10 ms spacing to FAR until a second before the stream ends; the
# stream's MSS is read from the socket meanwhile, into STREAM_MSS.
STREAM_MSS=""
stream() {
    local far=$1 out=$QN_TMP/runs/$2 n=$(((secs - 1) * 100)) iperf_pid ping_pid
    qn_bg "$out.json" "$out.iperf.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        iperf3 -c "$far" -t "$secs" -O 1 -J -P "${3:-1}"
    iperf_pid=$QN_BG_PID
    qn_bg "$out.load" /dev/null nsenter --net="/run/netns/$(qn_ns a)" -- \
        sh -c "sleep 1; exec ping -i 0.01 -c $n -W 1 -w $((secs + 1)) $far"
    ping_pid=$QN_BG_PID
    sleep 2
    STREAM_MSS=$(qn_in a ss -tin dst "$far" 2>/dev/null | grep -o ' mss:[0-9]*' | head -1 | cut -d: -f2 || true)
    wait "$ping_pid" || true
    wait "$iperf_pid" || {
        cat "$out.json" "$out.iperf.err" >&2
        qn_die "iperf3 to $far failed"
    }
}

# measure ID STREAMS [QUV_MTU WIRE]: one round's figures of path ID,
# appended to $QN_TMP/results as ROUND ID LABEL CRYPT MTU MSS TAG WIRE
# STREAMS (tab-separated; WIRE - for paths other than quv's).
measure() {
    local id=$1 nstreams=$2 qmtu=${3:-} wire=${4:--} far tag mtu ccmp=0 prof=
    far=$(path_far "$id")
    tag=$round-$id${qmtu:+-$qmtu}-$wire-P$nstreams
    qn_log "bench-e2e: round $round of $rounds: ${PATH_LABEL[$id]}${qmtu:+ at quv0 MTU $qmtu over $wire}," \
        "$nstreams stream(s)"
    # The other paths run with no XDP program on eth1.
    if [ "$wire" != - ]; then
        quv_wire "$wire"
    elif [ -n "${QN_QUVD_PID[a]:-}" ]; then
        quv_wire packet
    fi
    path_select "$id" "$qmtu"
    path_reachable "$id" || qn_die "no ping through ${PATH_LABEL[$id]}"
    mtu=$(path_mtu "$id")
    idle_ping "$far" "$tag"
    # The CCMP bound is set against the packet socket's single stream.
    if [ "$qmtu" = "$bound_mtu" ] && [ "$nstreams" = 1 ] && [ "$wire" = packet ]; then
        [ "$id" != quv-ccmp ] || ccmp=1
    fi
    # The profile: of the first round's first stream count at MTU 1466 (or
    # BENCH_PROFILE_MTU) over the first wire (or BENCH_PROFILE_WIRE).
    if [ "$profile" = 1 ] && [ "$round" = 1 ] && [ "$nstreams" = "${streams_list[0]}" ] &&
        [ "$qmtu" = "${BENCH_PROFILE_MTU:-$bound_mtu}" ] && [ "$wire" = "${BENCH_PROFILE_WIRE:-${quv_wires[0]}}" ]; then
        case $id in quv-clear) prof=off ;; quv-ccmp) prof=on ;; esac
        profile_what="quv0 MTU $qmtu, wire $wire"
    fi
    [ $ccmp = 0 ] || { ccmp_bound_alone; ccmp_bound_during_start; }
    [ -z "$prof" ] || profile_start "$prof"
    stream "$far" "$tag" "$nstreams"
    [ $ccmp = 0 ] || { ccmp_bound_during_end; ccmp_bound_alone; }
    profile_wait
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$id" "${PATH_LABEL[$id]}" "${PATH_CRYPT[$id]}" \
        "$mtu" "${STREAM_MSS:-?}" "$tag" "$wire" "$nstreams" >>"$QN_TMP/results"
}

# --- the run -----------------------------------------------------------------
qn_init "bench-$$"
mkdir -p "$QN_TMP/runs"
qn_pair
qn_in a ip addr add 10.98.0.1/24 dev eth1
qn_in b ip addr add 10.98.0.2/24 dev eth1
if [ "${BENCH_NAPI_THREADED:-1}" = 1 ]; then
    command -v ethtool >/dev/null || qn_die "ethtool is missing (make deps), or run with BENCH_NAPI_THREADED=0"
    napi_threaded
    PATH_NOTES+=("veth: eth1's receive in a NAPI thread on both sides (GRO, UDP GRO forwarding, threaded); BENCH_NAPI_THREADED=0 leaves it in the sender's send call")
else
    PATH_NOTES+=("veth: as it comes, the peer's receive in the sender's send call (BENCH_NAPI_THREADED=0)")
fi
qn_bg "$QN_TMP/iperf3-server.log" "$QN_TMP/iperf3-server.err" \
    nsenter --net="/run/netns/$(qn_ns b)" -- iperf3 -s
qn_wait 5 qn_in b sh -c 'ss -ltn | grep -q ":5201 "' || qn_die "iperf3 server did not start"

for p in "${paths[@]}"; do path_up "$p"; done
for p in "${paths[@]}"; do path_reachable "$p" 20 || qn_die "no ping through ${PATH_LABEL[$p]}"; done

for round in $(seq 1 "$rounds"); do
    for n in "${streams_list[@]}"; do
        for p in "${paths[@]}"; do path_is_quv "$p" || measure "$p" "$n"; done
    done
    for wire in "${quv_wires[@]}"; do
        for mtu in "${quv_mtus[@]}"; do
            for n in "${streams_list[@]}"; do
                for p in "${paths[@]}"; do ! path_is_quv "$p" || measure "$p" "$n" "$mtu" "$wire"; done
            done
        done
    done
done

for u in a b; do
    [ -z "${QN_QUVD_PID[$u]:-}" ] || qn_quvd_stop "$u" || qn_log "quvd of unit $u exited with $?"
done

[ $want_quv = 0 ] || echo "quvd: $QUVD"
[ $want_peers = 0 ] || echo "$(openvpn --version | head -1 | cut -d' ' -f1-2), tinc $(tincd --version | head -1 | cut -d' ' -f3)"
for n in "${PATH_NOTES[@]}"; do echo "$n"; done
python3 "$here/bench_e2e_table.py" "$QN_TMP/results" "$QN_TMP/runs" "$QN_TMP/bound" "$secs" "$bound_mtu"
if [ "$profile" = 1 ]; then
    for p in "${profiles[@]}"; do
        case $p in off-a) t="quv clear, sender a" ;; off-b) t="quv clear, receiver b" ;;
            on-a) t="quv ccmp, sender a" ;; on-b) t="quv ccmp, receiver b" ;; esac
        printf '\nprofile of quvd, %s, %s (perf, share of the samples):\n' "$t" "$profile_what"
        profile_report "$p"
    done
fi
