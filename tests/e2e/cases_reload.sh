# shellcheck shell=bash
# The configuration file at start and on SIGHUP: a reload makes what changed
# and never installs an unchanged key again (its packet numbers go on); a
# bad file on reload changes nothing and quvd keeps running; quv0's hwaddr
# and mtu come from the file; bind = on waits for a missing interface; a
# missing --config-if-exists file is said in a line.

# st U NAME: a value of unit U's status file.
st() { awk -v n="$2" '$1 == n { print $2 }' "$(qn_dev "$1")/status"; }

# st_is U NAME WANT
st_is() {
    local got
    got=$(st "$1" "$2")
    [ "$got" = "$3" ] || fail "unit $1: status $2 is '$got', expected '$3'"
}

# quv0's MTU as the host sees it (the TAP's).
tap_mtu() { qn_in "$1" ip -o link show quv0 | sed -n 's/.* mtu \([0-9]*\) .*/\1/p'; }
tap_mtu_is() {
    [ "$(tap_mtu "$1")" = "$2" ] || fail "unit $1: quv0's MTU is $(tap_mtu "$1"), expected $2"
}

# rl_start U [quvd options]: quvd in unit U's namespace without --hwaddr
# (so that the file's counts), tracked for the clean-up like qn_quvd_start.
rl_start() {
    local u=$1
    shift
    mkdir -p "$QN_TMP/$u"
    nsenter --net="/run/netns/$(qn_ns "$u")" -- "$QUVD" --dev-dir "$(qn_dev "$u")" "$@" >"$QN_TMP/$u/quvd.log" 2>&1 &
    # shellcheck disable=SC2004 # an associative array (netns.sh)
    QN_QUVD_PID[$u]=$!
    qn_wait 10 eval "qn_quvd_ready $u || ! qn_alive ${QN_QUVD_PID[$u]}" || true
    if ! qn_quvd_ready "$u" || ! qn_alive "${QN_QUVD_PID[$u]}"; then
        fail "quvd of unit $u did not come up: $(qn_quvd_log "$u")"
    fi
}

# hup U PATTERN: SIGHUP to unit U's quvd and waits for the (n+1)th line
# matching PATTERN; quvd must still run.
hup() {
    local u=$1 pat=$2 n
    n=$(grep -cF -- "$pat" "$QN_TMP/$u/quvd.log" || true)
    kill -HUP "${QN_QUVD_PID[$u]}"
    qn_wait 5 eval "[ \$(grep -cF -- \"\$pat\" \"$QN_TMP/$u/quvd.log\") -gt $n ]" ||
        fail "unit $u: no '$pat' after SIGHUP: $(qn_quvd_log "$u")"
    qn_alive "${QN_QUVD_PID[$u]}" || fail "unit $u: quvd ended on SIGHUP: $(qn_quvd_log "$u")"
}

# Units a (from a file, reloaded) and b (by hand) sharing the file's key.
reload_units() {
    local conf=$1 key=$2
    shift 2
    qn_pair
    qn_new_key "$key"
    write_conf "$conf" "[tunnel]" "bind = on" "radio-addr = ${RADIO[a]}" "key-file = $(basename "$key")" \
        "encrypt = on" "traffic = on" "$@"
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd --config did not start"
    qn_wait 5 grep -q "quvd: running" "$QN_TMP/a/quvd.log" || fail "not running: $(qn_quvd_log a)"
    qn_quvd_start b "${MAC[b]}" || fail "quvd of unit b did not start"
    qn_unit_up b "${IP[b]}/24" "${RADIO[b]}"
    qn_ctl b key set --file "$key"
    qn_ctl b encrypt on
    qn_in a ip addr add "${IP[a]}/24" dev quv0
    qn_in a ip link set quv0 up
}

# SIGHUP with a changed file makes the change; the key, unchanged, is not
# installed again: its packet number counts on from where it was, and no
# key moved to the previous slot.
t_reload_applies() {
    local conf=$QN_TMP/unit.conf key=$QN_TMP/unit.key pn pn2
    reload_units "$conf" "$key" "compress = off"
    grep -qF "quvd: $conf:4: key installed: packet numbers begin again at 1 under it (a key used before repeats its nonces: README, \"Security\")" "$QN_TMP/a/quvd.log" ||
        fail "no line on the key installed at start: $(qn_quvd_log a)"
    ping_ok a b
    pn=$(st a keys_current_tx_pn)
    [ "$pn" -ge 3 ] || fail "unit a sent $pn protected frames"
    st_is a compress off
    write_conf "$conf" "[tunnel]" "bind = on" "radio-addr = ${RADIO[a]}" "key-file = $(basename "$key")" \
        "encrypt = on" "traffic = on" "compress = on"
    hup a "quvd: reloaded $conf: 1 made, 5 unchanged"
    st_is a compress on
    st_is a keys_current_installed yes
    st_is a keys_previous_installed no
    [ "$(st a keys_current_tx_pn)" -ge "$pn" ] || fail "the packet number went back from $pn to $(st a keys_current_tx_pn)"
    [ "$(grep -c "key installed" "$QN_TMP/a/quvd.log")" -eq 1 ] || fail "the key was installed again: $(qn_quvd_log a)"
    qn_ctl b compress on
    ping_ok a b -s 200 -p 00
    pn2=$(st a keys_current_tx_pn)
    [ "$pn2" -ge $((pn + 3)) ] || fail "the packet number went from $pn to $pn2 over three more echoes"
    [ "$(st a lzo_compressed)" -ge 3 ] || fail "compress on from the reload did not compress"

    # Unchanged again: nothing is made.
    hup a "quvd: reloaded $conf: 0 made, 6 unchanged"
    st_is a keys_previous_installed no

    # A key set with quvctl in between is not the file's any more: the
    # reload installs the file's again (and says so), and the tunnel works.
    set_key a "$KEY2"
    hup a "quvd: reloaded $conf: 1 made, 5 unchanged"
    [ "$(grep -c "key installed" "$QN_TMP/a/quvd.log")" -eq 2 ] || fail "the file's key was not installed again"
    st_is a keys_previous_installed yes
    ping_ok a b

    # No file at all: quvd keeps running.
    qn_quvd_stop b || fail "quvd of unit b exited with $?"
    qn_quvd_start b "${MAC[b]}" || fail "quvd of unit b did not start again"
    hup b "quvd: SIGHUP: no configuration file (--config) to reload"
}

