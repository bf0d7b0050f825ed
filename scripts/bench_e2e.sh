#!/usr/bin/env bash
# End-to-end throughput: iperf3, TCP, one stream, between two network
# namespaces joined by a veth pair, in one run:
#   veth       the veth pair itself (the floor the others run over)
#   vxlan      a kernel vxlan tunnel over the same veth (the peer)
#   openvpn    OpenVPN in TAP mode with AES-128-GCM over UDP on the same
#              veth, in user space as quvd is (the encrypting peer)
#   quv clear / ccmp / lzo / lzo+ccmp   through two quvd over the same veth
# and the ratios: each quv figure against vxlan, quv ccmp against quv clear
# and against OpenVPN, and the CCMP figure against what the in-process CCMP
# benchmark allows (when build/bench has quv_bench; it runs the CCMP
# implementation that quvd runs): the TCP payload of one segment per
# max(transmit, receive) time of a protected 1500-byte frame.
# This machine's speed drifts by half within seconds, so the bound is
# measured next to the CCMP run, two ways: the two benchmarks one after the
# other, right before and right after the run; and both at once in two
# processes during the run, as the two daemons run, which is the bound
# the target is checked against.
#
# usage: scripts/bench_e2e.sh [BUILD_DIR [BENCH_DIR]]   (as root)
#        BENCH_SECONDS=5 per iperf3 run
#        BENCH_ROUNDS=5 rounds of every path, one after another; each ratio
#        is taken within a round (paths measured seconds apart) and the
#        median of the rounds' ratios is reported
#        BENCH_PROFILE=1 also records both daemons with perf during the
#        clear and CCMP runs and prints where their time goes
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
bench_dir=${2:-$here/../build/bench}
QUVD=$build/src/host/quvd
QUVCTL=$build/src/tools/quvctl
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
profile=${BENCH_PROFILE:-0}
. "$here/netns.sh"

[ "$(id -u)" -eq 0 ] || qn_die "bench-e2e makes network namespaces and mounts: run it as root"
for bin in "$QUVD" "$QUVCTL"; do [ -x "$bin" ] || qn_die "$bin is missing: build first (make build)"; done
command -v iperf3 >/dev/null || qn_die "iperf3 is missing (make deps)"
command -v openvpn >/dev/null || qn_die "openvpn is missing (make deps)"
[ "$profile" != 1 ] || command -v perf >/dev/null || qn_die "perf is missing (make deps installs linux-perf)"

declare -A mac=([a]=02:00:00:00:98:01 [b]=02:00:00:00:98:02)
declare -A radio=([a]=02:00:00:00:ab:01 [b]=02:00:00:00:ab:02)
# Inner frames that fit one tunnel frame under the default maximum payload
# of 1492 bytes also when protected (14 + 1466 + 12): no split.
quv_mtu=1466

qn_init "bench-$$"
qn_pair
qn_in a ip addr add 10.98.0.1/24 dev eth1
qn_in b ip addr add 10.98.0.2/24 dev eth1
for u in a b; do
    peer=$([ "$u" = a ] && echo 2 || echo 1)
    self=$([ "$u" = a ] && echo 1 || echo 2)
    qn_in "$u" ip link add vx0 type vxlan id 42 local "10.98.0.$self" remote "10.98.0.$peer" dev eth1 dstport 4789
    qn_in "$u" ip addr add "10.97.0.$self/24" dev vx0
    qn_in "$u" ip link set vx0 up
done

# OpenVPN between the units: point to point, TLS with a throw-away
# self-signed certificate per unit, each checking the other's fingerprint;
# AES-128-GCM on the data channel. TAP has no kernel data-channel offload,
# and it is turned off so that the path is the same whatever the kernel
# offers. Its defaults clamp TCP segments to fit a UDP datagram.
for u in a b; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=quv-bench-$u" \
        -keyout "$QN_TMP/ovpn-$u.key" -out "$QN_TMP/ovpn-$u.crt" 2>/dev/null || qn_die "openssl req failed"
