# quvctl as an operator drives it: calls that a stopped quvd does not answer
# end after the timeout; the service's instances by name (-n NAME,
# QUV_INSTANCE); the usage errors of mgmt send and max-payload; what apply
# reports. Sourced by e2e.sh after its helpers.

# The instances these tests start outside $QN_TMP/U/dev (below /run/quv or
# a directory of their own), removed by ctl_on_exit on every exit path.
CTL_DIRS=()
CTL_MADE_RUN_QUV=""

# ctl_on_exit RC: e2e.sh's exit report, then the instances' quvd, mounts and
# directories (qn_cleanup knows only $QN_TMP/U/dev).
ctl_on_exit() {
    local dir u
    on_exit "$1"
    # A stopped quvd would not end at SIGTERM.
    [ -z "${STOPPED_PID:-}" ] || kill -CONT "$STOPPED_PID" 2>/dev/null || true
    for u in "${!QN_QUVD_PID[@]}"; do qn_quvd_stop "$u" >/dev/null 2>&1 || true; done
    for dir in "${CTL_DIRS[@]}"; do
        if qn_listed_mount "$dir"; then
            fusermount3 -u -z "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
        fi
        # Only when empty: quvd removes what it made itself.
        rmdir "$dir" 2>/dev/null || true
    done
    [ -z "$CTL_MADE_RUN_QUV" ] || rmdir /run/quv 2>/dev/null || true
}

# ctl_quvd_at U DIR: unit U's quvd (in U's namespace, with U's address) with
# its device files in DIR.
ctl_quvd_at() {
    local u=$1 dir=$2
    QN_ON_EXIT=ctl_on_exit
    [ -e /run/quv ] || CTL_MADE_RUN_QUV=1
    CTL_DIRS+=("$dir")
    mkdir -p "$QN_TMP/$u"
    nsenter --net="/run/netns/$(qn_ns "$u")" -- \
        "$QUVD" --dev-dir "$dir" --hwaddr "${MAC[$u]}" >"$QN_TMP/$u/quvd.log" 2>&1 &
    QN_QUVD_PID[$u]=$!
    qn_wait 10 eval "[ -e '$dir/quvepdb' ] || ! qn_alive ${QN_QUVD_PID[$u]}" || true
    qn_mounted "$dir" && [ -e "$dir/quvepdb" ] || fail "quvd of unit $u at $dir did not come up: $(cat "$QN_TMP/$u/quvd.log")"
}

# ctl_refused RC EXPECTED-LINE QUVCTL-ARGS...: quvctl exits with RC and says
# exactly one line, EXPECTED-LINE.
ctl_refused() {
    local want_rc=$1 want=$2 rc=0 out
    shift 2
    out=$("$QUVCTL" "$@" 2>&1 </dev/null) || rc=$?
    [ "$rc" -eq "$want_rc" ] && [ "$out" = "$want" ] ||
        fail "quvctl $*: exit $rc, expected $want_rc and the line
$want
got
$out"
}

