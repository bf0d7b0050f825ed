#!/usr/bin/env bash
# Soak: two units in network namespaces (as in the demo) under load for a
# set time: iperf3 both ways through the tunnel, a new group key every
# second, compression switched on and off, a raw-socket flood of malformed
# frames and lone fragment halves into unit a, and a blocked reader on each
# frame device of unit a. Reports throughput and each daemon's resident
# memory over time, the frames sent and received on eth1, whether the
# readers ended when told to, and what each daemon left behind at exit.
#
# usage: scripts/soak.sh [BUILD_DIR] [SECONDS]      (make soak SOAK_SECONDS=N)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
seconds=${2:-600}
QUVD=$build/src/host/quvd
QUVCTL=$build/src/tools/quvctl
. "$here/netns.sh"

[ "$(id -u)" -eq 0 ] || qn_die "the soak makes network namespaces and mounts: run it as root"
for bin in "$QUVD" "$QUVCTL"; do [ -x "$bin" ] || qn_die "$bin is missing: build first (make build)"; done
command -v iperf3 >/dev/null || qn_die "iperf3 is missing (make deps)"

declare -A mac=([a]=02:00:00:00:98:01 [b]=02:00:00:00:98:02)
declare -A radio=([a]=02:00:00:00:ab:01 [b]=02:00:00:00:ab:02)
declare -A ip=([a]=10.98.0.1 [b]=10.98.0.2)

qn_init "soak-$$"
qn_pair
for u in a b; do qn_quvd_start "$u" "${mac[$u]}"; done

# Keys live in a file only root can read, inside the run's temp dir.
key=$QN_TMP/group.key
qn_new_key "$key"
for u in a b; do
    qn_unit_up "$u" "${ip[$u]}/24" "${radio[$u]}"
    qn_unit_protect "$u" "$key"
done
qn_wait 10 qn_in a ping -n -c 1 -W 1 "${ip[b]}" >/dev/null || qn_die "no ping through the tunnel before the soak"

out=$QN_TMP/out
mkdir -p "$out"

# Readers that block on unit a's frame devices for the whole run.
declare -A reader=()
for dev in mgmt hmb eapol; do
    qn_bg "$out/$dev.recv" "$out/$dev.recv.err" "$QUVCTL" --dev-dir "$(qn_dev a)" "$dev" recv --hex
    reader[$dev]=$QN_BG_PID
done

# iperf3 both ways at once.
qn_bg "$out/iperf-server" "$out/iperf-server.err" nsenter --net="/run/netns/$(qn_ns b)" -- \
    iperf3 -s -1 -B "${ip[b]}" --forceflush
server=$QN_BG_PID
qn_wait 5 qn_in b sh -c "ss -ltn | grep -q ':5201'" || qn_die "iperf3 server did not start"
qn_bg "$out/iperf" "$out/iperf.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
    iperf3 -c "${ip[b]}" -B "${ip[a]}" -t "$seconds" --bidir -i 1 --forceflush --connect-timeout 5000
client=$QN_BG_PID

# The flood: from unit b's side of the veth into unit a's eth1.
qn_bg "$out/flood" "$out/flood.err" nsenter --net="/run/netns/$(qn_ns b)" -- \
    python3 "$here/soak_flood.py" eth1 "$seconds" "${SOAK_FLOOD_RATE:-2000}" ${SOAK_FLOOD_KINDS:-}
flood=$QN_BG_PID

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
echo "second rss_a_kib rss_b_kib" >"$out/rss"
keys=0
toggles=0
for ((t = 1; t <= seconds; t++)); do
    sleep 1
    qn_new_key "$key"
    for u in a b; do qn_ctl "$u" key set --file "$key" >/dev/null || echo "key set failed on $u at ${t}s" >>"$out/errors"; done
    keys=$((keys + 1))
    if ((t % 5 == 0)); then
        state=$([ $(((t / 5) % 2)) -eq 0 ] && echo on || echo off)
        for u in a b; do qn_ctl "$u" compress "$state" >/dev/null || echo "compress failed on $u at ${t}s" >>"$out/errors"; done
        toggles=$((toggles + 1))
    fi
    echo "$t $(rss "${QN_QUVD_PID[a]}") $(rss "${QN_QUVD_PID[b]}")" >>"$out/rss"
    for u in a b; do qn_alive "${QN_QUVD_PID[$u]}" || qn_die "quvd of unit $u died at ${t}s: $(tail -5 "$QN_TMP/$u/quvd.log")"; done
