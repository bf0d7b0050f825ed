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

# quvctl's usage errors, its device directory, Ctrl-C (also while quvd is
# stopped), files held by other receivers, key files.

# A blocked receive ends at once on SIGINT, with exit code 130.
t_recv_sigint() {
    local kind rc
    start_units
    for kind in mgmt eapol hmb; do
        recv_start a "$kind"
        kill -INT "$RECV_PID"
        rc=0
        qn_wait_exit "$RECV_PID" 3 || rc=$?
        [ "$rc" -ne 124 ] || fail "$kind recv still runs after SIGINT"
        [ "$rc" -eq 130 ] || fail "$kind recv ended with $rc after SIGINT: $(cat "$QN_TMP/recv.err")"
        grep -q "interrupted by SIGINT" "$QN_TMP/recv.err" || fail "$kind recv: $(cat "$QN_TMP/recv.err")"
    done
}

# quvctl refuses bad usage with exit code 2 and one line, before any device
# call: numbers are decimal or 0x hex (a leading zero is not read as octal)
# within the named range, addresses are six hex pairs with ':' or '-'. The
# forms it takes reach the module as given.
t_ctl_usage() {
    local log=$QN_TMP/a/quvd.log want args argv rc out g
    start_units
    while IFS='|' read -r want args; do
        read -ra argv <<<"$args"
        rc=0
        out=$(qn_ctl a "${argv[@]}" 2>&1 </dev/null) || rc=$?
        [ "$rc" -eq 2 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -qF -- "$want" <<<"$out" ||
            fail "quvctl $args: exit $rc, expected 2 and one line with '$want': $out"
    done <<'CASES'
max-payload: '010' is not a number from 64 to 4294967295 (decimal without a leading zero, or hex after 0x)|max-payload 010
max-payload: '-1' is not a number from 64 to 4294967295|max-payload -1
max-payload: 'abc' is not a number from 64 to 4294967295|max-payload abc
max-payload: '4294967296' is not a number from 64 to 4294967295|max-payload 4294967296
max-payload: '0x' is not a number from 64 to 4294967295|max-payload 0x
debug level: '010' is not a number from -2147483648 to 2147483647|debug frameproc 010
mgmt recv: --count: '0' is not a number from 1 to 4294967295|mgmt recv --count 0
hmb test number: '0x10000' is not a number from 0 to 65535|hmb test 0x10000
mgmt send: --type: '07' is not a number from 0 to 65535|mgmt send --type 07
radio-addr: '2:0:0:0:99:1' is not a hardware address|radio-addr 2:0:0:0:99:1
radio-addr: '02:00-00-00-99-01' is not a hardware address|radio-addr 02:00-00-00-99-01
eapol send: --dst: '02:00:00:00:99' is not a hardware address|eapol send --dst 02:00:00:00:99 --src 02:00:00:00:99:01 00
quvctl: unknown option --bogus (see quvctl --help)|--bogus
traffic: unknown option --frobnicate|traffic --frobnicate on
CASES
    qn_ctl a max-payload 0x258
    qn_ctl a radio-addr 02-00-00-00-AA-0F
    qn_ctl a debug frameproc -0x1
    grep -q "QUVMGMT_IOC_SET_MAX_PYLD set to 600$" "$log" || fail "max-payload 0x258 did not set 600"
    grep -q "radio addr set to 02:00:00:00:aa:0f$" "$log" || fail "radio-addr with '-' was not taken"
    for g in key mgmt hmb eapol; do
        out=$(qn_ctl a "$g" --help) || fail "quvctl $g --help exited with $?"
        grep -q "^  $g " <<<"$out" || fail "quvctl $g --help lists no $g command: $out"
        out=$(qn_ctl a help "$g") && grep -q "^  $g " <<<"$out" || fail "quvctl help $g: $out"
    done
    "$QUVCTL" --version | grep -Eq '^quvctl \(quv\) [0-9]+\.[0-9]+' || fail "quvctl --version: $("$QUVCTL" --version 2>&1)"
}

# quvctl talks to a quvd mount only: a plain directory, another file
# system's mount and a missing directory are refused before any call, with
# one line, and nothing is written into them. A symbolic link to a quvd
# mount is followed.
t_dev_dir() {
    local plain=$QN_TMP/plain other=$QN_TMP/other/dev
    start_units
    mkdir -p "$plain" "$other"
    mount -t tmpfs quvtest "$other"
    check_refused() { # DIR EXPECTED
        local cmd rc out
        for cmd in "traffic on" "mgmt send --type 1 0001" "endpoints"; do
            rc=0
            # shellcheck disable=SC2086
            out=$("$QUVCTL" --dev-dir "$1" $cmd 2>&1) || rc=$?
            [ "$rc" -eq 1 ] && [ "$out" = "quvctl: $2" ] || fail "quvctl --dev-dir $1 $cmd: exit $rc: $out"
        done
        [ ! -d "$1" ] || [ -z "$(ls -A "$1")" ] || fail "quvctl wrote into $1: $(ls -A "$1")"
    }
    check_refused "$plain" "$plain is not a quvd device directory: nothing is mounted there (is quvd running, with this --dev-dir?)"
    check_refused "$other" "$other is not a quvd device directory: quvtest (tmpfs) is mounted there"
    check_refused "$QN_TMP/none" "$QN_TMP/none: No such file or directory (is quvd running, with this --dev-dir?)"
    umount "$other"
    ln -s "$(qn_dev a)" "$QN_TMP/link"
    "$QUVCTL" --dev-dir "$QN_TMP/link" traffic on || fail "quvctl through a link to the device directory"
    "$QUVCTL" --dev-dir "$(qn_dev a)/" traffic on || fail "quvctl with a trailing '/'"
}

# int_ends PID WHAT: SIGINT to PID ends it within a second, with exit 130.
int_ends() {
    local t0 rc=0 ms
    t0=$(date +%s%N)
    kill -INT "$1"
    qn_wait_exit "$1" 3 || rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$rc" -ne 124 ] || fail "$2 still runs after SIGINT"
    [ "$rc" -eq 130 ] || fail "$2 ended with $rc after SIGINT"
    [ "$ms" -lt 1000 ] || fail "$2 took $ms ms to end after SIGINT"
    [ -z "${E2E_VERBOSE:-}" ] || echo "$2 ended $ms ms after SIGINT" >&2
}

# Ctrl-C ends any quvctl command at once with exit code 130, also while its
# quvd is stopped (SIGSTOP): a settings call made while quvd is stopped, and
# a receive that waited when quvd stopped. Once quvd goes on, what the
# stopped calls held is given back: the device takes two files again.
t_stopped() {
    local quvd dev ctl
    start_units
    dev=$(qn_dev a)
    quvd=${QN_QUVD_PID[a]}
    kill -STOP "$quvd"
    qn_bg "$QN_TMP/ctl.out" "$QN_TMP/ctl.err" "$QUVCTL" --dev-dir "$dev" traffic on
    ctl=$QN_BG_PID
    sleep 0.3
    qn_alive "$ctl" || fail "traffic on returned while quvd was stopped: $(cat "$QN_TMP/ctl.err")"
    int_ends "$ctl" "traffic on against a stopped quvd"
    kill -CONT "$quvd"
    recv_start a mgmt
    kill -STOP "$quvd"
    sleep 0.3
    int_ends "$RECV_PID" "mgmt recv whose quvd stopped"
    grep -q "interrupted by SIGINT; quvd does not answer (stopped?)" "$QN_TMP/recv.err" ||
        fail "mgmt recv: $(cat "$QN_TMP/recv.err")"
    kill -CONT "$quvd"
    qn_wait 5 sh -c "exec 3<'$dev/quvmgmt' 4<'$dev/quvmgmt'" || fail "quvmgmt's files were not given back"
    qn_ctl a traffic on || fail "quvd does not answer after SIGCONT"
}

# Two receivers hold quvmgmt's two files: a settings call tries for two
# seconds, then says who holds them; a file freed within that time is
# taken. Twenty calls at once all succeed.
t_busy() {
    local dev r1 r2 rc out t0 ms pids p
    start_units
    dev=$(qn_dev a)
    qn_bg /dev/null "$QN_TMP/r1.err" "$QUVCTL" --dev-dir "$dev" mgmt recv
    r1=$QN_BG_PID
    qn_bg /dev/null "$QN_TMP/r2.err" "$QUVCTL" --dev-dir "$dev" mgmt recv
    r2=$QN_BG_PID
    qn_wait_open "$r1" "$dev/quvmgmt" && qn_wait_open "$r2" "$dev/quvmgmt" || fail "the receivers did not open quvmgmt"
    t0=$(date +%s%N)
    rc=0
    out=$(qn_ctl a traffic on 2>&1) || rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$rc" -eq 1 ] || fail "traffic on with both files held: exit $rc: $out"
    [ "$ms" -ge 1900 ] || fail "traffic on gave up after $ms ms"
    grep -qF "open $dev/quvmgmt: Device or resource busy: a device takes two open files at most, and 2 are open, held by quvctl mgmt recv (pid " <<<"$out" ||
        fail "the busy error: $out"
    [ "$(grep -o "quvctl mgmt recv (pid [0-9]*)" <<<"$out" | wc -l)" -eq 2 ] || fail "the busy error names not both holders: $out"
    (sleep 0.5 && kill -INT "$r1") &
    qn_ctl a traffic on || fail "traffic on did not take the file freed after 0.5 s"
    kill -INT "$r2"
    pids=()
    for _ in $(seq 20); do
        qn_ctl a debug hmb 3 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || fail "one of 20 parallel calls failed"; done
}

# A key file that other users can read or write, or that another user owns,
# is refused with the reason; root's own 0600 file is taken.
t_key_file() {
    local key=$QN_TMP/group.key spec mode why rc out
    start_units
    printf '%s\n' "$KEY1" >"$key"
    for spec in "644:can be read by other users" "640:can be read by other users" "604:can be read by other users" \
        "620:can be written by other users" "602:can be written by other users" "666:can be written by other users"; do
        mode=${spec%%:*}
        why=${spec#*:}
        chmod "$mode" "$key"
        rc=0
        out=$(qn_ctl a key set --file "$key" 2>&1) || rc=$?
        [ "$rc" -eq 1 ] && [ "$out" = "quvctl: key set: refused: the key file $key $why: chmod 600 it" ] ||
            fail "key file mode $mode: exit $rc: $out"
    done
    chmod 600 "$key"
    chown 65534 "$key"
    rc=0
    out=$(qn_ctl a key set --file "$key" 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && grep -qF "refused: the key file $key belongs to another user (uid 65534)" <<<"$out" ||
        fail "a key file of uid 65534: exit $rc: $out"
    chown 0 "$key"
    qn_ctl a key set --file "$key" || fail "root's 0600 key file was refused"
}
