# Network-namespace helpers for the two-unit demo and the end-to-end tests.
#
# Source this file, set QUVD and QUVCTL to the binaries, then:
#   qn_init NAME        temp dir and per-run namespace names; installs the
#                       EXIT/INT/TERM traps that tear everything down
#   qn_pair             namespaces for units a and b, joined by a veth pair
#                       named eth1 on each side
#   qn_quvd_start U MAC a quvd in unit U's namespace, quv0 with address MAC
#   qn_ctl U ARGS...    quvctl on unit U's device files
#   qn_in U CMD...      a command in unit U's network namespace
#   qn_quvd_stop U      SIGTERM to unit U's quvd; returns its exit code
#   qn_capture_start U FILE / qn_capture_stop   tshark on unit U's eth1
#   qn_tunnel_decode FILE                       the tunnel fields of a capture
#
# quvd runs under nsenter --net, not ip netns exec: the latter gives each
# command a private mount namespace, where quvd's FUSE mount would be
# invisible to quvctl.
#
# Everything made here is recorded and removed by qn_cleanup, on every exit
# path: processes (by their own process id), FUSE mounts, namespaces and the
# temp dir.

QN_NAME=""
QN_TMP=""
QN_NETNS=()
QN_PIDS=()
QN_CAPTURE_PID=""
declare -A QN_QUVD_PID=()
QN_ON_EXIT=""   # optional function the caller wants run first at exit

qn_log() { printf '%s\n' "$*" >&2; }

qn_die() {
    qn_log "error: $*"
    exit 1
}

# qn_init NAME: NAME makes the namespace names unique per run (tests may run
# in parallel), so it should carry the caller's process id.
qn_init() {
    QN_NAME=$1
    QN_TMP=$(mktemp -d "${TMPDIR:-/tmp}/quv-$1.XXXXXX")
    chmod 700 "$QN_TMP"
    trap qn_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

qn_exit() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "$QN_ON_EXIT" ]; then "$QN_ON_EXIT" "$rc" || true; fi
    qn_cleanup
    exit "$rc"
}

qn_ns() { printf '%s-%s' "$QN_NAME" "$1"; }
qn_dev() { printf '%s/%s/dev' "$QN_TMP" "$1"; }
qn_in() {
    local u=$1
    shift
    nsenter --net="/run/netns/$(qn_ns "$u")" -- "$@"
}
qn_ctl() {
    local u=$1
    shift
    "$QUVCTL" --dev-dir "$(qn_dev "$u")" "$@"
}

# A background process to be ended at cleanup if it is still running.
qn_track() { QN_PIDS+=("$1"); }

# qn_bg OUT ERR CMD...: runs CMD in the background with its output in OUT
# and ERR; QN_BG_PID is its process id (CMD itself, never a subshell, so
# that signals reach it).
QN_BG_PID=""
qn_bg() {
    local out=$1 err=$2
    shift 2
    "$@" >"$out" 2>"$err" &
    QN_BG_PID=$!
    qn_track "$QN_BG_PID"
}

# qn_wait SECONDS CMD...: polls CMD every 50 ms until it succeeds.
qn_wait() {
    local tries=$(($1 * 20))
    shift
    while ! "$@" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.05
    done
}

qn_alive() { kill -0 "$1" 2>/dev/null; }

# qn_wait_exit PID SECONDS: waits for our own child to end by itself;
# returns its exit code, or 124 while it still runs.
qn_wait_exit() {
    local pid=$1 rc=0
    qn_wait "$2" eval "! qn_alive $pid" || return 124
    wait "$pid" 2>/dev/null || rc=$?
    return "$rc"
}

# qn_wait_open PID PATH: waits until process PID, or a child of it, has
# PATH open, so that a device counts the reader before a test sends to it
# (quvctl runs its command in a child).
qn_has_open() {
    local fd pid
    for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        for fd in /proc/"$pid"/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
        done
    done
    return 1
}
qn_wait_open() { qn_wait 5 qn_has_open "$1" "$2"; }

# qn_stop_pid PID SIGNAL SECONDS: signals our own child and waits for it,
# killing it if it outlives the time; returns its exit code.
qn_stop_pid() {
    local pid=$1 sig=$2 secs=$3 rc=0
    kill "-$sig" "$pid" 2>/dev/null || true
    if ! qn_wait "$secs" eval "! qn_alive $pid"; then
        qn_log "process $pid did not end on SIG$sig within ${secs}s; killing it"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || rc=$?
    return "$rc"
}

# Two namespaces, units a and b, joined by eth1 <-> eth1. IPv6 is off in
# both so that only the traffic a test makes crosses the tunnel.
qn_pair() {
    local u ns
    for u in a b; do
        ns=$(qn_ns "$u")
        ip netns add "$ns" || qn_die "cannot create network namespace $ns"
        QN_NETNS+=("$ns")
        qn_in "$u" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        qn_in "$u" ip link set lo up
    done
    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)" ||
        qn_die "cannot create the veth pair"
    for u in a b; do ip -n "$(qn_ns "$u")" link set eth1 up; done
}

qn_mounted() { mountpoint -q "$1"; }
# Listed as a mount point, live or not: a killed quvd leaves a dead mount
# that mountpoint (and, once its cached attributes are gone, test -d)
# cannot look into.
qn_listed_mount() { grep -qF " $1 " /proc/self/mounts; }

qn_quvd_ready() {
    local u=$1
    qn_mounted "$(qn_dev "$u")" && [ -e "$(qn_dev "$u")/quvepdb" ] &&
        ip -n "$(qn_ns "$u")" link show quv0 >/dev/null 2>&1
}