done
ovpn_fp() { openssl x509 -in "$QN_TMP/ovpn-$1.crt" -noout -fingerprint -sha256 | sed 's/.*=//'; }
for u in a b; do
    peer=$([ "$u" = a ] && echo b || echo a)
    self=$([ "$u" = a ] && echo 1 || echo 2)
    other=$([ "$u" = a ] && echo 2 || echo 1)
    role=(--tls-client)
    [ "$u" = a ] || role=(--tls-server --dh none)
    qn_bg "$QN_TMP/openvpn-$u.log" "$QN_TMP/openvpn-$u.err" \
        nsenter --net="/run/netns/$(qn_ns "$u")" -- openvpn --dev ovpn0 --dev-type tap --proto udp --port 1194 \
        --local "10.98.0.$self" --remote "10.98.0.$other" "${role[@]}" --cert "$QN_TMP/ovpn-$u.crt" \
        --key "$QN_TMP/ovpn-$u.key" --peer-fingerprint "$(ovpn_fp "$peer")" --data-ciphers AES-128-GCM \
        --cipher AES-128-GCM --disable-dco --ifconfig "10.96.0.$self" 255.255.255.0 --ping 1 --ping-exit 60 --verb 1
done

qn_bg "$QN_TMP/iperf3-server.log" "$QN_TMP/iperf3-server.err" \
    nsenter --net="/run/netns/$(qn_ns b)" -- iperf3 -s
qn_wait 5 qn_in b sh -c 'ss -ltn | grep -q ":5201 "' || qn_die "iperf3 server did not start"

# gbits ADDRESS: one TCP stream from unit a to ADDRESS, Gbit/s received.
gbits() {
    local json=$QN_TMP/iperf3.json
    qn_in a iperf3 -c "$1" -t "$secs" -O 1 -J >"$json" || {
        cat "$json" >&2
        qn_die "iperf3 to $1 failed"
    }
    python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$json"
}

qn_wait 5 qn_in a ping -c 1 -W 1 -q 10.98.0.2 >/dev/null
qn_wait 5 qn_in a ping -c 1 -W 1 -q 10.97.0.2 >/dev/null
qn_wait 20 qn_in a ping -c 1 -W 1 -q 10.96.0.2 >/dev/null ||
    { cat "$QN_TMP/openvpn-a.log" "$QN_TMP/openvpn-b.log" >&2; qn_die "no ping through OpenVPN"; }

key=$QN_TMP/group.key
qn_new_key "$key"
for u in a b; do
    qn_quvd_start "$u" "${mac[$u]}"
    self=$([ "$u" = a ] && echo 1 || echo 2)
    qn_in "$u" ip link set quv0 mtu "$quv_mtu"
    qn_unit_up "$u" "10.99.0.$self/24" "${radio[$u]}"
    qn_ctl "$u" key set --file "$key"
done
rm -f "$key"

# profile_start TAG / profile_stop: perf on both daemons, one second into
# the run, for half of it.
profiles=()
perf_pids=()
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

# profile_report TAG-UNIT: the share of system calls, of the processor
# lock's futex and of the module's CCMP, then the hottest symbols.
profile_report() {
    local data=$QN_TMP/perf-$1.data
    [ -s "$data" ] || { echo "  (no profile)"; return; }
    perf report -i "$data" --children --sort sym -g none --stdio 2>/dev/null |
        awk '/\[k\] (do_syscall_64|__x64_sys_futex|__x64_sys_poll|__x64_sys_sendto|__x64_sys_recvfrom)$/ ||
             /\[\.\] (hostap_ccmp_encrypt|hostap_ccmp_decrypt)$/ { printf "  %-28s %s incl.\n", $NF, $1 }' || true
    echo "  hottest (self):"
    perf report -i "$data" --no-children --sort dso,sym -g none --stdio 2>/dev/null | grep -E '^ +[0-9]' |
        sed -n 's/^/  /; 1,8p' || true
}

