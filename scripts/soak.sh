#!/usr/bin/env bash
# Soak: two units in network namespaces (as in the demo) under load for a
# set time: iperf3 both ways through the tunnel, a new group key every
# second, compression switched on and off, a raw-socket flood of malformed
# frames and lone fragment halves into unit a, a second one of lone first
# halves from 150 sources as fast as one raw socket sends them (the worst
# the fragment store meets), and a blocked reader on each frame device of
# unit a. Reports throughput per 10 s and each daemon's resident memory
# over time, the frames sent and received on eth1, whether the readers
# ended when told to, and what each daemon left behind at exit.
#
# The soak fails when a direction's throughput in any 10-second window
# falls below half of its first window's, when a daemon's resident memory
# grows after the first minute (above the first minute's peak by more than
# SOAK_RSS_SLACK_KIB, 8 MiB by default, or its floor over the last minute
# above the second minute's by more than a quarter of that), when a daemon
# dies, leaks or exits with an error, or when a reader does not end.
#
# usage: scripts/soak.sh [BUILD_DIR] [SECONDS]      (make soak SOAK_SECONDS=N)
#   SOAK_FLOOD_RATE, SOAK_FLOOD_KINDS   the malformed flood (soak_flood.py)
#   SOAK_HALVES_RATE                    the halves a second (0, the default:
#                                       as fast as the socket sends; off: none)
#   SOAK_HALVES_SOURCES                 their sources (150)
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

# The floods: from unit b's side of the veth into unit a's eth1, past unit
# b's packet socket (--bypass), as from elsewhere on the wire.
qn_bg "$out/flood" "$out/flood.err" nsenter --net="/run/netns/$(qn_ns b)" -- \
    python3 "$here/soak_flood.py" eth1 "$seconds" "${SOAK_FLOOD_RATE:-2000}" ${SOAK_FLOOD_KINDS:-} --bypass
flood=$QN_BG_PID
halves=""
if [ "${SOAK_HALVES_RATE:-0}" != off ]; then
    qn_bg "$out/halves" "$out/halves.err" nsenter --net="/run/netns/$(qn_ns b)" -- \
        python3 "$here/soak_flood.py" eth1 "$seconds" "${SOAK_HALVES_RATE:-0}" --halves-from "${SOAK_HALVES_SOURCES:-150}" --bypass
    halves=$QN_BG_PID
fi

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
[ -z "$halves" ] || qn_wait_exit "$halves" 30 || true
qn_wait_exit "$server" 10 || true

failed=0
echo "== soak: $seconds s, $keys key changes on each unit, $toggles compression switches"

echo "== throughput through the tunnel (Mbit/s, mean per 10 s: a to b, b to a)"
# Each one-second interval of iperf3's report goes to its 10-second window;
# a window of fewer than five intervals (the end of the run) is shown, not
# judged.
awk '/\[(TX|RX)-C\]/ && /sec/ && !/sender|receiver/ {
         split($3, s, "-"); t = int(s[2] + 0.5); if (t < 1) next
         v = $7; if ($8 ~ /^K/) v /= 1000; if ($8 ~ /^G/) v *= 1000
         w = int((t - 1) / 10); d = ($0 ~ /TX-C/) ? 0 : 1; sum[w, d] += v; n[w, d]++; if (w > last) last = w }
     END {
         bad = 0
         for (w = 0; w <= last; w++) {
             line = sprintf("  %4d-%4d s", w * 10, w * 10 + 10)
             for (d = 0; d < 2; d++) {
                 m = n[w, d] ? sum[w, d] / n[w, d] : 0
                 if (w == 0) first[d] = m
                 line = line sprintf("  %8.1f", m)
                 if (n[w, d] >= 5 && m < first[d] / 2) { line = line " <"; bad = 1 } else line = line "  "
             }
             print line
         }
         if (last < 0 || !n[0, 0] || !n[0, 1]) { print "  no throughput reported"; exit 1 }
         if (bad) { print "  a window (<) fell below half of its direction'"'"'s first"; exit 1 }
     }' "$out/iperf" || failed=1
grep -E 'sender|receiver' "$out/iperf" | sed 's/^/  /' || { echo "  iperf3 gave no summary"; failed=1; }

echo "== resident memory (KiB) of each quvd: every 10 s in the first minute, then every minute"
awk 'NR == 1 || ($1 <= 60 && $1 % 10 == 0) || $1 % 60 == 0 || $1 == 1 { printf "  %6s %10s %10s\n", $1, $2, $3 }' "$out/rss"
# Flat after the first minute: no sample above the first minute's peak by
# more than the slack, and (in a run of three minutes or more) the floor of
# the last minute not above the second minute's by more than a quarter of
# it, so that a slow creep shows before it reaches the slack.
awk -v slack="${SOAK_RSS_SLACK_KIB:-8192}" '
     NR > 1 { t = $1; r[t, 0] = $2; r[t, 1] = $3; if (t > last) last = t }
     END {
         bad = 0
         for (u = 0; u < 2; u++) {
             peak1 = 0; later = 0; min2 = -1; minl = -1
             for (t = 1; t <= last; t++) {
                 v = r[t, u]
                 if (t <= 60) { if (v > peak1) peak1 = v; continue }
                 if (v > later) later = v
                 if (t <= 120 && (min2 < 0 || v < min2)) min2 = v
                 if (t > last - 60 && (minl < 0 || v < minl)) minl = v
             }
             name = u ? "b" : "a"
             printf "  unit %s: first-minute peak %d KiB, peak after it %d KiB", name, peak1, later
             if (last >= 180) printf ", floor in the second minute %d KiB, in the last %d KiB", min2, minl
             printf "\n"
             if (later > peak1 + slack) { printf "  unit %s: memory grew after the first minute\n", name; bad = 1 }
             if (last >= 180 && minl > min2 + slack / 4) { printf "  unit %s: memory creeps up\n", name; bad = 1 }
         }
         exit bad
     }' "$out/rss" || failed=1

echo "== frames on eth1 (veth counters)"
for u in a b; do
    qn_in "$u" ip -s -s link show eth1 | awk -v u="$u" '/RX:/ {getline; rx = $2} /TX:/ {getline; tx = $2} END {printf "  unit %s: received %s, sent %s\n", u, rx, tx}'
done
cat "$out/flood" | sed 's/^/  /'
[ -z "$halves" ] || sed 's/^/  halves: /' "$out/halves"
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
    left=$(grep -c "leak at unload" "$QN_TMP/$u/quvd.log" || true)
    echo "  unit $u: quvd exited with $rc, leak reports: $left"
    grep -E "rx [0-9]+, tx [0-9]+; dropped" "$QN_TMP/$u/quvd.log" | sed 's/^/    /'
    if [ "$rc" -ne 0 ] || [ "$left" -ne 0 ]; then
        failed=1
        grep "leak at unload" "$QN_TMP/$u/quvd.log" | head -3 | sed 's/^/    /'
    fi
done
[ ! -s "$out/errors" ] || { echo "== errors"; sed 's/^/  /' "$out/errors"; failed=1; }

if [ "$failed" -ne 0 ]; then
    echo "soak: FAILED" >&2
    exit 1
fi
echo "soak: passed"