# A bad file on SIGHUP is refused with its line; quvd keeps running with
# the settings it had, and the tunnel keeps working.
t_reload_bad_file() {
    local conf=$QN_TMP/unit.conf key=$QN_TMP/unit.key before
    reload_units "$conf" "$key" "compress = on"
    qn_ctl b compress on
    ping_ok a b
    before=$(grep -v -E '^(quv0_|ccmp_|lzo_|fragments_|endpoints|keys_(current|previous)_tx_pn|wire_|hint)' "$(qn_dev a)/status")
    write_conf "$conf" "[tunnel]" "compress = off" "encrypt = maybe" "traffic = off"
    hup a "quvd: SIGHUP: reload refused: $conf:3: encrypt: say on or off, not 'maybe'; the running settings stay"
    [ "$(grep -v -E '^(quv0_|ccmp_|lzo_|fragments_|endpoints|keys_(current|previous)_tx_pn|wire_|hint)' "$(qn_dev a)/status")" = "$before" ] ||
        fail "a refused reload changed the unit"
    ping_ok a b
    # A key file that cannot be used is refused the same way.
    write_conf "$conf" "[tunnel]" "compress = off" "key-file = none.key"
    hup a "quvd: SIGHUP: reload refused: $conf:3: key-file: open $QN_TMP/none.key: No such file or directory"
    st_is a compress on
    ping_ok a b
    # SIGTERM still stops, cleanly.
    qn_quvd_stop a || fail "quvd exited with $? on SIGTERM after reloads"
}

