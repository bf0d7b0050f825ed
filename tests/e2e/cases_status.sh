# shellcheck shell=bash
# A unit run as a service tells the truth: its status (the file, the text
# and the JSON agree, and say what the host sees), quv0's carrier, its end
# when quv0 goes, and a log that a flood does not drown. Sourced by e2e.sh.

# link_flags U DEV: the flags of DEV in unit U's namespace, as
# `ip -o link show` lists them ("BROADCAST,MULTICAST,UP,LOWER_UP").
link_flags() { ip -n "$(qn_ns "$1")" -o link show "$2" | sed -n 's/^[0-9]*: [^:]*: <\([^>]*\)>.*/\1/p'; }

# has_carrier U: quv0 of unit U is up with its carrier (LOWER_UP), or not
# (NO-CARRIER).
has_carrier() { [[ ",$(link_flags "$1" quv0)," == *,LOWER_UP,* ]]; }
no_carrier() { [[ ",$(link_flags "$1" quv0)," == *,NO-CARRIER,* ]]; }

# status_file U NAME: the value of NAME in unit U's status file.
status_file() { awk -v n="$2" '$1 == n { sub(/^[^ ]* /, ""); print }' "$(qn_dev "$1")/status"; }

# quv0's MTU as the host sets it is the one status shows, in every view,
# and at 1466 on a 1500-byte eth1 every full-size frame goes whole, under
# CCMP too. The three views name the same fields: the JSON's paths joined
# by "_" are the file's names. The file says its format and is root's only.
t_status_mtu() {
    local names
    units_up
    with_ccmp
    sj_is a 's["quv0"]["mtu"]' 1500
    qn_in a ip link set quv0 mtu 1466
    qn_wait 5 eval '[ "$(status_file a quv0_mtu)" = 1466 ]' || fail "the status file says MTU $(status_file a quv0_mtu)"
    sj_is a 's["quv0"]["mtu"]' 1466
    qn_ctl a status | grep -q "^  quv0           ${MAC[a]}, MTU 1466, link up, carrier on$" ||
        fail "text status: $(qn_ctl a status)"
    qn_in b ip link set quv0 mtu 1466
    ping_ok a b -M do -s $((1466 - 28))
    sj_is a 's["fragments"]["sent"], s["fragments"]["joined"]' "(0, 0)"
    # Set back by quvd: above what the wire carries.
    qn_in a ip link set quv0 mtu 9000
    qn_wait 5 grep -q "set back to it" "$QN_TMP/a/quvd.log" || fail "MTU 9000 was not set back"
    qn_wait 5 eval '[ "$(sj a "s[\"quv0\"][\"mtu\"]")" = 2958 ]' || fail "status MTU $(sj a 's["quv0"]["mtu"]') after the set-back"

    [ "$(head -n 1 "$(qn_dev a)/status")" = "format 2" ] || fail "the status file starts with $(head -n 1 "$(qn_dev a)/status")"
    sj_is a 's["format"]' 2
    [ "$(stat -c %a "$(qn_dev a)/status")" = 400 ] || fail "the status file has mode $(stat -c %a "$(qn_dev a)/status")"
    # Every name of the file is a path of the JSON, and every path of the
    # JSON with a value is a name of the file.
    names=$(sj a '" ".join(sorted(k for k, v in (lambda f: f(f, "", s))(lambda f, p, o:
        [x for k, v in o.items() for x in (f(f, p + k + "_", v) if isinstance(v, dict) else [(p + k, v)])]) if v is not None))')
    [ "$names" = "$(awk '{ print $1 }' "$(qn_dev a)/status" | sort | tr '\n' ' ' | sed 's/ $//')" ] ||
        fail "the JSON's names and the file's differ:
$names
$(awk '{ print $1 }' "$(qn_dev a)/status" | sort | tr '\n' ' ')"
}

