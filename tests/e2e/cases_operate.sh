# shellcheck shell=bash
# Operating a unit: status read back, the configuration file, readiness.
# Sourced by e2e.sh after its helpers.

# The settings part of a unit's status, for comparing two units.
settings_of() {
    sj "$1" 'json.dumps({k: s[k] for k in ("interface", "radio_addr", "traffic", "encrypt", "compress", "max_payload",
        "debug")} | {"keys": {w: {"installed": s["keys"][w]["installed"], "index": s["keys"][w]["index"]}
        for w in ("current", "previous")}}, sort_keys=True)'
}

# Every setting made with quvctl reads back at once in status --json, and
# the counters move with frames of each kind, the sender's count matching
# the receiver's: protected and checked, compressed and expanded, split and
# joined, and a failed check. No byte of the key shows.
t_status() {
    local dev before
    start_units
    sj_is a 's["interface"]["state"]' unbound
    sj_is a 's["traffic"]' False
    qn_ctl a bind
    sj_is a '[s["interface"][k] for k in ("name", "host", "state")]' "['eth1', 'eth1', 'bound']"
    qn_ctl a unbind
    sj_is a 's["interface"]["state"]' unhooked
    qn_ctl a bind
    qn_ctl a radio-addr "${RADIO[a]}"
    sj_is a 's["radio_addr"]' "${RADIO[a]}"
    qn_ctl a max-payload 1000
    sj_is a 's["max_payload"]' 1000
    qn_ctl a max-payload 1492
    qn_ctl a debug frameproc 4
    sj_is a 's["debug"]["frameproc"], s["debug"]["core"]' "(4, 3)"
    qn_ctl a debug all 3
    sj_is a 'set(s["debug"].values())' "{3}"
    for sw in encrypt compress traffic; do
        qn_ctl a "$sw" on
        sj_is a "s[\"$sw\"]" True
        qn_ctl a "$sw" off
        sj_is a "s[\"$sw\"]" False
    done
    sj_is a 's["quv0"]["address"], s["quv0"]["mtu"]' "('${MAC[a]}', 1500)"
    set_key a "$KEY1"
    sj_is a 's["keys"]["current"]["installed"], s["keys"]["previous"]["installed"]' "(True, False)"
    set_key a "$KEY1"
    sj_is a 's["keys"]["previous"]["installed"]' True
    grep -qi "${KEY1:0:8}" <<<"$(qn_ctl a status) $(qn_ctl a status --json) $(cat "$(qn_dev a)/status")" &&
        fail "the status shows key material"

    # Frames of each kind, a to b and back.
    qn_unit_up b "${IP[b]}/24" "${RADIO[b]}"
    qn_in a ip addr add "${IP[a]}/24" dev quv0
    qn_in a ip link set quv0 up
    qn_ctl a traffic on
    with_ccmp
    ping_ok a b
    # Protected: every frame one unit protects, the other checks.
    sj_is a 's["ccmp"]["protected"] == s["keys"]["current"]["tx_pn"] > 0' True
    sj_is b "s['ccmp']['checked']" "$(sj a 's["ccmp"]["protected"]')"
    sj_is a "s['ccmp']['checked']" "$(sj b 's["ccmp"]["protected"]')"
    # Compressed: 200 zero bytes shrink; every compressed frame expands.
    both compress on
    ping_ok a b -s 200 -p 00
    sj_is a 's["lzo"]["compressed"] >= 3' True
    sj_is b "s['lzo']['decompressed']" "$(sj a 's["lzo"]["compressed"]')"
    sj_is a "s['lzo']['decompressed']" "$(sj b 's["lzo"]["compressed"]')"
    # Split: three 1514-byte requests and their replies, two halves each.
    both compress off
    ping_ok a b -s 1472
    sj_is a 's["fragments"]["sent"], s["fragments"]["joined"]' "(6, 6)"
    sj_is b 's["fragments"]["sent"], s["fragments"]["joined"], s["fragments"]["dropped"]' "(6, 6, 0)"
    # A failed check: unit b two keys on, so a's frames pass neither key.
    set_key b "$KEY2"
    set_key b "$KEY3"
    before=$(sj b 's["ccmp"]["check_failed"], s["quv0"]["rx"]["errors"]')
    ping_lost a b "unit b has other keys"
    sj_is b 's["ccmp"]["check_failed"] >= 2 and s["quv0"]["rx"]["errors"] >= 2' True
    [ "$before" = "(0, 0)" ] || fail "unit b counted failed checks before: $before"
    sj_is a 's["endpoints"]' 1
    sj_is a 's["quv0"]["tx"]["packets"] > 0 and s["quv0"]["rx"]["packets"] > 0' True

    # Open files and waiting frames: a management file held open, unread,
    # collects the message sent to it.
    dev=$(qn_dev b)
    exec 3<"$dev/quvmgmt"
    qn_ctl a mgmt send --type 1 --src "${MAC[a]}" --to ff:ff:ff:ff:ff:ff
    qn_wait 5 eval "[ \"\$(sj b 's[\"devices\"][\"quvmgmt\"]')\" = \"{'open': 1, 'queued': 1}\" ]" ||
        fail "unit b's quvmgmt: $(sj b 's["devices"]')"
    exec 3<&-
    sj_is b 's["devices"]["quvepdb"]' "{'open': 0}"

    # The text form names the same.
    qn_ctl a status >"$QN_TMP/status.txt"
    grep -q "^  interface      eth1 (host eth1), bound, link up$" "$QN_TMP/status.txt" &&
        grep -q "^  current        installed, index 0, last packet number sent [1-9]" "$QN_TMP/status.txt" &&
        grep -q "^  fragments      6 sent, 6 joined, 0 expired, 0 dropped (0 stale)$" "$QN_TMP/status.txt" ||
        fail "status: $(cat "$QN_TMP/status.txt")"
}