# hwaddr and mtu from the file: quv0 is made with the address; the MTU is
# set, checked against what fits the wire, and changed on reload; a
# changed hwaddr on reload is said to need a restart. quvctl apply takes
# such a file and says what it leaves to quvd.
t_reload_quv0() {
    local conf=$QN_TMP/unit.conf out
    qn_pair
    write_conf "$conf" "[tunnel]" "hwaddr = 02-00-00-00-99-0A" "mtu = 1400"
    rl_start a --config "$conf"
    tap_mtu_is a 1400
    qn_in a ip link show quv0 | grep -q "link/ether 02:00:00:00:99:0a " || fail "quv0: $(qn_in a ip link show quv0)"
    st_is a quv0_address 02:00:00:00:99:0a
    tap_mtu_is a 1400

    write_conf "$conf" "[tunnel]" "hwaddr = 02-00-00-00-99-0A" "mtu = 1300"
    hup a "quvd: reloaded $conf: 1 made, 0 unchanged"
    tap_mtu_is a 1300
    # Larger than the wire carries (eth1 at 1500, max-payload 1492: 2958
    # fits): the largest that fits, in the watch's line.
    write_conf "$conf" "[tunnel]" "hwaddr = 02-00-00-00-99-0A" "mtu = 9000"
    hup a "quvd: warning: quv0: MTU 9000 does not fit the wire eth1 (MTU 1500) with max-payload 1492: the largest that fits is 2958; set to it"
    tap_mtu_is a 2958
    write_conf "$conf" "[tunnel]" "hwaddr = 02:00:00:00:99:0b" "mtu = 9000"
    hup a "quvd: warning: $conf:2: hwaddr: quv0's address is set only as quvd starts: restart quvd for it"
    grep -q "quvd: reloaded $conf: 0 made, 1 unchanged" "$QN_TMP/a/quvd.log" || fail "reload: $(qn_quvd_log a)"
    st_is a quv0_address 02:00:00:00:99:0a
    qn_quvd_stop a || fail "quvd exited with $?"
    # The next start takes the new address.
    rl_start a --config "$conf"
    st_is a quv0_address 02:00:00:00:99:0b
    tap_mtu_is a 2958
    # --hwaddr given too: it wins, and quvd says so.
    qn_quvd_stop a || fail "quvd exited with $?"
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd --hwaddr --config did not start"
    st_is a quv0_address "${MAC[a]}"
    grep -q "quvd: $conf:2: hwaddr: --hwaddr is used instead" "$QN_TMP/a/quvd.log" || fail "$(qn_quvd_log a)"
    # ... and on reload, the file's hwaddr does not count at all.
    write_conf "$conf" "[tunnel]" "hwaddr = 02:00:00:00:99:0c" "mtu = 9000"
    hup a "quvd: reloaded $conf: 0 made, 1 unchanged"
    ! grep -q "restart quvd" "$QN_TMP/a/quvd.log" || fail "a restart asked for under --hwaddr: $(qn_quvd_log a)"

    # quvctl apply takes the file, makes the rest, and notes what it left.
    write_conf "$conf" "[tunnel]" "hwaddr = 02:00:00:00:99:0b" "mtu = 1400" "compress = on"
    out=$(qn_ctl a apply "$conf" 2>&1) || fail "apply of a file with hwaddr and mtu: $out"
    [ "$out" = "applied $conf:4: compress = on
quvctl: apply: $conf:2: hwaddr: not applied here: quvd sets quv0's address as it starts (--config)
quvctl: apply: $conf:3: mtu: not applied here: quvd sets quv0's MTU (--config, and again on SIGHUP), or use ip link" ] ||
        fail "apply's notes: $out"
    st_is a compress on
    tap_mtu_is a 2958
    # A bad hwaddr in the file stops quvd before it starts, with its line.
    qn_quvd_stop a || fail "quvd exited with $?"
    write_conf "$conf" "[tunnel]" "hwaddr = 01:00:5e:00:00:01"
    out=$(qn_in a "$QUVD" --dev-dir "$(qn_dev a)" --config "$conf" 2>&1) && fail "quvd took a multicast hwaddr"
    [ "$out" = "quvd: configuration: $conf:2: hwaddr: '01:00:5e:00:00:01' is a multicast address; quv0 needs a unicast one" ] ||
        fail "quvd with a multicast hwaddr: $out"
}

# bind = on with the interface not there: quvd runs, says so, and binds
# when the interface appears; then the tunnel works.
t_reload_bind_later() {
    local conf=$QN_TMP/unit.conf u
    qn_pair
    ip -n "$(qn_ns a)" link del eth1
    write_conf "$conf" "[tunnel]" "bind = on" "radio-addr = ${RADIO[a]}" "traffic = on"
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd with bind = on and no eth1 did not start"
    qn_wait 5 grep -q "quvd: running" "$QN_TMP/a/quvd.log" || fail "not running: $(qn_quvd_log a)"
    grep -q "quvd: eth1 (eth1) is not there; binding when it appears" "$QN_TMP/a/quvd.log" ||
        fail "no line on the missing interface: $(qn_quvd_log a)"
    st_is a interface_state unbound
    st_is a traffic on
    sleep 0.3
    qn_alive "${QN_QUVD_PID[a]}" || fail "quvd ended: $(qn_quvd_log a)"

    ip -n "$(qn_ns a)" link add eth1 type veth peer name eth1 netns "$(qn_ns b)"
    for u in a b; do ip -n "$(qn_ns "$u")" link set eth1 up; done
    qn_wait 5 grep -q "quvd: eth1 (eth1) is there now: bound" "$QN_TMP/a/quvd.log" ||
        fail "not bound when eth1 appeared: $(qn_quvd_log a)"
    st_is a interface_state bound
    qn_quvd_start b "${MAC[b]}" || fail "quvd of unit b did not start"
    qn_unit_up b "${IP[b]}/24" "${RADIO[b]}"
    qn_in a ip addr add "${IP[a]}/24" dev quv0
    qn_in a ip link set quv0 up
    ping_ok a b
    # A reload of the same file: bound already, nothing is made.
    hup a "quvd: reloaded $conf: 0 made, 3 unchanged"
    [ "$(grep -c "binding when it appears" "$QN_TMP/a/quvd.log")" -eq 1 ] || fail "$(qn_quvd_log a)"
}

# --config-if-exists without the file: one line says quvd runs
# unconfigured; a SIGHUP then finds nothing to reload, and once the file is
# there a SIGHUP applies it.
t_reload_if_exists() {
    local conf=$QN_TMP/none.conf
    qn_pair
    qn_quvd_start a "${MAC[a]}" --config-if-exists "$conf" || fail "quvd --config-if-exists did not start"
    qn_wait 5 grep -q "quvd: running" "$QN_TMP/a/quvd.log" || fail "not running: $(qn_quvd_log a)"
    grep -q "^quvd: $conf does not exist: running unconfigured$" "$QN_TMP/a/quvd.log" ||
        fail "no line on the missing file: $(qn_quvd_log a)"
    hup a "quvd: SIGHUP: $conf does not exist: nothing to reload; the running settings stay"
    write_conf "$conf" "[tunnel]" "bind = on" "max-payload = 1000"
    hup a "quvd: reloaded $conf: 2 made, 0 unchanged"
    st_is a interface_state bound
    st_is a max_payload 1000
}