# Every command that talks to a stopped quvd gives up after the timeout
# (--timeout, 5 s by default) with exit code 3 and one line naming the call,
# and none of the calls it gave up on is made once quvd goes on. --timeout 0
# waits as long as it takes.
t_ctl_timeout() {
    local dev quvd key conf want args argv rc out t0 ms wait_pid
    start_units
    dev=$(qn_dev a)
    quvd=${QN_QUVD_PID[a]}
    key=$QN_TMP/unit.key
    qn_new_key "$key"
    conf=$QN_TMP/unit.conf
    write_conf "$conf" "[tunnel]" "traffic = on" "max-payload = 1000"
    STOPPED_PID=$quvd
    kill -STOP "$quvd"
    # @ stands for the words that end each line.
    while IFS='|' read -r want args; do
        read -ra argv <<<"$args"
        want=${want//@/: quvd does not answer (stopped?) after 1 s}
        t0=$(date +%s%N)
        ctl_refused 3 "quvctl: $want" --dev-dir "$dev" --timeout 1 "${argv[@]}"
        ms=$((($(date +%s%N) - t0) / 1000000))
        [ "$ms" -ge 1000 ] && [ "$ms" -lt 2500 ] || fail "quvctl $args gave up after $ms ms, not after 1 s"
    done <<CASES
status: open $dev/status@|status
status: open $dev/status@|status --json
traffic: open $dev/quvmgmt@|traffic on
max-payload: open $dev/quvmgmt@|max-payload 1000
key set: open $dev/quvsec@|key set --file $key
key clear: open $dev/quvsec@|key clear
mgmt send: open $dev/quvmgmt@|mgmt send --type 1 --src ${MAC[a]} --to ff:ff:ff:ff:ff:ff
hmb test: open $dev/quvhmb@|hmb test 7
endpoints: open $dev/quvepdb@|endpoints
mgmt recv: open $dev/quvmgmt@|mgmt recv --count 1
apply: $conf:3: max-payload: open $dev/quvmgmt@ (nothing was changed)|apply $conf
CASES
    # The default, and the option's other spellings.
    t0=$(date +%s%N)
    ctl_refused 3 "quvctl: traffic: open $dev/quvmgmt: quvd does not answer (stopped?) after 5 s" --dev-dir "$dev" traffic on
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$ms" -ge 5000 ] && [ "$ms" -lt 6500 ] || fail "traffic on gave up after $ms ms, not after the default 5 s"
    ctl_refused 3 "quvctl: status: open $dev/status: quvd does not answer (stopped?) after 0.25 s" \
        status --timeout=0.25 --dev-dir "$dev"
    # --timeout 0: as long as it takes, which is until quvd goes on.
    qn_bg "$QN_TMP/wait.out" "$QN_TMP/wait.err" "$QUVCTL" --dev-dir "$dev" --timeout 0 traffic on
    wait_pid=$QN_BG_PID
    sleep 1.5
    qn_alive "$wait_pid" || fail "traffic on with --timeout 0 returned while quvd was stopped: $(cat "$QN_TMP/wait.err")"
    kill -CONT "$quvd"
    STOPPED_PID=""
    rc=0
    qn_wait_exit "$wait_pid" 5 || rc=$?
    [ "$rc" -eq 0 ] || fail "traffic on with --timeout 0 ended with $rc once quvd went on: $(cat "$QN_TMP/wait.err")"
    # What timed out was not made: only the waiting traffic on was. The
    # children that gave up have given their files back.
    qn_wait 5 sh -c "exec 3<'$dev/quvmgmt' 4<'$dev/quvmgmt' 5<'$dev/quvsec' 6<'$dev/quvsec'" ||
        fail "the files of the calls that timed out were not given back"
    sj_is a 's["traffic"], s["max_payload"], s["keys"]["current"]["installed"]' "(True, 1492, False)"
    [ "$(pgrep -c -f "^$QUVCTL --dev-dir $dev" || true)" -eq 0 ] || fail "quvctl processes are left: $(pgrep -a -f "^$QUVCTL")"
    out=$(qn_ctl a --timeout 1 status) || fail "status once quvd went on: $out"
}

# -n NAME and QUV_INSTANCE=NAME talk to the instance NAME (/run/quv/NAME,
# as quvd@NAME.service runs it), --dev-dir wins over both, and a directory
# that holds no quvd but instances below it lists them.
t_ctl_instance() {
    local ia="e2e-ctl-$$-a" ib="e2e-ctl-$$-b" out args
    qn_pair
    ctl_quvd_at a "/run/quv/$ia"
    ctl_quvd_at b "/run/quv/$ib"
    # Which unit a command reached: its traffic switch.
    traffic_of() { "$QUVCTL" --dev-dir "/run/quv/$1" status --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["traffic"])'; }
    "$QUVCTL" -n "$ia" traffic on || fail "quvctl -n $ia traffic on"
    [ "$(traffic_of "$ia")" = True ] && [ "$(traffic_of "$ib")" = False ] || fail "-n $ia did not reach unit a alone"
    QUV_INSTANCE=$ib "$QUVCTL" traffic on || fail "QUV_INSTANCE=$ib quvctl traffic on"
    [ "$(traffic_of "$ib")" = True ] || fail "QUV_INSTANCE=$ib did not reach unit b"
    QUV_INSTANCE=$ib "$QUVCTL" -n "$ia" traffic off || fail "quvctl -n $ia with QUV_INSTANCE=$ib"
    [ "$(traffic_of "$ia")" = False ] && [ "$(traffic_of "$ib")" = True ] || fail "-n did not win over QUV_INSTANCE"
    QUV_INSTANCE=$ib "$QUVCTL" --instance="$ia" traffic off --dev-dir "/run/quv/$ib" ||
        fail "--dev-dir with --instance and QUV_INSTANCE"
    [ "$(traffic_of "$ia")" = False ] && [ "$(traffic_of "$ib")" = False ] || fail "--dev-dir did not win"
    "$QUVCTL" -n "$ia" status | grep -q "^quv unit" || fail "quvctl -n $ia status: $("$QUVCTL" -n "$ia" status 2>&1)"
    "$QUVCTL" -n "$ia" endpoints >/dev/null || fail "quvctl -n $ia endpoints"

    # A missing instance; the running ones are named (other instances of
    # this host may be among them).
    out=$("$QUVCTL" -n "none-$$" status 2>&1) && fail "quvctl -n none-$$ succeeded"
    [[ "$out" == "quvctl: /run/quv/none-$$: No such file or directory (is quvd@none-$$ running? running instances: "*"$ia, $ib"*")" ]] ||
        fail "quvctl -n none-$$: $out"
    # /run/quv itself, by default and named: its instances, and -n.
    if ! qn_listed_mount /run/quv; then
        for args in "status" "--dev-dir /run/quv/ status"; do
            # shellcheck disable=SC2086
            out=$(env -u QUV_INSTANCE "$QUVCTL" $args 2>&1) && fail "quvctl $args succeeded on /run/quv"
            [[ "$out" =~ ^quvctl:\ /run/quv/?\ is\ not\ a\ quvd\ device\ directory:\ nothing\ is\ mounted\ there\;\ instances\ here:\ .*$ia,\ $ib.*\;\ use\ -n\ NAME$ ]] ||
                fail "quvctl $args: $out"
        done
    fi
}

# quvd@NAME's directories are below /run/quv; elsewhere quvctl says how to
# reach the instances below a directory, and says nothing of instances
# where there are none.
t_ctl_instance_list() {
    local inst=$QN_TMP/inst d
    qn_pair
    mkdir -p "$inst"
    ctl_quvd_at b "$inst/zz"
    ctl_quvd_at a "$inst/b c"
    for d in "$inst" "$inst/"; do
        ctl_refused 1 "quvctl: $d is not a quvd device directory: nothing is mounted there; instances here: b c, zz; use --dev-dir $inst/NAME" \
            --dev-dir "$d" traffic on
    done
    # A plain directory below an instance's directory is no instance.
    ctl_refused 1 "quvctl: $inst/zz/none: No such file or directory (is quvd running, with this --dev-dir?)" \
        --dev-dir "$inst/zz/none" status
    # Through an instance found that way.
    "$QUVCTL" --dev-dir "$inst/b c" traffic on || fail "quvctl --dev-dir '$inst/b c' traffic on"
}

# Usage errors of quvctl's own options, of mgmt send without a type and of
# maximum payloads that make no sense: exit 2, one line, nothing sent or
# set. The values max-payload takes are set as given.
t_ctl_usage_values() {
    local dev log=$QN_TMP/a/quvd.log want args argv tail v out
    units_up
    dev=$(qn_dev a)
    recv_start b mgmt --count 1 --hex
    tail="' is not an instance name: give the NAME of quvd@NAME, whose device files are in /run/quv/NAME"
    while IFS='|' read -r want args; do
        read -ra argv <<<"$args"
        ctl_refused 2 "quvctl: $want" --dev-dir "$dev" "${argv[@]}"
    done <<CASES
mgmt send: give --type N (the discovery type: 1 request, 2 to 6 reply kinds) (see quvctl mgmt send --help)|mgmt send --src ${MAC[a]} --to ff:ff:ff:ff:ff:ff 0001
mgmt send: give --type N (the discovery type: 1 request, 2 to 6 reply kinds) (see quvctl mgmt send --help)|mgmt send --hex
max-payload: '0' is not a number from 64 to 4294967295 (the second part of a split frame carries at least 64 bytes) (see quvctl max-payload --help)|max-payload 0
max-payload: '63' is not a number from 64 to 4294967295 (the second part of a split frame carries at least 64 bytes) (see quvctl max-payload --help)|max-payload 63
max-payload: '0x3f' is not a number from 64 to 4294967295 (the second part of a split frame carries at least 64 bytes) (see quvctl max-payload --help)|max-payload 0x3f
--timeout: '-1' is not a number of seconds from 0 to 1000000 (up to three decimals after a '.'; 0 waits for ever)|--timeout -1 status
--timeout: '1.5s' is not a number of seconds from 0 to 1000000 (up to three decimals after a '.'; 0 waits for ever)|status --timeout=1.5s
--timeout needs a value|status --timeout
-n: 'a/b$tail|-n a/b status
--instance: '..$tail|--instance .. status
-n needs a value|status -n
CASES
    # A bad QUV_INSTANCE is refused when it would name the directory.
    out=$(QUV_INSTANCE=../x "$QUVCTL" status 2>&1) && fail "QUV_INSTANCE=../x was taken"
    [ "$out" = "quvctl: QUV_INSTANCE: '../x$tail" ] || fail "QUV_INSTANCE=../x: $out"
    QUV_INSTANCE=../x "$QUVCTL" --dev-dir "$dev" status >/dev/null || fail "QUV_INSTANCE counted beside --dev-dir"
    grep -q "SET_MAX_PYLD set to" "$log" && fail "a refused max-payload was set: $(grep "SET_MAX_PYLD" "$log")"
    sj_is a 's["max_payload"]' 1492
    # The refused messages went nowhere: b receives the first one sent with
    # a type, as type 1.
    qn_ctl a mgmt send --type 1 --src "${MAC[a]}" --to ff:ff:ff:ff:ff:ff 0000000000000000000000000000000000000000000000cafe
    qn_wait_exit "$RECV_PID" 5 || fail "b received nothing: $(cat "$QN_TMP/recv.err")"
    [ "$(cut -c1-4 "$QN_TMP/recv.out")" = 0001 ] && grep -q "cafe" "$QN_TMP/recv.out" ||
        fail "b received $(cat "$QN_TMP/recv.out")"
    # The smallest payload, the largest that still splits, and no split at
    # all: each set as given (the log prints it as a signed number).
    for v in 64 0x7fffffff 0x80000000 4294967295; do
        qn_ctl a max-payload "$v" || fail "max-payload $v was refused"
        sj_is a 's["max_payload"]' "$(($v))"
    done
    grep -q "QUVMGMT_IOC_SET_MAX_PYLD set to 64$" "$log" || fail "max-payload 64 was not set"
    qn_ctl a max-payload 1492
    # The help says what the values mean.
    out=$(qn_ctl a max-payload --help)
    grep -q "So N is from 64 to 4294967295" <<<"$out" && grep -q "2147483648 (0x80000000) on nothing is split" <<<"$out" ||
        fail "max-payload --help: $out"
    qn_ctl a mgmt send --help | grep -q "^usage: quvctl \[OPTIONS\] mgmt send --type N " || fail "mgmt send --help"
}

# apply prints what it applied in file order, and --check "FILE: ok"; a
# setting that fails names its line, the lines applied before it (in file
# order, though the calls go in their own order) and the lines not applied.
t_ctl_apply_report() {
    local conf=$QN_TMP/unit.conf key=$QN_TMP/unit.key dev out rc
    qn_pair
    # eth1 maps to an interface that does not exist: bind fails.
    qn_quvd_start a "${MAC[a]}" --interface eth1=nosuch0 || fail "quvd of unit a did not start"
    dev=$(qn_dev a)
    qn_new_key "$key"
    write_conf "$conf" "[tunnel]" "traffic = on" "bind = on" "compress = on" "max-payload = 0x400" \
        "key-file = unit.key" "" "[debug]" "all = 4" "frameproc = 7"
    out=$(qn_ctl a apply --check "$conf" 2>&1) || fail "apply --check: $out"
    [ "$out" = "$conf: ok" ] || fail "apply --check said: $out"
    rc=0
    out=$(qn_ctl a apply "$conf" 2>"$QN_TMP/apply.err") || rc=$?
    [ "$rc" -eq 1 ] && [ -z "$out" ] || fail "apply with bind failing: exit $rc, output $out"
    [ "$(cat "$QN_TMP/apply.err")" = "quvctl: apply: $conf:3: bind: QUVMGMT_IOC_SET_IF on $dev/quvmgmt: No such device: no interface eth1 (host interface nosuch0) (applied: lines 4, 5, 6, 9, 10; not applied: line 2)" ] ||
        fail "apply with bind failing said: $(cat "$QN_TMP/apply.err")"
    sj_is a 's["traffic"], s["compress"], s["max_payload"], s["keys"]["current"]["installed"], s["debug"]["frameproc"]' \
        "(False, True, 1024, True, 7)"
    # The first call failing changes nothing.
    write_conf "$conf" "[tunnel]" "bind = on" "traffic = on"
    ctl_refused 1 "quvctl: apply: $conf:2: bind: QUVMGMT_IOC_SET_IF on $dev/quvmgmt: No such device: no interface eth1 (host interface nosuch0) (nothing was changed)" \
        --dev-dir "$dev" apply "$conf"
    # Success: every line, once each, in file order.
    write_conf "$conf" "[tunnel]" "traffic = on" "compress = off" "max-payload = 1492" "key-file = unit.key" \
        "radio-addr = 02-00-00-00-AA-01" "[debug]" "frameproc = 6" "all = 3"
    out=$(qn_ctl a apply "$conf" 2>&1) || fail "apply of a good file: $out"
    [ "$out" = "applied $conf:2: traffic = on
applied $conf:3: compress = off
applied $conf:4: max-payload = 1492
applied $conf:5: key-file = unit.key
applied $conf:6: radio-addr = 02-00-00-00-AA-01
applied $conf:8: debug frameproc = 6
applied $conf:9: debug all = 3" ] || fail "apply of a good file said:
$out"
    sj_is a 's["traffic"], s["compress"], s["radio_addr"], s["debug"]["frameproc"], s["debug"]["core"]' \
        "(True, False, '02:00:00:00:aa:01', 6, 3)"
    # A value goes to the terminal with its control bytes escaped.
    cp "$key" "$QN_TMP/k"$'\e'"[2Jx.key"
    write_conf "$conf" "[tunnel]" "key-file = k"$'\e'"[2Jx.key"
    out=$(qn_ctl a apply "$conf" 2>&1) || fail "apply of a key file with an escape in its name: $out"
    [ "$out" = "applied $conf:2: key-file = k\x1b[2Jx.key" ] || fail "apply printed: $(printf '%q' "$out")"
    # A file that sets nothing.
    write_conf "$conf" "# nothing"
    out=$(qn_ctl a apply "$conf" 2>&1) && [ -z "$out" ] || fail "apply of an empty file: $out"
}
