#!/usr/bin/env bash
# Soak: two units in network namespaces (as in the demo) under load for a
# set time: iperf3 both ways through the tunnel, a new group key every
# second, compression switched on and off, encryption on but for short
# clear spells, a raw-socket flood of malformed frames and lone fragment
# halves into unit a, a second one of lone first halves from 150 sources as
# fast as one raw socket sends them (the worst the fragment store meets), a
# hostile mix into unit a (soak_hostile.py: orphaned second halves from
# unit b's own tunnel address, and unprotected data frames carrying
# well-formed IPv4 while encryption is on), and a blocked reader on each
# frame device of unit a. Reports, per 10 s window, the throughput each
# way against the processor time each quvd thread got, each daemon's
# resident memory over time, the frames sent and received on eth1, the
# stacks' error counters, whether the readers ended when told to, and what
# each daemon left behind at exit.
#
# A window is judged by the data each direction moved per CPU-second of
# both daemons (their threads' utime and stime). A window in which the
# daemons got under half their median processor time, or whose throughput
# fell by half while that figure held, is loaded (the machine was busy
# elsewhere): reported, not failed. Otherwise a direction whose figure
# falls below SOAK_STARVED (0.5) of its median over the run is starved, a
# failure; right after a loaded window, one that is back to half its
# median rate in the window's last second was recovering (TCP's backed-off
# retransmission timer), not starved.
#
# The soak fails on a starved window, or a direction whose median is below
# SOAK_STARVED of the other's; when either stack counts a damaged packet
# over the run (Ip InHdrErrors, Tcp InCsumErrors, Udp InCsumErrors, IpExt
# InTruncatedPkts in the unit's namespace); when an unprotected frame of
# the hostile mix reached unit a's stack; when a daemon's resident memory
# grows after the first minute (above the first minute's peak by more than
# SOAK_RSS_SLACK_KIB, 8 MiB by default, or its floor over the last minute
# above the second minute's by more than a quarter of that); when a daemon
# dies, leaks or exits with an error, or when a reader does not end.
#
# usage: scripts/soak.sh [BUILD_DIR] [SECONDS]      (make soak SOAK_SECONDS=N)
#   SOAK_FLOOD_RATE, SOAK_FLOOD_KINDS   the malformed flood (soak_flood.py)
#   SOAK_HALVES_RATE                    the halves a second (0, the default:
#                                       as fast as the socket sends; off: none)
#   SOAK_HALVES_SOURCES                 their sources (150)
#   SOAK_ORPHANS                        orphaned second halves a second (200;
#                                       0: none)
#   SOAK_UNPROTECTED                    unprotected data frames a second while
#                                       encryption is on (100; 0: none)
#   SOAK_CLEAR_EVERY, SOAK_CLEAR_SECONDS  encryption goes off on both units
#                                       for SOAK_CLEAR_SECONDS (10) in every
#                                       SOAK_CLEAR_EVERY (60; 0: never),
#                                       from half of it on; the orphans keep
#                                       coming, so that a joined one shows as
#                                       a damaged segment at the stack
#   SOAK_STARVED                        the starved fraction (0.5)
#   SOAK_OUT                            a directory to copy the run's raw
#                                       records to (iperf3's report, the
#                                       processor samples, ...) at exit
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
keep_out() { [ -z "${SOAK_OUT:-}" ] || { mkdir -p "$SOAK_OUT" && cp -r "$out"/. "$SOAK_OUT"/; }; }
QN_ON_EXIT=keep_out

orphans=${SOAK_ORPHANS:-200}
unprotected=${SOAK_UNPROTECTED:-100}
clear_every=${SOAK_CLEAR_EVERY:-60}
clear_secs=${SOAK_CLEAR_SECONDS:-10}
hostile_port=47990

# The stacks' counters of damaged packets, one "Group.Name value" a line.
stack_counters() {
    qn_in "$1" cat /proc/net/snmp /proc/net/netstat |
        awk '{ if (hdr[$1]) { for (i = 2; i <= NF; i++) print substr($1, 1, length($1) - 1) "." name[$1, i], $i; hdr[$1] = 0 }
               else { for (i = 2; i <= NF; i++) name[$1, i] = $i; hdr[$1] = 1 } }' |
        grep -E '^(Ip\.InHdrErrors|Tcp\.InCsumErrors|Udp\.InCsumErrors|IpExt\.InTruncatedPkts) '
}
for u in a b; do
    stack_counters "$u" >"$out/stack.$u.start"
    cat "$(qn_dev "$u")/status" >"$out/status.$u.start"
done