# qn_quvd_start U MAC [quvd options]: starts quvd in unit U's namespace with
# its own device directory and log, and waits until the device files and
# quv0 are there.
qn_quvd_start() {
    local u=$1 mac=$2
    shift 2
    mkdir -p "$QN_TMP/$u"
    nsenter --net="/run/netns/$(qn_ns "$u")" -- \
        "$QUVD" --dev-dir "$(qn_dev "$u")" --hwaddr "$mac" "$@" >"$QN_TMP/$u/quvd.log" 2>&1 &
    QN_QUVD_PID[$u]=$!
    qn_wait 10 eval "qn_quvd_ready $u || ! qn_alive ${QN_QUVD_PID[$u]}" || true
    if ! qn_quvd_ready "$u" || ! qn_alive "${QN_QUVD_PID[$u]}"; then
        qn_log "quvd of unit $u did not come up; its log:"
        cat "$QN_TMP/$u/quvd.log" >&2
        return 1
    fi
}

# qn_quvd_stop U: returns quvd's exit code.
qn_quvd_stop() {
    local u=$1 pid=${QN_QUVD_PID[$1]:-} rc=0
    [ -n "$pid" ] || return 0
    qn_stop_pid "$pid" TERM 10 || rc=$?
    unset "QN_QUVD_PID[$u]"
    return "$rc"
}

qn_quvd_log() { cat "$QN_TMP/$1/quvd.log"; }

# qn_new_key FILE: a fresh random group key, 32 hex digits, readable by
# root only (the file goes with QN_TMP at exit).
qn_new_key() { (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$1"); }

# qn_unit_up U IPV4/PREFIX RADIO-MAC: binds, sets the radio address, puts an
# address on quv0 and switches traffic on.
qn_unit_up() {
    local u=$1 addr=$2 radio=$3
    qn_ctl "$u" bind
    qn_ctl "$u" radio-addr "$radio"
    qn_in "$u" ip addr add "$addr" dev quv0
    qn_in "$u" ip link set quv0 up
    qn_ctl "$u" traffic on
}

# qn_unit_protect U KEYFILE: the group key from KEYFILE, encryption and
# compression on.
qn_unit_protect() {
    qn_ctl "$1" key set --file "$2"
    qn_ctl "$1" encrypt on
    qn_ctl "$1" compress on
}

# qn_capture_start U FILE: tshark on unit U's eth1, writing FILE (pcap);
# returns once the capture runs ("Capturing on" comes too early).
qn_capture_start() {
    local u=$1 file=$2
    qn_bg /dev/null "$file.log" nsenter --net="/run/netns/$(qn_ns "$u")" -- tshark -q -i eth1 -F pcap -w "$file"
    QN_CAPTURE_PID=$QN_BG_PID
    qn_wait 10 grep -q "Capture started" "$file.log" || {
        cat "$file.log" >&2
        qn_die "tshark did not start"
    }
}

# The capture hands frames over from the kernel in blocks retired every
# 250 ms, and a stopped capture drops the block in progress: wait for it.
qn_capture_stop() {
    [ -n "$QN_CAPTURE_PID" ] || return 0
    sleep 0.6
    qn_stop_pid "$QN_CAPTURE_PID" INT 10 || true
    QN_CAPTURE_PID=""
}

# qn_tunnel_decode FILE: one line per LLC frame of the capture, decoded by
# tshark: source, destination, frame length, the 802.3 length field, DSAP,
# SSAP, control, and the raw tunnel bytes at offsets 17 to 21 (fragment ID,
# fragment part, type, subtype), all hex fields in lower case. The quv
# dissector, where it is installed, is kept out: it would take the frames
# from LLC.
#   02:00:00:00:99:01 02:00:00:00:99:02 122 108 aa aa 03 0000 00 c0 e0
qn_tunnel_decode() {
    local file=$1
    paste -d' ' \
        <(tshark --disable-protocol quv -r "$file" -Y llc -T fields -E separator=' ' -E occurrence=f \
            -e eth.src -e eth.dst -e frame.len -e eth.len -e llc.dsap -e llc.ssap -e llc.control 2>/dev/null) \
        <(tshark --disable-protocol quv -r "$file" -Y llc -T ek -x 2>/dev/null | grep -o '"frame_raw":"[0-9a-f]*"' |
            sed 's/.*:"\(.*\)"/\1/' | cut -c35-44) |
        awk '{
            for (i = 5; i <= 7; i++) { sub(/^0x/, "", $i); $i = substr($i, length($i) - 1) }
            print $1, $2, $3, $4, $5, $6, $7, substr($8, 1, 4), substr($8, 5, 2), substr($8, 7, 2), substr($8, 9, 2)
        }'
}

# Ends what is still running, unmounts, removes the namespaces and the temp
# dir. Safe to call more than once.
qn_cleanup() {
    local pid u dir ns
    set +e
    for pid in "${QN_PIDS[@]}"; do
        qn_alive "$pid" && qn_stop_pid "$pid" TERM 5 >/dev/null 2>&1
    done
    QN_PIDS=()
    for u in "${!QN_QUVD_PID[@]}"; do
        qn_stop_pid "${QN_QUVD_PID[$u]}" TERM 10 >/dev/null 2>&1
    done
    QN_QUVD_PID=()
    if [ -n "$QN_TMP" ]; then
        for dir in "$QN_TMP"/*/dev; do
            if qn_listed_mount "$dir"; then
                fusermount3 -u -z "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null
            fi
        done
    fi
    for ns in "${QN_NETNS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    QN_NETNS=()
    if [ -n "$QN_TMP" ]; then
        rm -rf "$QN_TMP"
        QN_TMP=""
    fi
}
