# shellcheck shell=bash
# Stopping the daemons leaves nothing behind: no mount, no TAP device, no
# leak, also with streams running both ways. Sourced by e2e.sh after its
# helpers.

# Stopping the daemons, one with a reader still blocked, leaves no mount,
# no TAP device and no leak: each exits 0.
t_shutdown() {
    local u rc
    units_up
    ping_ok a b
    recv_start a mgmt
    for u in a b; do
        rc=0
        qn_quvd_stop "$u" || rc=$?
        [ "$rc" -eq 0 ] || fail "quvd of unit $u exited with $rc:
$(tail -n 20 "$QN_TMP/$u/quvd.log")"
        ! qn_mounted "$(qn_dev "$u")" || fail "unit $u's device directory is still mounted"
        ! grep -q " $(qn_dev "$u") " /proc/mounts || fail "unit $u's mount is still listed"
        ! ip -n "$(qn_ns "$u")" link show quv0 >/dev/null 2>&1 || fail "quv0 of unit $u is still there"
        ! grep -Eq '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log" || fail "unit $u's log reports: $(grep -E '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log")"
    done
    rc=0
    qn_wait_exit "$RECV_PID" 5 || rc=$?
    [ "$rc" -ne 124 ] || fail "the blocked reader still waits after quvd stopped"
    [ "$rc" -ne 0 ] || fail "the blocked reader reported success after quvd stopped"
}

# Stopping both units while streams run both ways, with frames waiting in
# every queue, leaves nothing behind: each quvd exits 0 and reports no leak.
t_busy_shutdown() {
    local u rc
    units_up
    with_ccmp
    iperf_start b 5201
    iperf_start a 5202
    # (Run as themselves, not in a subshell, so that the clean-up ends them.)
    qn_bg /dev/null /dev/null nsenter --net="/run/netns/$(qn_ns a)" -- iperf3 -c "${IP[b]}" -p 5201 -t 20
    qn_bg /dev/null /dev/null nsenter --net="/run/netns/$(qn_ns b)" -- \
        iperf3 -c "${IP[a]}" -p 5202 -t 20 -u -b 0 -l 1400
    sleep 2
    for u in a b; do
        rc=0
        qn_quvd_stop "$u" || rc=$?
        [ "$rc" -eq 0 ] || fail "quvd of unit $u exited with $rc:
$(tail -n 20 "$QN_TMP/$u/quvd.log")"
        ! grep -Eq '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log" || fail "unit $u's log reports: $(grep -E '[Ll]eak|BUG' "$QN_TMP/$u/quvd.log")"
    done
}