# quv0's carrier follows the bound interface's: off when eth1 loses its
# carrier (the other end's eth1 goes down), is set down or removed; on again
# when it is back. Each change is logged once. Traffic off and unbound
# leave quv0 with its carrier, and keep their own gates.
t_carrier() {
    local log=$QN_TMP/a/quvd.log
    units_up
    ping_ok a b
    has_carrier a || fail "quv0 has no carrier while bound to a working eth1: $(link_flags a quv0)"
    sj_is a 's["interface"]["link"], s["quv0"]["carrier"], s["quv0"]["link"]' "('up', True, 'up')"

    # The far end goes down: a's eth1 has no carrier.
    ip -n "$(qn_ns b)" link set eth1 down
    qn_wait 5 no_carrier a || fail "quv0 kept its carrier without eth1's: $(link_flags a quv0)"
    qn_wait 5 grep -q "^quvd: eth1 (eth1): link down (no carrier): quv0 has no carrier$" "$log" ||
        fail "no line for the link going down: $(tail -n 5 "$log")"
    sj_is a 's["interface"]["state"], s["interface"]["link"], s["quv0"]["carrier"]' "('bound', 'no-carrier', False)"
    ip -n "$(qn_ns b)" link set eth1 up
    qn_wait 5 has_carrier a || fail "quv0 has no carrier with eth1 back: $(link_flags a quv0)"
    qn_wait 5 grep -q "^quvd: eth1 (eth1): link up$" "$log" || fail "no line for the link coming back"
    ping_ok a b

    # Set down on this side, then removed and made again.
    qn_in a ip link set eth1 down
    qn_wait 5 no_carrier a || fail "quv0 kept its carrier with eth1 down: $(link_flags a quv0)"
    qn_wait 5 grep -q "^quvd: eth1 (eth1): link down (set down): quv0 has no carrier$" "$log" || fail "no line for eth1 set down"
    qn_in a ip link set eth1 up
    qn_wait 5 has_carrier a || fail "quv0 has no carrier with eth1 up again"
    # The host sets an interface down before it removes it: one line.
    ip -n "$(qn_ns a)" link del eth1
    qn_wait 5 no_carrier a || fail "quv0 kept its carrier with eth1 removed"
    qn_wait 5 eval '[ "$(sj a "s[\"interface\"][\"link\"]")" = missing ]' || fail "eth1 removed: $(sj a 's["interface"]')"
    sj_is a 's["interface"]["state"]' bound
    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)"
    ip -n "$(qn_ns a)" link set eth1 up
    ip -n "$(qn_ns b)" link set eth1 up
    qn_wait 5 has_carrier a || fail "quv0 has no carrier with eth1 made again: $(link_flags a quv0)"
    ping_ok a b
    [ "$(grep -c "^quvd: eth1 (eth1): link down" "$log")" -eq 3 ] && [ "$(grep -c "^quvd: eth1 (eth1): link up$" "$log")" -eq 3 ] ||
        fail "not one line per change: $(grep "link \(up\|down\)" "$log")"

    # Traffic off: the module's gate, not the carrier.
    qn_ctl a traffic off
    has_carrier a || fail "traffic off took quv0's carrier"
    ping_lost a b "traffic is off"
    qn_ctl a traffic on
    ping_ok a b
    # Unbound (unhooked): quv0 keeps its carrier whatever eth1 does.
    qn_ctl a unbind
    has_carrier a || fail "unbinding took quv0's carrier"
    ip -n "$(qn_ns b)" link set eth1 down
    qn_wait 5 eval '[ "$(sj a "s[\"interface\"][\"link\"]")" = no-carrier ]' || fail "eth1's lost carrier not shown"
    has_carrier a || fail "quv0 of an unbound unit follows eth1's carrier: $(link_flags a quv0)"
    sj_is a 's["interface"]["state"], s["quv0"]["carrier"]' "('unhooked', True)"
    ping_lost a b "unit a is unbound"
    ip -n "$(qn_ns b)" link set eth1 up
    qn_ctl a bind
    qn_wait 5 has_carrier a || fail "quv0 has no carrier bound again"
    ping_ok a b
}

# quv0 removed under quvd ends it with exit 1 and one line saying so: a
# service manager restarts it.
t_quv0_removed() {
    local pid rc=0
    start_units
    qn_ctl a bind
    pid=${QN_QUVD_PID[a]}
    ip -n "$(qn_ns a)" link del quv0
    qn_wait_exit "$pid" 10 || rc=$?
    unset "QN_QUVD_PID[a]"
    [ "$rc" -eq 1 ] || fail "quvd ended with $rc after quv0 was removed: $(tail -n 5 "$QN_TMP/a/quvd.log")"
    [ "$(grep -c "^quvd: quv0 was removed from the host; stopping$" "$QN_TMP/a/quvd.log")" -eq 1 ] ||
        fail "no single line for it: $(cat "$QN_TMP/a/quvd.log")"
    ! grep -q "TAP read failed" "$QN_TMP/a/quvd.log" || fail "a second error line: $(grep "TAP read failed" "$QN_TMP/a/quvd.log")"
}