# The in-process CCMP bound, measured by quv_bench next to the CCMP run:
# ccmp_bench FILTER REPS prints the median time per frame (ns).
ccmp_bench() {
    "$bench_dir/bench/quv_bench" --benchmark_filter="$1" --benchmark_min_time=0.25 \
        --benchmark_repetitions="$2" --benchmark_format=json 2>/dev/null | python3 -c '
import json, statistics, sys
t = [r["cpu_time"] for r in json.load(sys.stdin)["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
print("%.0f" % statistics.median(t))'
}
# ccmp_bound_alone: transmit, then receive, appended to $QN_TMP/bound as
# "alone ROUND TX_NS RX_NS".
ccmp_bound_alone() {
    [ -x "$bench_dir/bench/quv_bench" ] || return 0
    echo "alone $round $(ccmp_bench 'BM_tx_ccmp_1500$' 3) $(ccmp_bench 'BM_rx_ccmp_1500$' 3)" >>"$QN_TMP/bound"
}
# ccmp_bound_during_start / _end: both at once in two processes, for as
# long as the iperf3 run lasts, on processors the daemons leave free;
# appended as "during ROUND TX_NS RX_NS".
bound_pids=()
ccmp_bound_during_start() {
    [ -x "$bench_dir/bench/quv_bench" ] || return 0
    local reps=$((secs * 4))
    ccmp_bench 'BM_tx_ccmp_1500$' "$reps" >"$QN_TMP/during-tx" &
    bound_pids=($!)
    ccmp_bench 'BM_rx_ccmp_1500$' "$reps" >"$QN_TMP/during-rx" &
    bound_pids+=($!)
}
ccmp_bound_during_end() {
    [ ${#bound_pids[@]} -gt 0 ] || return 0
    wait "${bound_pids[@]}"
    bound_pids=()
    echo "during $round $(cat "$QN_TMP/during-tx") $(cat "$QN_TMP/during-rx")" >>"$QN_TMP/bound"
}

# quv_mode NAME ENCRYPT COMPRESS
quv_mode() {
    for u in a b; do
        qn_ctl "$u" encrypt "$2"
        qn_ctl "$u" compress "$3"
    done
    qn_wait 5 qn_in a ping -c 1 -W 1 -q 10.99.0.2 >/dev/null || qn_die "no ping through the tunnel ($1)"
    if [ "$profile" = 1 ] && [ "$round" = 1 ] && [ "$3" = off ]; then profile_start "$2"; fi
    local ccmp=0
    [ "$2" != on ] || [ "$3" != off ] || ccmp=1
    [ $ccmp = 0 ] || { ccmp_bound_alone; ccmp_bound_during_start; }
    record "$1" "$(gbits 10.99.0.2)"
    [ $ccmp = 0 ] || { ccmp_bound_during_end; ccmp_bound_alone; }
    if [ ${#perf_pids[@]} -gt 0 ]; then
        wait "${perf_pids[@]}" || true
        perf_pids=()
    fi
}
# record PATH GBITS: one result of this round, in $QN_TMP/results.
record() { printf '%s\t%s\t%s\n' "$round" "$1" "$2" >>"$QN_TMP/results"; }

for round in $(seq 1 "$rounds"); do
    # The units stop taking eth1's frames meanwhile: a bound unit would
    # copy every one of the peers' frames too.
    for u in a b; do qn_ctl "$u" unbind; done
    record veth "$(gbits 10.98.0.2)"
    record vxlan "$(gbits 10.97.0.2)"
    record openvpn "$(gbits 10.96.0.2)"
    for u in a b; do qn_ctl "$u" bind; done
    quv_mode "quv clear" off off
    quv_mode "quv ccmp" on off
    quv_mode "quv lzo" off on
    quv_mode "quv lzo+ccmp" on on
done

for u in a b; do qn_quvd_stop "$u" || qn_log "quvd of unit $u exited with $?"; done

# The table: per path the median Gbit/s over the rounds and each round's
# figure; the ratios taken within each round, and their median. The CCMP
# bound is in the units iperf3 counts: the TCP payload of one full segment
# on quv0 (the MTU less 20 bytes of IP header and 32 of TCP header with
# timestamps) per the slower of transmit and receive of a 1500-byte frame.
printf '\niperf3 TCP, one stream, %s s per run, %s rounds, veth MTU 1500, quv0 MTU %s\n' "$secs" "$rounds" "$quv_mtu"
python3 - "$QN_TMP/results" "$QN_TMP/bound" "$((quv_mtu - 52))" <<'PY'
import os, statistics, sys
res = {}
for line in open(sys.argv[1]):
    r, path, g = line.rstrip("\n").split("\t")
    res.setdefault(path, {})[int(r)] = float(g)
bound = {}
if os.path.exists(sys.argv[2]):
    for line in open(sys.argv[2]):
        kind, r, tx, rx = line.split()
        bound.setdefault(kind, {}).setdefault(int(r), []).append((float(tx), float(rx)))
payload = int(sys.argv[3])
rounds = sorted(res["veth"])
med = statistics.median
print("%-14s %9s %10s %10s   %s" % ("path", "Gbit/s", "/ veth", "/ vxlan", "rounds"))
for p in ["veth", "vxlan", "openvpn", "quv clear", "quv ccmp", "quv lzo", "quv lzo+ccmp"]:
    g = [res[p][r] for r in rounds]
    print("%-14s %9.3f %10.3f %10.3f   %s" % (p, med(g), med([res[p][r] / res["veth"][r] for r in rounds]),
          med([res[p][r] / res["vxlan"][r] for r in rounds]), " ".join("%.3f" % x for x in g)))
def target(num, den, least):
    ratio = [res[num][r] / res[den][r] for r in rounds]
    print("target: %s >= %.2f x %s: %.3f %s (rounds: %s)" % (num, least, den, med(ratio),
          "met" if med(ratio) >= least else "NOT met", " ".join("%.3f" % x for x in ratio)))
print()
target("quv clear", "vxlan", 0.25)
target("quv ccmp", "quv clear", 0.80)
target("quv ccmp", "openvpn", 3.00)
def gbit(ms):
    tx = sum(m[0] for m in ms) / len(ms)
    rx = sum(m[1] for m in ms) / len(ms)
    return payload * 8 / max(tx, rx), tx, rx
if "during" in bound:
    for kind, what in [("alone", "one benchmark at a time, before and after the run"), ("during", "both ends at once, during the run")]:
        b = {r: gbit(bound[kind][r]) for r in rounds if r in bound.get(kind, {})}
        ratio = [res["quv ccmp"][r] / b[r][0] for r in sorted(b)]
        print("in-process CCMP bound, %s: %.3f Gbit/s of TCP payload (%d bytes a segment; transmit %.0f ns, receive %.0f ns "
              "per 1500-byte frame, medians); quv ccmp / bound %.3f (rounds: %s)" % (what, med([x[0] for x in b.values()]),
              payload, med([x[1] for x in b.values()]), med([x[2] for x in b.values()]), med(ratio), " ".join("%.3f" % x for x in ratio)))
    # Once CCMP is faster than the rest of the path, the bound is no ceiling:
    # the clear path of the same round is, whichever is lower.
    ratio = [res["quv ccmp"][r] / min(gbit(bound["during"][r])[0], res["quv clear"][r]) for r in rounds if r in bound["during"]]
    print("target: quv ccmp >= 0.80 x the lower of the bound (during the run) and quv clear: %.3f %s" %
          (med(ratio), "met" if med(ratio) >= 0.8 else "NOT met"))
else:
    print("in-process CCMP bound: quv_bench not built (make bench builds it)")
PY
if [ "$profile" = 1 ]; then
    for p in "${profiles[@]}"; do
        case $p in off-a) t="quv clear, sender a" ;; off-b) t="quv clear, receiver b" ;;
            on-a) t="quv ccmp, sender a" ;; on-b) t="quv ccmp, receiver b" ;; esac
        printf '\nprofile of quvd, %s (perf, share of the samples):\n' "$t"
        profile_report "$p"
    done
fi