# apply of a good file gives the state of the command sequence; a bad file
# changes nothing and names its line; quvd --config applies a file once its
# devices are up, and refuses a bad one before it starts.
t_apply() {
    local conf=$QN_TMP/unit.conf key=$QN_TMP/unit.key before rc out want msg bad line
    start_units
    qn_new_key "$key"
    write_conf "$conf" "# a unit" "[tunnel]" "bind = on" "radio-addr = ${RADIO[a]}" "max-payload = 1200" \
        "key-file = unit.key" "  encrypt = on" "compress=on" "traffic = on" "" "[debug]" "; levels" "all = 4" "frameproc = 7"
    qn_ctl a apply --check "$conf" || fail "apply --check of a good file"
    sj_is a 's["interface"]["state"], s["keys"]["current"]["installed"]' "('unbound', False)"
    qn_ctl a apply "$conf" || fail "apply of a good file"
    qn_ctl b bind
    qn_ctl b radio-addr "${RADIO[a]}"
    qn_ctl b max-payload 1200
    qn_ctl b key set --file "$key"
    qn_ctl b encrypt on
    qn_ctl b compress on
    qn_ctl b traffic on
    qn_ctl b debug all 4
    qn_ctl b debug frameproc 7
    want=$(settings_of b)
    [ "$(settings_of a)" = "$want" ] || fail "apply gave
$(settings_of a)
the commands
$want"
    # Both hold the same key: the tunnel works.
    for u in a b; do
        qn_in "$u" ip addr add "${IP[$u]}/24" dev quv0
        qn_in "$u" ip link set quv0 up
    done
    ping_ok a b -s 1400

    # Bad files: exit 1, the file and line named, nothing changed.
    before=$(sj a 'json.dumps({k: s[k] for k in s if k not in ("quv0", "ccmp", "lzo", "fragments", "devices", "endpoints", "wire", "hint")}, sort_keys=True)')
    chmod 644 "$key"
    while IFS='|' read -r line msg bad; do
        printf '%b\n' "$bad" >"$QN_TMP/bad.conf"
        rc=0
        out=$(qn_ctl a apply "$QN_TMP/bad.conf" 2>&1) || rc=$?
        [ "$rc" -eq 1 ] && [ "$out" = "quvctl: apply: $QN_TMP/bad.conf:$line: $msg" ] ||
            fail "apply of '$bad': exit $rc: $out (expected line $line: $msg)"
    done <<CASES
3|encrypt: say on or off, not 'yes'|[tunnel]\nbind = off\nencrypt = yes\ntraffic = off
2|max-payload: '4294967296' is not a number from 64 to 4294967295|[tunnel]\nmax-payload = 4294967296
2|max-payload: '010' is not a number from 64 to 4294967295 (decimal without a leading zero, or hex after 0x)|[tunnel]\nmax-payload = 010
2|radio-addr: '02:00:00:00:aa' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like 02:00:00:00:00:01|[tunnel]\nradio-addr = 02:00:00:00:aa
1|traffic: a setting before the first section ([tunnel] or [debug])|traffic = off
2|unknown section [radio] (there are [tunnel] and [debug])|[tunnel]\n[radio]
2|unknown setting 'key' in [tunnel] (there are bind, radio-addr, max-payload, key-file, encrypt, compress, traffic, accept-clear, hwaddr, mtu, wire)|[tunnel]\nkey = $KEY1
4|traffic is set twice (first on line 2)|[tunnel]\ntraffic = off\n\ntraffic = on
3|'encrypt on' is not a setting: write NAME = VALUE|[tunnel]\ntraffic = off\nencrypt on
2|unknown setting 'radio' in [debug] (there are all, core, mgmt, sec, hmb, epdb, frameproc)|[debug]\nradio = 3
2|core: '-2147483649' is not a number from -2147483648 to 2147483647|[debug]\ncore = -2147483649
2|bind: no value|[tunnel]\nbind =
3|key-file: refused: the key file $QN_TMP/unit.key can be read by other users: chmod 600 it|[tunnel]\ntraffic = off\nkey-file = unit.key
2|key-file: open $QN_TMP/none.key: No such file or directory|[tunnel]\nkey-file = $QN_TMP/none.key
CASES
    chmod 600 "$key"
    printf '[tunnel]\nkey-file = bad.key\n' >"$QN_TMP/bad.conf"
    (umask 077 && printf '%s00\n' "$KEY1" >"$QN_TMP/bad.key")
    out=$(qn_ctl a apply "$QN_TMP/bad.conf" 2>&1) && fail "a key of 34 digits was taken"
    [ "$out" = "quvctl: apply: $QN_TMP/bad.conf:2: key-file: $QN_TMP/bad.key: the key must be exactly 32 hex digits (16 bytes)" ] ||
        fail "a bad key file: $out"
    out=$(qn_ctl a apply "$QN_TMP/none.conf" 2>&1) && fail "a missing file was applied"
    [ "$out" = "quvctl: apply: $QN_TMP/none.conf: No such file or directory" ] || fail "a missing file: $out"
    [ "$(sj a 'json.dumps({k: s[k] for k in s if k not in ("quv0", "ccmp", "lzo", "fragments", "devices", "endpoints", "wire", "hint")}, sort_keys=True)')" = "$before" ] ||
        fail "a refused file changed the unit"

    # quvd --config: applied before quvd says it runs; a bad file stops
    # quvd before it mounts anything; a missing --config-if-exists file is
    # skipped.
    qn_quvd_stop a || fail "quvd of unit a exited with $?"
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd --config did not start"
    qn_wait 5 grep -q "quvd: running" "$QN_TMP/a/quvd.log" || fail "quvd --config: $(cat "$QN_TMP/a/quvd.log")"
    grep -q "quvd: applied $conf" "$QN_TMP/a/quvd.log" || fail "quvd --config: $(cat "$QN_TMP/a/quvd.log")"
    [ "$(settings_of a)" = "$want" ] || fail "quvd --config gave $(settings_of a)"
    qn_in a ip addr add "${IP[a]}/24" dev quv0
    qn_in a ip link set quv0 up
    ping_ok a b
    qn_quvd_stop a || fail "quvd of unit a exited with $?"
    rc=0
    out=$(nsenter --net="/run/netns/$(qn_ns a)" -- "$QUVD" --dev-dir "$(qn_dev a)" --config "$QN_TMP/bad.conf" 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && [ "$out" = "quvd: configuration: $QN_TMP/bad.conf:2: key-file: $QN_TMP/bad.key: the key must be exactly 32 hex digits (16 bytes)" ] ||
        fail "quvd --config of a bad file: exit $rc: $out"
    qn_mounted "$(qn_dev a)" && fail "quvd with a bad file mounted its device files"
    qn_quvd_start a "${MAC[a]}" --config-if-exists "$QN_TMP/none.conf" || fail "quvd --config-if-exists of a missing file"
    sj_is a 's["interface"]["state"]' unbound
}

# Under systemd's notify protocol quvd says READY=1 once its device files
# are up and its configuration applied, and STOPPING=1 when it stops.
t_notify() {
    local sock=$QN_TMP/notify.sock conf=$QN_TMP/unit.conf
    qn_pair
    write_conf "$conf" "[tunnel]" "bind = on" "max-payload = 700"
    qn_bg "$QN_TMP/notify.out" "$QN_TMP/notify.err" python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("listening", flush=True)
for _ in range(2):
    msg = s.recv(4096).decode()
    state = "-"
    if msg == "READY=1":
        # What quvctl sees at that moment.
        state = open(sys.argv[2] + "/status").read()
    print(msg, "max_payload 700" in state, "interface_state bound" in state, flush=True)' "$sock" "$(qn_dev a)"
    qn_wait 5 grep -q listening "$QN_TMP/notify.out" || fail "the notify listener did not start: $(cat "$QN_TMP/notify.err")"
    export NOTIFY_SOCKET=$sock
    qn_quvd_start a "${MAC[a]}" --config "$conf" || fail "quvd did not start"
    unset NOTIFY_SOCKET
    qn_wait 5 grep -q READY "$QN_TMP/notify.out" || fail "no READY=1: $(cat "$QN_TMP/notify.out" "$QN_TMP/notify.err")"
    qn_quvd_stop a || fail "quvd exited with $?"
    qn_wait 5 grep -q STOPPING "$QN_TMP/notify.out" || fail "no STOPPING=1: $(cat "$QN_TMP/notify.out")"
    [ "$(cat "$QN_TMP/notify.out")" = "listening
READY=1 True True
STOPPING=1 False False" ] || fail "notifications: $(cat "$QN_TMP/notify.out" "$QN_TMP/notify.err")"
}