# A ping flood with no key: unit a refuses every frame, with two lines each
# at the default levels. Each line is written ten times per interval at
# most, the rest counted in one line per interval, so that what was written
# and what was counted add up to every refused frame, in a bounded log.
t_log_flood() {
    local log=$QN_TMP/a/quvd.log refused written suppressed lines0 lines kinds=0 t0 t1
    units_up
    both encrypt on
    qn_in a ip neigh replace "${IP[b]}" lladdr "${MAC[b]}" dev quv0
    lines0=$(wc -l <"$log")
    t0=$(date +%s)
    qn_in a ping -n -q -i 0.002 -c 2000 -w 20 "${IP[b]}" >/dev/null 2>&1 || true
    t1=$(date +%s)
    refused=$(sj a 's["quv0"]["tx"]["errors"]')
    [ "$refused" -ge 1900 ] || fail "unit a refused only $refused of the flood's frames"
    # The last interval's count comes once it is over, with no line after it.
    qn_wait 8 eval '[ "$(grep -c "lines like this suppressed" "$log")" -ge 2 ]' || fail "no count of suppressed lines"
    sleep 6
    # At most ten of each kind and a count of each for every 5 s interval
    # that the flood touched.
    lines=$(($(wc -l <"$log") - lines0))
    [ "$lines" -le $(((t1 - t0) / 5 * 22 + 44)) ] ||
        fail "$lines log lines for $refused refused frames in $((t1 - t0)) s: $(tail -n 20 "$log")"
    while IFS= read -r text; do
        kinds=$((kinds + 1))
        written=$(grep -cF "] $text" "$log" || true)
        suppressed=$(grep -F "lines like this suppressed: $text" "$log" | awk '{ n += $2 } END { print n + 0 }')
        [ "$((written + suppressed))" -eq "$refused" ] ||
            fail "'$text': $written written and $suppressed suppressed, for $refused refused frames"
    done < <(sed -n 's/^quvd: [0-9]* lines\{0,1\} like this suppressed: //p' "$log" | sort -u)
    [ "$kinds" -eq 2 ] || fail "$kinds kinds of line suppressed: $(grep suppressed "$log")"
}

# How long ago the other end's last frame came: never before it spoke,
# seconds after.
t_last_frame() {
    local age
    start_units
    qn_ctl a bind
    sj_is a 's["wire"]["last_rx_seconds"]' None
    qn_ctl a status | grep -q "^  last_rx        never$" || fail "text status: $(qn_ctl a status)"
    grep -q "^wire_last_rx_seconds never$" "$(qn_dev a)/status" || fail "status file: $(grep wire_ "$(qn_dev a)/status")"
    qn_unit_up a "${IP[a]}/24" "${RADIO[a]}"
    qn_unit_up b "${IP[b]}/24" "${RADIO[b]}"
    ping_ok a b
    sleep 2
    age=$(sj a 's["wire"]["last_rx_seconds"]')
    [ "$age" -ge 1 ] && [ "$age" -le 10 ] || fail "the last frame came $age s ago"
    qn_ctl a status | grep -q "^  last_rx        [0-9]* s ago$" || fail "text status: $(qn_ctl a status)"
    # The wire's counters: what one end sent, the other received (nothing
    # else speaks on eth1), at least the three requests and an ARP frame.
    sj_is a 's["wire"]["tx"]["refused"], s["wire"]["rx"]["dropped"]' "(0, 0)"
    sj_is b 's["wire"]["rx"]["frames"] >= 4' True
    [ "$(sj a '[s["wire"]["tx"][k] for k in ("frames", "bytes")]')" = "$(sj b '[s["wire"]["rx"][k] for k in ("frames", "bytes")]')" ] ||
        fail "unit a sent $(sj a 's["wire"]["tx"]'), unit b received $(sj b 's["wire"]["rx"]')"
}

# Frames that keep failing their check bring a hint, whether the other end
# has another key or has switched encryption off; frames that pass do not.
t_check_hint() {
    local hint="frames fail the check: the other end uses another key or encryption setting"
    units_up
    with_ccmp
    ping_ok a b
    sj_is b 's["hint"]' None
    qn_ctl b status | grep -q "^hint:" && fail "a hint with every frame checked: $(qn_ctl b status)"
    set_key b "$KEY2"
    set_key b "$KEY3"
    ping_lost a b "unit b has other keys"
    sj_is b 's["hint"]' "$hint"
    qn_ctl b status | grep -qxF "hint: $hint" || fail "no hint in the text: $(qn_ctl b status)"
    grep -qxF "hint $hint" "$(qn_dev b)/status" || fail "no hint in the status file"

    # Unit a switches encryption off: it cannot read b's protected frames.
    sj_is a 's["hint"], s["ccmp"]["check_failed"]' "(None, 0)"
    qn_ctl a encrypt off
    ping_lost b a "unit a has encryption off"
    sj_is a 's["ccmp"]["check_failed"] > 0' True
    sj_is a 's["hint"]' "$hint"
}

# Under systemd's journal (JOURNAL_STREAM names quvd's stderr) every line
# carries its priority and no timestamp of its own; the module's lines are
# the same text.
t_journal() {
    local log=$QN_TMP/a/quvd.log
    qn_pair
    mkdir -p "$QN_TMP/a"
    : >"$log"
    JOURNAL_STREAM=$(stat -c '%d:%i' "$log") qn_quvd_start a "${MAC[a]}" || fail "quvd did not start"
    qn_ctl a bind
    qn_quvd_stop a || fail "quvd exited with $?"
    grep -qx "<6>quvd: running: device files in $(qn_dev a)" "$log" || fail "no <6> running line: $(head -n 20 "$log")"
    grep -qx "<6>frameproc_set_if() added 'eth1' to frameproc" "$log" || fail "the module's line: $(cat "$log")"
    grep -qx "<6>quvd: Terminated: unloading" "$log" || fail "no line for the signal: $(tail -n 5 "$log")"
    ! grep -v '^<[0-7]>' "$log" || fail "lines without a priority"
}