# Processor time: every quvd thread's utime + stime (clock ticks) summed by
# thread name, and the whole machine's busy time, as "SECOND WHO NAME TICKS"
# lines.
cpu_sample() {
    local u
    for u in a b; do
        awk -v t="$1" -v u="$u" '{ n = $0; sub(/^[^(]*\(/, "", n); r = n; sub(/\).*$/, "", n); sub(/^.*\) /, "", r)
                                   split(r, f, " "); ticks[n] += f[12] + f[13] }
                                 END { for (n in ticks) print t, u, n, ticks[n] }' \
            /proc/"${QN_QUVD_PID[$u]}"/task/*/stat 2>/dev/null || true
    done
    awk -v t="$1" '$1 == "cpu" { print t, "host", "busy", $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}
now_us() { local n=${EPOCHREALTIME//[^0-9]/}; echo $((10#$n)); }
# sleep_until MICROSECONDS (of the clock now_us reads).
sleep_until() {
    local d=$(($1 - $(now_us)))
    ((d <= 0)) || sleep "$((d / 1000000)).$(printf '%06d' $((d % 1000000)))"
}

# The listener that counts the hostile mix's frames reaching unit a's stack.
listener=""
if [ "$unprotected" != 0 ]; then
    qn_bg "$out/listen" "$out/listen.err" nsenter --net="/run/netns/$(qn_ns a)" -- \
        python3 "$here/soak_hostile.py" listen quv0 "${ip[a]}" --port "$hostile_port"
    listener=$QN_BG_PID
    qn_wait 5 grep -q "listen: on" "$out/listen.err" || qn_die "the listener did not start: $(cat "$out/listen.err")"
fi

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
t0=$(now_us)
cpu_sample 0 >"$out/cpu"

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
# The hostile mix, from unit b's side too: unit b's own tunnel address
# towards unit a.
hostile=""
if [ "$orphans" != 0 ] || [ "$unprotected" != 0 ]; then
    qn_bg "$out/hostile" "$out/hostile.err" nsenter --net="/run/netns/$(qn_ns b)" -- \
        python3 "$here/soak_hostile.py" send eth1 "$seconds" --dst "${mac[a]}" --src "${mac[b]}" \
        --dst-ip "${ip[a]}" --src-ip "${ip[b]}" --orphans "$orphans" --clear "$unprotected" --port "$hostile_port" --bypass
    hostile=$QN_BG_PID
    qn_wait 5 grep -q "hostile: sending" "$out/hostile.err" || qn_die "the hostile mix did not start: $(cat "$out/hostile.err")"
fi

# encrypt_both on|off
encrypt_both() {
    for u in a b; do qn_ctl "$u" encrypt "$1" >/dev/null || echo "encrypt $1 failed on $u at ${t}s" >>"$out/errors"; done
}
# In clear spells the unprotected frames pause (they are legitimate then):
# they stop before encryption goes off and resume once it is back on both
# units, with time for what is on its way to arrive.
clear_start() {
    [ -z "$hostile" ] || kill -USR1 "$hostile" 2>/dev/null || true
    sleep 0.5
    encrypt_both off
    echo "clear from $t" >>"$out/phases"
}
clear_end() {
    encrypt_both on
    sleep 0.5
    [ -z "$hostile" ] || kill -USR2 "$hostile" 2>/dev/null || true
    echo "clear to $t" >>"$out/phases"
}
: >"$out/phases"
in_clear=0

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
echo "second rss_a_kib rss_b_kib" >"$out/rss"
keys=0
toggles=0
for ((t = 1; t <= seconds; t++)); do
    sleep_until $((t0 + t * 1000000))
    ((t % 10)) || cpu_sample "$t" >>"$out/cpu"
    if ((clear_every > 0)); then
        if ((in_clear && t >= clear_from + clear_secs)); then
            clear_end
            in_clear=0
        elif ((!in_clear && t % clear_every == clear_every / 2 && t + clear_secs <= seconds)); then
            clear_start
            in_clear=1
            clear_from=$t
        fi
    fi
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

((!in_clear)) || clear_end
qn_wait_exit "$client" 30 || true
# helper_done NAME PID [SECONDS]: a helper that did not end well leaves the
# soak weaker than it claims to be: an error.
helper_done() {
    local rc=0
    qn_wait_exit "$2" "${3:-30}" || rc=$?
    [ "$rc" -eq 0 ] || echo "$1 ended with $rc: $(tail -3 "$out/$1.err" | tr '\n' ' ')" >>"$out/errors"
}
helper_done flood "$flood"
[ -z "$halves" ] || helper_done halves "$halves"
[ -z "$hostile" ] || helper_done hostile "$hostile"
qn_wait_exit "$server" 10 || true
# What was on its way reaches the stacks before their counters are read.
sleep 1
if [ -n "$listener" ]; then
    kill -INT "$listener" 2>/dev/null || true
    helper_done listen "$listener" 5
fi
for u in a b; do
    stack_counters "$u" >"$out/stack.$u.end"
    cat "$(qn_dev "$u")/status" >"$out/status.$u.end"
done

failed=0
echo "== soak: $seconds s, $keys key changes on each unit, $toggles compression switches"

echo "== throughput against processor time, per 10 s window"
# Each one-second interval of iperf3's report goes to its 10-second window,
# and each window gets the processor time both daemons' threads used in it
# (the samples at its ends). A window of fewer than five intervals or
# without both samples (the end of the run) is shown, not judged. The
# figure judged is the data a direction moved per CPU-second of both
# daemons: a machine busy elsewhere gives the daemons less time and the
# data falls with it (loaded), a direction that the daemons spend their
# time on without moving its data falls alone (starved).
awk -v frac="${SOAK_STARVED:-0.5}" -v ipf="$out/iperf" -v cpuf="$out/cpu" -v phf="$out/phases" '
     function sort(a, n, i, j, x) {
         for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
     }
     function median(a, n) { sort(a, n); return n ? (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) : 0 }
     function ticks(k, u, name) { return ((k, u, name) in tk) ? tk[k, u, name] : 0 }
     FILENAME == ipf && /\[(TX|RX)-C\]/ && /sec/ && !/sender|receiver/ {
         split($3, s, "-"); t = int(s[2] + 0.5); if (t < 1) next
         v = $7; if ($8 ~ /^K/) v /= 1000; if ($8 ~ /^G/) v *= 1000
         w = int((t - 1) / 10); d = ($0 ~ /TX-C/) ? 0 : 1; mb[w, d] += v; n[w, d]++; if (w > last) last = w
         sec[t, d] = v
         next }
     FILENAME == cpuf {
         tk[$1, $2, $3] = $4; have[$1] = 1
         if ($2 != "host" && !(($2 " " $3) in seen)) { seen[$2 " " $3] = 1; names[++nn] = $2 " " $3 }
         next }
     FILENAME == phf { if ($2 == "from") from = $3; else for (x = from; x < $3; x++) clear[int(x / 10)] = 1; next }
     END {
         if (last < 0 || !n[0, 0] || !n[0, 1]) { print "  no throughput reported"; exit 1 }
         sort(names, nn)
         ne = 0
         for (w = 0; w <= last; w++) {
             k0 = w * 10; k1 = k0 + 10
             hascpu[w] = (k0 in have) && (k1 in have)
             for (d = 0; d < 2; d++) rate[w, d] = n[w, d] ? mb[w, d] / n[w, d] : 0
             if (!hascpu[w]) continue
             for (i = 1; i <= nn; i++) {
                 split(names[i], un, " ")
                 c = (ticks(k1, un[1], un[2]) - ticks(k0, un[1], un[2])) / 100
                 th[w, i] = c; cpu[w, un[1]] += c
             }
             q[w] = cpu[w, "a"] + cpu[w, "b"]
             other[w] = (ticks(k1, "host", "busy") - ticks(k0, "host", "busy")) / 100 - q[w]
             judged[w] = n[w, 0] >= 5 && n[w, 1] >= 5
             if (!judged[w]) continue
             ne++; qs[ne] = q[w]; tot[ne] = rate[w, 0] + rate[w, 1]; rs[0, ne] = rate[w, 0]; rs[1, ne] = rate[w, 1]
             for (d = 0; d < 2; d++) {
                 eff[w, d] = q[w] > 0.05 ? rate[w, d] * 10 / q[w] : -1
                 if (eff[w, d] >= 0) { ns[d]++; e[d, ns[d]] = eff[w, d] }
             }
         }
         for (d = 0; d < 2; d++) {
             delete col; for (i = 1; i <= ns[d]; i++) col[i] = e[d, i]; med[d] = median(col, ns[d])
             delete col; for (i = 1; i <= ne; i++) col[i] = rs[d, i]; medr[d] = median(col, ne)
         }
         medq = median(qs, ne); medt = median(tot, ne)
         dir[0] = "a->b"; dir[1] = "b->a"
         print "  window       Mbit/s        quvd CPU-s   other   Mbit per CPU-s"
         print "     (s)    a->b    b->a      a      b   CPU-s     a->b    b->a  verdict"
         bad = 0
         for (w = 0; w <= last; w++) {
             line = sprintf("  %3d-%-3d %7.1f %7.1f", w * 10, w * 10 + 10, rate[w, 0], rate[w, 1])
             if (hascpu[w]) line = line sprintf(" %6.2f %6.2f %7.2f", cpu[w, "a"], cpu[w, "b"], other[w])
             else line = line sprintf(" %6s %6s %7s", "-", "-", "-")
             if (!judged[w]) { v = "short, not judged"; line = line sprintf(" %8s %7s", "-", "-") }
             else {
                 v = ""; back = 1
                 for (d = 0; d < 2; d++) {
                     line = line (eff[w, d] >= 0 ? sprintf(" %8.1f", eff[w, d]) : sprintf(" %8s", "-"))
                     if (eff[w, d] >= 0 && eff[w, d] < frac * med[d]) {
                         v = v (v ? ", " : "starved ") dir[d]
                         if (sec[w * 10 + 10, d] < medr[d] / 2) back = 0
                     }
                 }
                 # TCP backs its retransmission timer off while the
                 # daemons get no time, so after a loaded window a
                 # direction may take seconds to come back: one that is
                 # back to half its median rate by the window'"'"'s last
                 # second was recovering, not starved.
                 # A window in which the daemons got under half their
                 # median time is loaded whatever moved in it.
                 if (q[w] < medq / 2) { v = "loaded" (v ? " (" v ")" : ""); nl++ }
                 else if (v && prev ~ /^loaded/ && back) { v = "recovering (" v ")"; nr++ }
                 else if (v) { bad = 1; nst++ }
                 else if (rate[w, 0] + rate[w, 1] < medt / 2) { v = "loaded"; nl++ }
                 else { v = "ok"; nok++ }
             }
             prev = v
             if (clear[w]) v = v " (clear)"
             print line "  " v
         }
         printf "  medians: %.1f Mbit per CPU-second a->b, %.1f b->a; %.2f CPU-seconds of both daemons a window\n", med[0], med[1], medq
         printf "  %d windows judged: %d ok, %d loaded, %d recovering after a loaded one, %d starved\n", ne, nok, nl, nr, nst
         for (d = 0; d < 2; d++)
             if (ns[d] && med[d] < frac * med[1 - d]) {
                 printf "  %s moved under %s of what %s moved per CPU-second over the whole run: starved\n", dir[d], frac, dir[1 - d]; bad = 1 }
         if (nst) printf "  a direction moved under %s of its median per CPU-second in %d windows: starved\n", frac, nst

         print "== processor time of each quvd thread (CPU-seconds per window)"
         line = "  window "
         for (i = 1; i <= nn; i++) { split(names[i], un, " "); x = un[2]; sub(/^quvd-/, "", x); if (x == "quvd") x = "main"; line = line sprintf(" %10s", un[1] ":" x) }
         print line
         for (w = 0; w <= last; w++) {
             if (!hascpu[w]) continue
             line = sprintf("  %3d-%-3d", w * 10, w * 10 + 10)
             for (i = 1; i <= nn; i++) line = line sprintf(" %10.2f", th[w, i])
             print line
         }
         exit bad
     }' "$out/iperf" "$out/cpu" "$out/phases" || failed=1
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

echo "== the hostile mix into unit a"
if [ -n "$hostile" ]; then
    sed 's/^/  /' "$out/hostile"
    echo "  $(grep -c "clear from" "$out/phases" || true) clear spells of $clear_secs s, the unprotected frames paused in them"
else
    echo "  none (SOAK_ORPHANS=0, SOAK_UNPROTECTED=0)"
fi
if [ -n "$listener" ]; then
    sed 's/^/  /' "$out/listen"
    reached=$(awk '/injected frames reached/ {print $2}' "$out/listen")
    if [ "${reached:-x}" != 0 ]; then
        echo "  unprotected frames reached unit a's stack with encryption on (or the listener gave no count)"
        failed=1
    fi
fi

echo "== damaged packets at the stacks (start, end)"
for u in a b; do
    # Both files list the same counters in the same order.
    paste -d' ' "$out/stack.$u.start" "$out/stack.$u.end" |
        awk -v u="$u" '{ printf "  unit %s: %-22s %8d %8d%s\n", u, $1, $2, $4, ($4 > $2 ? "  <" : ""); if ($4 > $2) bad = 1 }
                       END { exit bad }' || { echo "  unit $u: its stack counted damaged packets (<)"; failed=1; }
done

echo "== status counters that changed over the run"
for u in a b; do
    paste -d' ' "$out/status.$u.start" "$out/status.$u.end" |
        awk -v u="$u" '$1 == $3 && $2 ~ /^[0-9]+$/ && $4 ~ /^[0-9]+$/ && $4 != $2 && $1 !~ /^key|_packets$|_bytes$|_open$|^endpoints$/ {
                           s = s sprintf(" %s %+.0f", $1, $4 - $2); if (length(s) > 90) { print "  unit " u ":" s; s = "" } }
                       END { if (s != "") print "  unit " u ":" s }'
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
