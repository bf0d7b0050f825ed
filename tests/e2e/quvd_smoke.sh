#!/bin/bash
# Smoke test of quvd on the Linux host: two units in two network namespaces
# joined by a veth pair named eth1 on both sides, a quvd in each, a small
# client doing the control-device calls, and a ping through the tunnel.
#
# Checks: ping both ways; a third open of a device gets EBUSY and a close
# followed at once by an open never does, tens of thousands of times on every
# device at once; a blocked read ends with EINTR when its caller is
# signalled; two threads on one descriptor: a write and a second read are not
# held up by a blocked read, and a signal ends each read; chmod and chown are
# refused; what FUSE does differently from the unit's devices (see the
# README) is what the README says; poll wakes when a frame arrives; quvd
# refuses to start, with one clear line, without root, TUN/TAP, FUSE or a
# free, empty device directory, and on bad options; a start-up failure is
# the last line and leaves no directory behind; a dead mount left by a killed
# quvd is taken over; a reader blocked at the stop is released; SIGTERM
# unloads with exit code 0 and no leak, leaving no mount and no TAP device.
#
# Usage (as root): tests/e2e/quvd_smoke.sh path/to/quvd
# Everything it creates is removed on exit, also on failure or Ctrl-C.
set -euo pipefail

QUVD=$(readlink -f "${1:-${QUVD:-}}")
[ -x "$QUVD" ] || { echo "usage: $0 path/to/quvd" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: skipped: needs root (network namespaces, TAP, FUSE)"; exit 0; }

TAG=qs$$
NS_A=${TAG}a
NS_B=${TAG}b
NS_C=${TAG}c
WORK=$(mktemp -d /tmp/quvd_smoke.XXXXXX)
DIR_A=$WORK/devA
DIR_B=$WORK/devB
PIDS=()
FAILED=0

cleanup() {
    set +e
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null
    done
    for d in "$DIR_A" "$DIR_B"; do
        grep -q " $d " /proc/self/mountinfo 2>/dev/null && umount -l "$d"
    done
    ip netns del "$NS_A" 2>/dev/null
    ip netns del "$NS_B" 2>/dev/null
    ip netns del "$NS_C" 2>/dev/null
    if [ "$FAILED" != 0 ]; then
        for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL: $*" >&2; FAILED=1; exit 1; }
pass() { echo "ok: $*"; }
in_ns() { local ns=$1; shift; nsenter --net=/run/netns/"$ns" -- "$@"; }

# The throwaway client: the ioctl numbers and records of the control devices.
cat > "$WORK/client.py" <<'EOF'
import ctypes, errno, mmap, multiprocessing, os, select, signal, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
libc.read.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
libc.write.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
SET_IF, TRAFFIC_ON, SET_SEQADDR = 0x7388, 0x7384, 0x40067383
DEVICES = ("quvmgmt", "quvsec", "quvhmb", "quvepdb")
# FUSE's largest request, which quvd takes: 256 pages of the writer's
# memory, 1 MiB from a page boundary.
PAGE = mmap.PAGESIZE
LARGEST_WRITE = 256 * PAGE

def ioctl(fd, cmd, arg=None):
    if isinstance(arg, bytes):
        buf = ctypes.create_string_buffer(arg, len(arg))
        rc = libc.ioctl(fd, ctypes.c_ulong(cmd), buf)
    else:
        rc = libc.ioctl(fd, ctypes.c_ulong(cmd), ctypes.c_ulong(arg or 0))
    if rc < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return rc

def dev(d, name): return os.path.join(d, name)

def setup(d):
    fd = os.open(dev(d, "quvmgmt"), os.O_RDWR)
    assert ioctl(fd, SET_IF) == 0
    assert ioctl(fd, TRAFFIC_ON) == 0
    try:
        ioctl(fd, 0x7386)
        raise SystemExit("command 0x7386 accepted")
    except OSError as e:
        assert e.errno == errno.EINVAL, e
    os.close(fd)

def ebusy(d):
    p = dev(d, "quvmgmt")
    a, b = os.open(p, os.O_RDWR), os.open(p, os.O_RDWR)
    try:
        os.close(os.open(p, os.O_RDWR))
        raise SystemExit("third open succeeded")
    except OSError as e:
        assert e.errno == errno.EBUSY, e
    # Release reaches the daemon after close() returns: a reopen at once
    # must still succeed.
    for _ in range(200):
        os.close(b)
        b = os.open(p, os.O_RDWR)
    os.close(a); os.close(b)

class Alarm(Exception): pass

def eintr(d):
    def on_alarm(sig, frm): raise Alarm()
    signal.signal(signal.SIGALRM, on_alarm)
    fd = os.open(dev(d, "quvmgmt"), os.O_RDWR)
    t0 = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        os.read(fd, 204)
        raise SystemExit("read returned without a message")
    except Alarm:
        pass
    took = time.monotonic() - t0
    assert took < 2.0, took
    os.close(fd)
    print("blocked read ended by a signal after %.0f ms" % (took * 1000))

def poll_wakes(d_rx, d_tx):
    rx = os.open(dev(d_rx, "quvhmb"), os.O_RDWR)
    tx = os.open(dev(d_tx, "quvhmb"), os.O_RDWR)
    p = select.poll(); p.register(rx, select.POLLIN)
    assert p.poll(0) == [], "readable before anything was sent"
    def send():
        time.sleep(0.3)
        os.write(tx, b"smoke-hmb-frame")
    threading.Thread(target=send).start()
    t0 = time.monotonic()
    ev = p.poll(5000)
    took = time.monotonic() - t0
    assert ev and ev[0][1] & select.POLLIN, ev
    data = os.read(rx, 2048)
    assert data.startswith(b"smoke-hmb-frame"), data
    os.close(rx); os.close(tx)
    print("poll woke %.0f ms after it began (frame sent at 300 ms)" % (took * 1000))

def mgmt(d_rx, d_tx):
    rx = os.open(dev(d_rx, "quvmgmt"), os.O_RDWR)
    tx = os.open(dev(d_tx, "quvmgmt"), os.O_RDWR)
    rec = bytearray(204)
    rec[0:2] = b"\x00\x01"; rec[15:21] = b"\xff" * 6; rec[21:26] = b"smoke"
    assert os.write(tx, bytes(rec)) == 204
    p = select.poll(); p.register(rx, select.POLLIN)
    assert p.poll(5000), "no management message"
    got = os.read(rx, 204)
    assert len(got) == 204 and got[21:26] == b"smoke", got[:32]
    os.close(rx); os.close(tx)

def raw_read(fd, n, out, key):
    buf = ctypes.create_string_buffer(n)
    r = libc.read(fd, buf, n)
    out[key] = (r, ctypes.get_errno())

def stream(d):
    # Two threads on one descriptor, as the unit's devices allow: a blocked
    # read holds up neither a write nor a second read on it, and a signal
    # ends each read (EINTR).
    signal.signal(signal.SIGUSR1, lambda s, f: None)
    fd = os.open(dev(d, "quvhmb"), os.O_RDWR)
    got = {}
    a = threading.Thread(target=raw_read, args=(fd, 2048, got, "a"), daemon=True)
    a.start()
    time.sleep(0.3)
    assert not got, got
    w = threading.Thread(target=lambda: got.update(w=libc.write(fd, b"stream-write", 12)), daemon=True)
    t0 = time.monotonic()
    w.start(); w.join(3)
    assert got.get("w") == 12, "write behind a blocked read on the same descriptor: %r" % got
    took_w = time.monotonic() - t0
    b = threading.Thread(target=raw_read, args=(fd, 2048, got, "b"), daemon=True)
    b.start()
    time.sleep(0.3)
    assert "b" not in got, got
    signal.pthread_kill(b.ident, signal.SIGUSR1)
    b.join(3)
    assert got.get("b") == (-1, errno.EINTR), "second read after a signal: %r" % got
    assert "a" not in got, "the first read ended: %r" % got
    signal.pthread_kill(a.ident, signal.SIGUSR1)
    a.join(3)
    assert got.get("a") == (-1, errno.EINTR), "first read after a signal: %r" % got
    os.close(fd)
    print("write beside a blocked read took %.1f ms; both reads ended by their signals" % (took_w * 1000))

def reopen_one(p, n):
    # Both slots in use: one file stays open, the other is closed and opened
    # again at once.
    keep, other = os.open(p, os.O_RDWR), os.open(p, os.O_RDWR)
    busy = 0
    for _ in range(n):
        os.close(other)
        while True:
            try:
                other = os.open(p, os.O_RDWR)
                break
            except OSError as e:
                if e.errno != errno.EBUSY:
                    raise
                busy += 1
    os.close(keep); os.close(other)
    return busy

def reopen(d, n):
    n = int(n)
    with multiprocessing.Pool(len(DEVICES)) as pool:
        busy = pool.starmap(reopen_one, [(dev(d, x), n) for x in DEVICES])
    assert busy == [0] * len(DEVICES), "EBUSY on reopen: %r" % dict(zip(DEVICES, busy))
    print("%d closes and reopens on each of the four devices at once, no EBUSY" % n)

def attrs(d):
    for name in DEVICES:
        p = dev(d, name)
        before = os.stat(p)
        for what, change in (("chmod", lambda: os.chmod(p, 0o666)), ("chown", lambda: os.chown(p, 65534, -1)),
                             ("chgrp", lambda: os.chown(p, -1, 65534))):
            try:
                change()
                raise SystemExit("%s %s succeeded" % (what, name))
            except OSError as e:
                assert e.errno == errno.EPERM, (what, name, e)
        after = os.stat(p)
        assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid, before.st_gid), name
    # A shell's ">" still opens a device file, as it does a device node.
    os.close(os.open(dev(d, "quvmgmt"), os.O_WRONLY | os.O_TRUNC))

def record(marker):
    rec = bytearray(204)
    rec[0:2] = b"\x00\x01"; rec[15:21] = b"\xff" * 6; rec[21:21 + len(marker)] = marker
    return bytes(rec)

def messages(fd, wait=1.0):
    p = select.poll(); p.register(fd, select.POLLIN)
    out = []
    while p.poll(int(wait * 1000)):
        out.append(os.read(fd, 204)[21:27])
        wait = 0.3
    return out

def fuse_limits(d_tx, d_rx):
    # The differences that FUSE makes and quvd cannot mend, as the README
    # lists them; everything else is the unit's ABI.
    rx = os.open(dev(d_rx, "quvmgmt"), os.O_RDWR)
    tx = os.open(dev(d_tx, "quvmgmt"), os.O_RDWR)
    # A zero-byte write never reaches the driver: nothing is sent.
    assert os.write(tx, b"") == 0
    assert messages(rx) == [], "a zero-byte write sent a message"
    # A write that spans at most 256 pages reaches the driver whole (one
    # message): 1 MiB from a page boundary, 1 MiB less 4095 bytes from
    # anywhere. A longer one reaches it in parts, a message for each.
    buf = mmap.mmap(-1, LARGEST_WRITE + 2 * PAGE)
    def write_at(off, length, *records):
        for at, marker in records:
            buf[off + at:off + at + 204] = record(marker)
        assert os.write(tx, memoryview(buf)[off:off + length]) == length
        buf[:] = bytes(len(buf))
    write_at(0, LARGEST_WRITE, (0, b"whole1"))
    assert messages(rx) == [b"whole1"], "a %d-byte write from a page boundary" % LARGEST_WRITE
    write_at(1, LARGEST_WRITE - PAGE + 1, (0, b"whole2"))
    assert messages(rx) == [b"whole2"], "a %d-byte write from off a page boundary" % (LARGEST_WRITE - PAGE + 1)
    write_at(0, LARGEST_WRITE + 204, (0, b"part01"), (LARGEST_WRITE, b"part02"))
    assert messages(rx) == [b"part01", b"part02"], "a %d-byte write" % (LARGEST_WRITE + 204)
    # An ioctl argument at a bad address: EFAULT from the host kernel.
    rc = libc.ioctl(tx, ctypes.c_ulong(SET_SEQADDR), ctypes.c_ulong(8))
    assert rc == -1 and ctypes.get_errno() == errno.EFAULT, (rc, ctypes.get_errno())
    # A read ended by a signal is not restarted under SA_RESTART.
    signal.signal(signal.SIGALRM, lambda s, f: None)
    signal.siginterrupt(signal.SIGALRM, False)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    buf = ctypes.create_string_buffer(204)
    assert libc.read(rx, buf, 204) == -1 and ctypes.get_errno() == errno.EINTR
    # The files are streams: no position to seek or to read at.
    for what, call in (("lseek", lambda: os.lseek(tx, 0, os.SEEK_SET)), ("pread", lambda: os.pread(rx, 204, 0))):
        try:
            call()
            raise SystemExit(what + " succeeded")
        except OSError as e:
            assert e.errno == errno.ESPIPE, (what, e)
    os.close(rx); os.close(tx)

{"setup": setup, "ebusy": ebusy, "eintr": eintr, "poll": poll_wakes, "mgmt": mgmt, "stream": stream,
 "reopen": reopen, "attrs": attrs, "fuse_limits": fuse_limits}[sys.argv[1]](*sys.argv[2:])
EOF
client() { python3 "$WORK/client.py" "$@"; }

start_quvd() { # namespace, directory, MAC, log; sets STARTED
    # nsenter itself, not a shell function: $! must be quvd's pid.
    nsenter --net=/run/netns/"$1" -- "$QUVD" --dev-dir "$2" --hwaddr "$3" >>"$4" 2>&1 &
    local pid=$!
    PIDS+=("$pid")
    STARTED=$pid
    for _ in $(seq 50); do
        [ -e "$2/quvmgmt" ] && return 0
        kill -0 "$pid" 2>/dev/null || fail "quvd in $1 did not start: $(tail -n 3 "$4")"
        sleep 0.1
    done
    fail "device files of quvd in $1 did not appear"
}

stop_quvd() { # pid, log: SIGTERM must unload cleanly
    local rc=0
    kill -TERM "$1"
    wait "$1" || rc=$?
    [ "$rc" = 0 ] || fail "quvd exited with $rc after SIGTERM: $(tail -n 3 "$2")"
    ! grep -q "leak at unload" "$2" || fail "$(grep "leak at unload" "$2")"
}

# ---- the two units -------------------------------------------------------
"$QUVD" --help | grep -q -- --dev-dir || fail "--help"
ip netns add "$NS_A"
ip netns add "$NS_B"
ip link add "${TAG}x" type veth peer name "${TAG}y"
ip link set "${TAG}x" netns "$NS_A"
ip link set "${TAG}y" netns "$NS_B"
in_ns "$NS_A" ip link set "${TAG}x" name eth1
in_ns "$NS_B" ip link set "${TAG}y" name eth1
for ns in "$NS_A" "$NS_B"; do
    in_ns "$ns" ip link set lo up
    in_ns "$ns" ip link set eth1 up
done

start_quvd "$NS_A" "$DIR_A" 02:00:00:00:00:0a "$WORK/a.log"; PID_A=$STARTED
# The address with '-' between the pairs, as quvctl takes it too.
start_quvd "$NS_B" "$DIR_B" 02-00-00-00-00-0b "$WORK/b.log"; PID_B=$STARTED
in_ns "$NS_A" ip link show quv0 | grep -q "02:00:00:00:00:0a" || fail "quv0 in A has not its address"
in_ns "$NS_B" ip link show quv0 | grep -q "02:00:00:00:00:0b" || fail "quv0 in B has not its address"
grep -q " $DIR_A fuse.quvd quvd " <(awk '{ for (i = 1; i <= NF; i++) if ($i == "-") print "", $5, $(i + 1), $(i + 2), "" }' /proc/self/mountinfo) ||
    fail "the mount of A is not listed as fuse.quvd named quvd"
in_ns "$NS_A" ip link show quv0 | grep -q "mtu 1500" || fail "quv0 in A has not MTU 1500"

client setup "$DIR_A"
client setup "$DIR_B"
in_ns "$NS_A" ip addr add 10.99.0.1/24 dev quv0
in_ns "$NS_B" ip addr add 10.99.0.2/24 dev quv0
in_ns "$NS_A" ping -c 3 -i 0.2 -W 2 10.99.0.2 >"$WORK/ping_ab.log" || fail "ping A -> B"
pass "ping A -> B: $(grep -o '[0-9]* received' "$WORK/ping_ab.log"), $(grep -o 'rtt.*' "$WORK/ping_ab.log")"
in_ns "$NS_B" ping -c 3 -i 0.2 -W 2 10.99.0.1 >"$WORK/ping_ba.log" || fail "ping B -> A"
pass "ping B -> A"
in_ns "$NS_A" ping -c 2 -i 0.2 -W 2 -s 1472 10.99.0.2 >"$WORK/ping_big.log" || fail "1472-byte ping A -> B"
pass "1472-byte ping (a full 1500-byte IP packet, split in the tunnel)"

client ebusy "$DIR_A" || fail "EBUSY on a third open"
pass "third open gets EBUSY; close and reopen at once never does"
client eintr "$DIR_A" || fail "EINTR on a signalled blocking read"
pass "EINTR on a signalled blocking read"
client poll "$DIR_A" "$DIR_B" || fail "poll wake-up"
pass "poll wakes when an HMB frame arrives"
client mgmt "$DIR_A" "$DIR_B" || fail "management message"
pass "management message B -> A"
out=$(client stream "$DIR_A") || fail "two threads on one descriptor"
pass "two threads on one descriptor: $out"
out=$(client reopen "$DIR_A" 25000) || fail "close and reopen at once"
pass "$out"
client attrs "$DIR_A" || fail "chmod and chown"
pass "chmod and chown refused with EPERM, nothing changed"
client fuse_limits "$DIR_A" "$DIR_B" || fail "what FUSE does differently"
pass "FUSE's differences as the README lists them: zero-byte write, 1 MiB writes, EFAULT, no restart, no seek"

# ---- refusals and recovery -----------------------------------------------
refused() { # expected message, command...: must exit non-zero with that line
    local want=$1 rc=0
    shift
    "$@" >"$WORK/refused.log" 2>&1 || rc=$?
    [ "$rc" != 0 ] && grep -q "$want" "$WORK/refused.log" || fail "expected '$want', got rc $rc: $(cat "$WORK/refused.log")"
    pass "refused: $(grep "$want" "$WORK/refused.log")"
}
refused "must run as root" setpriv --reuid=65534 --regid=65534 --clear-groups "$QUVD" --dev-dir "$WORK/x"
refused "no TUN/TAP support" unshare -m sh -c "mount -t tmpfs none /dev/net && exec '$QUVD' --dev-dir '$WORK/x'"
refused "no FUSE support" unshare -m sh -c "mount -t tmpfs none '$WORK' && touch '$WORK/fuse' &&
    mount --bind '$WORK/fuse' /dev/fuse && exec '$QUVD' --dev-dir '$WORK/x'"
rc=0
in_ns "$NS_A" "$QUVD" --dev-dir "$DIR_A" 2>"$WORK/busy.log" || rc=$?
[ "$rc" != 0 ] && grep -q "device directory busy" "$WORK/busy.log" || fail "second quvd on a busy directory"
pass "second quvd on the same directory: $(head -n 1 "$WORK/busy.log")"
mkdir "$WORK/full" && touch "$WORK/full/keep"
refused "device directory $WORK/full: it is not empty" "$QUVD" --dev-dir "$WORK/full"
[ -e "$WORK/full/keep" ] && ! grep -q " $WORK/full " /proc/self/mountinfo || fail "the non-empty directory was touched"

usage_refused() { # expected message, quvd options...: exit code 2 with that line
    local want=$1 rc=0
    shift
    "$QUVD" "$@" >"$WORK/usage.log" 2>&1 || rc=$?
    [ "$rc" = 2 ] && grep -q -- "$want" "$WORK/usage.log" || fail "quvd $*: expected exit 2 and '$want', got $rc: $(cat "$WORK/usage.log")"
    pass "usage refused: $(cat "$WORK/usage.log")"
}
usage_refused "the module uses only eth1, never 'eth2'" --interface eth2=veth0
usage_refused "host interface name 'abcdefghijklmnop' is longer than 15 characters" --interface eth1=abcdefghijklmnop
usage_refused "'a/b' is not an interface name" --interface eth1=a/b
usage_refused "wants NAME=HOSTNAME" --interface eth1
usage_refused "wants six pairs of hex digits separated by ':' or '-'" --hwaddr 2:0:0:0:99:1
usage_refused "wants six pairs of hex digits" --hwaddr 02:00-00:00:99:01
usage_refused "wants six pairs of hex digits" --hwaddr 02:00:00:00:99:01:02
usage_refused "is a multicast address" --hwaddr 03:00:00:00:99:01
usage_refused "is the all-zero address" --hwaddr 00-00-00-00-00-00
"$QUVD" --version | grep -Eq '^quvd \(quv\) [0-9]+\.[0-9]+' || fail "--version: $("$QUVD" --version 2>&1)"
pass "--version: $("$QUVD" --version)"

# A start-up failure after the module loaded (quv0 is taken by another
# interface): the reason is the last line, and the directory quvd made for
# the files is gone.
ip netns add "$NS_C"
in_ns "$NS_C" ip link add quv0 type veth peer name quvpeer
rc=0
in_ns "$NS_C" "$QUVD" --dev-dir "$WORK/made/dev" >"$WORK/fail.log" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "quvd with quv0 taken exited with $rc: $(cat "$WORK/fail.log")"
tail -n 1 "$WORK/fail.log" | grep -q "quv0: cannot create the TAP device" ||
    fail "the reason is not the last line: $(cat "$WORK/fail.log")"
[ ! -e "$WORK/made" ] || fail "the directory quvd made is left behind"
pass "start-up failure: last line '$(tail -n 1 "$WORK/fail.log")', no directory left"

# --syslog with no syslog daemon listening (nothing on /dev/log, or a
# non-socket put over it): a warning, and the log goes to stderr.
unshare -m sh -c "{ [ ! -e /dev/log ] || mount --bind /dev/null /dev/log; } &&
    exec nsenter --net=/run/netns/$NS_C '$QUVD' --syslog --dev-dir '$WORK/made/dev'" >"$WORK/syslog.log" 2>&1 || true
grep -q "warning: --syslog: no syslog daemon listens on /dev/log; the log goes to stderr" "$WORK/syslog.log" ||
    fail "--syslog without a daemon: $(cat "$WORK/syslog.log")"
pass "--syslog without a daemon: $(grep -o 'warning: --syslog.*' "$WORK/syslog.log")"

kill -KILL "$PID_A"
wait "$PID_A" 2>/dev/null || true
start_quvd "$NS_A" "$DIR_A" 02:00:00:00:00:0a "$WORK/a2.log"; PID_A=$STARTED
grep -q "removed the dead mount" "$WORK/a2.log" || fail "dead mount not reported"
pass "dead mount of a killed quvd taken over"

# ---- clean stop ------------------------------------------------------------
# A client blocked in a read when its quvd stops: the read ends (ENODEV) and
# the file it still holds is given back, so the unload leaks nothing.
cat > "$WORK/blocked.py" <<'EOF'
import os, sys
fd = os.open(sys.argv[1] + "/quvmgmt", os.O_RDWR)
try:
    os.read(fd, 204)
except OSError as e:
    print("blocked read ended:", e.strerror)
    sys.exit(0)
sys.exit(1)
EOF
python3 "$WORK/blocked.py" "$DIR_B" >"$WORK/blocked.log" 2>&1 &
BLOCKED=$!
sleep 0.3
stop_quvd "$PID_A" "$WORK/a2.log"
stop_quvd "$PID_B" "$WORK/b.log"
wait "$BLOCKED" || fail "blocked reader did not end when quvd stopped"
pass "a reader blocked at stop: $(cat "$WORK/blocked.log")"
PIDS=()
for d in "$DIR_A" "$DIR_B"; do
    ! grep -q " $d " /proc/self/mountinfo || fail "$d still mounted"
done
for ns in "$NS_A" "$NS_B"; do
    ! in_ns "$ns" ip link show quv0 >/dev/null 2>&1 || fail "quv0 left in $ns"
done
pass "SIGTERM: exit 0, no leak, no mount, no TAP left"
echo "quvd smoke: all passed"