done
rm -f "$key"

qn_wait_exit "$client" 30 || true
qn_wait_exit "$flood" 30 || true
qn_wait_exit "$server" 10 || true

failed=0
echo "== soak: $seconds s, $keys key changes on each unit, $toggles compression switches"

echo "== throughput through the tunnel (Mbit/s, per 10 s: a to b, b to a)"
awk '/\[TX-C\]/ && /sec/ && !/sender|receiver/ { split($3, s, "-"); t = int(s[2]); v = $7; if ($8 ~ /^K/) v /= 1000; if ($8 ~ /^G/) v *= 1000; tx[int((t - 1) / 10)] += v; n[int((t - 1) / 10)]++ }
     /\[RX-C\]/ && /sec/ && !/sender|receiver/ { split($3, s, "-"); t = int(s[2]); v = $7; if ($8 ~ /^K/) v /= 1000; if ($8 ~ /^G/) v *= 1000; rx[int((t - 1) / 10)] += v }
     END { for (i = 0; i in n; i++) printf "  %4d-%4d s  %8.1f  %8.1f\n", i * 10, i * 10 + 10, tx[i] / n[i], rx[i] / n[i] }' "$out/iperf"
grep -E 'sender|receiver' "$out/iperf" | sed 's/^/  /' || { echo "  iperf3 gave no summary"; failed=1; }

echo "== resident memory (KiB) of each quvd, every 60 s"
awk 'NR == 1 || (NR - 1) % 60 == 1 || NR == 2 { printf "  %6s %10s %10s\n", $1, $2, $3 }' "$out/rss"
# Bounded: the last minute's peak stays within 16 MiB of the first minute's.
awk -v limit=16384 'NR > 1 { if ($1 <= 60) { fa = ($2 > fa ? $2 : fa); fb = ($3 > fb ? $3 : fb) }
                             if ($1 > last - 60) { la = ($2 > la ? $2 : la); lb = ($3 > lb ? $3 : lb) } }
     BEGIN { last = 0 } { if (NR > 1 && $1 > last) last = $1 }
     END { printf "  first-minute peak a %d b %d, last-minute peak a %d b %d KiB\n", fa, fb, la, lb;
           if (la - fa > limit || lb - fb > limit) { print "  memory grew"; exit 1 } }' "$out/rss" || failed=1

echo "== frames on eth1 (veth counters)"
for u in a b; do
    qn_in "$u" ip -s -s link show eth1 | awk -v u="$u" '/RX:/ {getline; rx = $2} /TX:/ {getline; tx = $2} END {printf "  unit %s: received %s, sent %s\n", u, rx, tx}'
done
cat "$out/flood" | sed 's/^/  /'
for u in a b; do
    qn_in "$u" ip -s link show quv0 | awk -v u="$u" '/RX:/ {getline; rx = $2} /TX:/ {getline; tx = $2} END {printf "  unit %s quv0: received %s, sent %s\n", u, rx, tx}'
done

echo "== readers blocked on unit a's devices"
for dev in "${!reader[@]}"; do
    pid=${reader[$dev]}
    if ! qn_alive "$pid"; then
        echo "  $dev recv ended early: $(cat "$out/$dev.recv.err")"
        failed=1
        continue
    fi
    rc=0
    kill -INT "$pid"
    qn_wait_exit "$pid" 5 || rc=$?
    if [ "$rc" -eq 124 ]; then
        echo "  $dev recv is stuck: it did not end within 5 s of SIGINT"
        failed=1
    else
        echo "  $dev recv: $(grep -c . "$out/$dev.recv" || true) lines received, ended on SIGINT with $rc"
    fi
done

echo "== daemons at exit"
for u in a b; do
    rc=0
    qn_quvd_stop "$u" || rc=$?
    left=$(grep -c "left behind at unload" "$QN_TMP/$u/quvd.log" || true)
    echo "  unit $u: quvd exited with $rc, leak reports: $left"
    [ "$rc" -eq 0 ] || { failed=1; grep "left behind" "$QN_TMP/$u/quvd.log" | head -3 | sed 's/^/    /'; }
done
[ ! -s "$out/errors" ] || { echo "== errors"; sed 's/^/  /' "$out/errors"; failed=1; }

if [ "$failed" -ne 0 ]; then
    echo "soak: FAILED" >&2
    exit 1
fi
echo "soak: passed"
