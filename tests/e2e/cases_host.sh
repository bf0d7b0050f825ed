# shellcheck shell=bash
# The host's interfaces: eth1 mapped to a host interface that may be
# missing, quv0's MTU kept within what eth1 carries, two units with one
# address. Sourced by e2e.sh after its helpers.

# eth1 mapped to a host interface that does not exist: quvd warns at start,
# and quvctl bind's error names the host interface; once it exists, bind
# works.
t_bind_host() {
    local rc out
    qn_pair
    qn_quvd_start a "${MAC[a]}" --interface eth1=nope0 || fail "quvd did not start"
    grep -q "warning: no host interface nope0 (for eth1) in this network namespace" "$QN_TMP/a/quvd.log" ||
        fail "no warning at start: $(cat "$QN_TMP/a/quvd.log")"
    rc=0
    out=$(qn_ctl a bind 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && grep -qF "QUVMGMT_IOC_SET_IF on $(qn_dev a)/quvmgmt: No such device: no interface eth1 (host interface nope0)" <<<"$out" ||
        fail "bind without the host interface: exit $rc: $out"
    qn_in a ip link set eth1 name nope0
    qn_ctl a bind || fail "bind once nope0 exists"
}

# clamped OLD WIRE BEST: each unit said that quv0's MTU OLD does not fit
# eth1 at MTU WIRE and set it back to BEST, and full-size pings that may
# not be fragmented pass both ways.
clamped() {
    local u
    for u in a b; do
        qn_wait 5 grep -q "quv0: MTU $1 does not fit the wire eth1 (MTU $2) with max-payload 1492: the largest that fits is $3; set back to it" \
            "$QN_TMP/$u/quvd.log" || fail "unit $u said nothing about MTU $1 on eth1 at $2: $(grep MTU "$QN_TMP/$u/quvd.log")"
        qn_wait 5 eval "[ \$(quv0_mtu $u) -eq $3 ]" || fail "quv0 of unit $u has MTU $(quv0_mtu "$u"), not $3"
    done
    ping_ok a b -M do -s $(($3 - 28))
    ping_ok b a -M do -s $(($3 - 28))
}

# quv0's MTU is kept within what eth1 carries. Worked out from the frame
# format: a full frame (MTU + 14 bytes, 12 more under CCMP) is split at the
# maximum payload of 1492 with the excess in the second part, and each part
# needs 8 bytes beside it within eth1's MTU. With eth1 at 1500 the second
# part, MTU + 26 - 1492 bytes, may be 1492 long: MTU 2958. With eth1 at
# 1400 an unsplit payload (up to 1492 bytes) may be 1392 long: MTU 1366. At
# each, full-size pings that may not be fragmented pass under CCMP, and the
# wire refuses nothing.
t_mtu() {
    local u
    units_up
    with_ccmp
    for u in a b; do qn_in "$u" ip link set quv0 mtu 9000; done
    clamped 9000 1500 2958
    for u in a b; do qn_in "$u" ip link set eth1 mtu 1400; done
    clamped 2958 1400 1366
    # A smaller maximum payload only splits sooner: nothing to say.
    both max-payload 600
    ping_ok a b -M do -s $((1366 - 28))
    for u in a b; do
        [ "$(grep -c "does not fit the wire" "$QN_TMP/$u/quvd.log")" -eq 2 ] || fail "unit $u: $(grep MTU "$QN_TMP/$u/quvd.log")"
        ! grep -q "cannot send" "$QN_TMP/$u/quvd.log" || fail "unit $u: $(grep "cannot send" "$QN_TMP/$u/quvd.log")"
    done
}

# Two units with the same --hwaddr: the first frame from the other one
# carries quv0's own address as its source, and quvd says so, once.
t_own_addr() {
    local u same=02:00:00:00:99:01
    qn_pair
    for u in a b; do qn_quvd_start "$u" "$same" || fail "quvd of unit $u did not start"; done
    for u in a b; do qn_unit_up "$u" "${IP[$u]}/24" "${RADIO[$u]}"; done
    qn_in a ping -n -q -c 3 -i 0.1 -W 1 "${IP[b]}" >/dev/null 2>&1 || true
    qn_wait 5 grep -q "warning: quv0: a frame from the tunnel has quv0's own address $same as its source: the other unit needs its own --hwaddr" \
        "$QN_TMP/b/quvd.log" || fail "no warning on unit b: $(tail -n 5 "$QN_TMP/b/quvd.log")"
    [ "$(grep -c "own address" "$QN_TMP/b/quvd.log")" -eq 1 ] || fail "the warning came more than once"
}
