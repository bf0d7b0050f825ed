# The files quvd and quvctl read, and what their messages show of input.
# Sourced by e2e.sh after its shared helpers.
#
# Every call that could wait on a FIFO runs under timeout 10, so that a
# regression fails the test (exit 124) instead of hanging it.

# files_ctl U ARGS...: quvctl on unit U's device files, ended after 10 s.
files_ctl() {
    local u=$1
    shift
    timeout 10 "$QUVCTL" --dev-dir "$(qn_dev "$u")" "$@"
}

# files_quvd ARGS...: a quvd in unit a's namespace on a device directory of
# its own (one that is refused never mounts it), ended after 10 s.
files_quvd() {
    timeout 10 nsenter --net="/run/netns/$(qn_ns a)" -- "$QUVD" --dev-dir "$QN_TMP/other/dev" "$@"
}

# files_refused WANT CMD...: CMD exits with 1 at once and prints the one
# line WANT, without a raw control byte.
files_refused() {
    local want=$1 rc=0 out
    shift
    out=$("$@" 2>&1 </dev/null) || rc=$?
    [ "$rc" -ne 124 ] || fail "$* waited (killed after 10 s)"
    [ "$rc" -eq 1 ] && [ "$out" = "$want" ] || fail "$*: exit $rc, expected 1 and
$want
got
$out"
    ! LC_ALL=C grep -q '[[:cntrl:]]' <<<"$out" || fail "$*: a raw control byte in: $(printf '%q' "$out")"
}

# A FIFO as the key file of key set, as the configuration file of apply and
# of quvd --config (and --config-if-exists: it exists), and as the key file
# a configuration names: one line naming it, nothing waits, nothing changes.
t_files_fifo() {
    local fifo=$QN_TMP/fifo conf=$QN_TMP/unit.conf
    start_units
    mkfifo -m 600 "$fifo"
    files_refused "quvctl: key set: $fifo is a FIFO, not a regular file" files_ctl a key set --file "$fifo"
    files_refused "quvctl: apply: $fifo: a FIFO, not a regular file" files_ctl a apply "$fifo"
    files_refused "quvctl: apply: $fifo: a FIFO, not a regular file" files_ctl a apply --check "$fifo"
    write_conf "$conf" "[tunnel]" "key-file = fifo" "encrypt = on"
    files_refused "quvctl: apply: $conf:2: key-file: $fifo is a FIFO, not a regular file" files_ctl a apply "$conf"
    sj_is a 's["keys"]["current"]["installed"], s["encrypt"]' "(False, False)"

    files_refused "quvd: configuration: $fifo: a FIFO, not a regular file" files_quvd --config "$fifo"
    files_refused "quvd: configuration: $fifo: a FIFO, not a regular file" files_quvd --config-if-exists "$fifo"
    files_refused "quvd: configuration: $conf:2: key-file: $fifo is a FIFO, not a regular file" \
        files_quvd --config "$conf"
    ! qn_listed_mount "$QN_TMP/other/dev" || fail "a refused quvd mounted its device files"

    # A directory and a device, likewise.
    files_refused "quvctl: key set: $QN_TMP is a directory, not a regular file" files_ctl a key set --file "$QN_TMP"
    files_refused "quvctl: apply: /dev/zero: a character device, not a regular file" files_ctl a apply /dev/zero
    files_refused "quvd: configuration: $QN_TMP: a directory, not a regular file" files_quvd --config "$QN_TMP"
}

# A configuration file that others may write, or that another user owns, is
# refused by apply and by quvd with the reason; through a symbolic link the
# file it leads to is checked. A key file is not taken through a link.
t_files_owner() {
    local conf=$QN_TMP/unit.conf key=$QN_TMP/unit.key link=$QN_TMP/link.conf mode
    start_units
    qn_new_key "$key"
    write_conf "$conf" "[tunnel]" "key-file = unit.key" "encrypt = on"
    for mode in 664 646 666 620; do
        chmod "$mode" "$conf"
        files_refused "quvctl: apply: refused: the configuration file $conf can be written by other users: chmod go-w it" \
            files_ctl a apply "$conf"
        files_refused "quvd: configuration: refused: the configuration file $conf can be written by other users: chmod go-w it" \
            files_quvd --config "$conf"
    done
    chmod 644 "$conf"
    chown 65534 "$conf"
    files_refused "quvctl: apply: refused: the configuration file $conf belongs to another user (uid 65534): chown it to yourself" \
        files_ctl a apply "$conf"
    files_refused "quvd: configuration: refused: the configuration file $conf belongs to another user (uid 65534): chown it to yourself" \
        files_quvd --config-if-exists "$conf"
    sj_is a 's["keys"]["current"]["installed"], s["encrypt"]' "(False, False)"

    # Through a link: the file it leads to is checked, then read.
    ln -s "$conf" "$link"
    files_refused "quvctl: apply: refused: the configuration file $link belongs to another user (uid 65534): chown it to yourself" \
        files_ctl a apply "$link"
    chown 0 "$conf"
    files_ctl a apply "$link" || fail "apply of a link to root's 0644 file was refused"
    sj_is a 's["keys"]["current"]["installed"], s["encrypt"]' "(True, True)"

    # A key file behind a link, given to key set or named by the file.
    ln -s "$key" "$QN_TMP/link.key"
    files_refused "quvctl: key set: $QN_TMP/link.key is a symbolic link, not a regular file: give the key file itself" \
        files_ctl a key set --file "$QN_TMP/link.key"
    write_conf "$conf" "[tunnel]" "key-file = link.key"
    files_refused "quvctl: apply: $conf:2: key-file: $QN_TMP/link.key is a symbolic link, not a regular file: give the key file itself" \
        files_ctl a apply "$conf"
}

# Control bytes from a configuration file, a file name or an argument are
# shown as \xNN, a long quoted part is cut at 80 bytes with "...", and
# UTF-8 text passes.
t_files_escape() {
    local conf=$QN_TMP/unit.conf long rc out odd
    start_units
    printf '[tunnel]\nencrypt = \033[31mon\007\r\n' >"$conf"
    files_refused "quvctl: apply: $conf:2: encrypt: say on or off, not '\\x1b[31mon\\x07'" files_ctl a apply "$conf"
    files_refused "quvd: configuration: $conf:2: encrypt: say on or off, not '\\x1b[31mon\\x07'" files_quvd --config "$conf"
    long=$(printf 'x%.0s' $(seq 1 200))
    printf '[tunnel]\n%s\n' "$long" >"$conf"
    files_refused "quvctl: apply: $conf:2: '${long:0:80}...' is not a setting: write NAME = VALUE" files_ctl a apply "$conf"
    printf '[\033]0;title\007]\n' >"$conf"
    files_refused "quvctl: apply: $conf:1: unknown section [\\x1b]0;title\\x07] (there are [tunnel] and [debug])" \
        files_ctl a apply "$conf"
    odd=$QN_TMP/$'caf\xc3\xa9\x1b[2J.conf'
    printf '[tunnel]\nbind = yes\n' >"$odd"
    files_refused "quvctl: apply: $QN_TMP/café\\x1b[2J.conf:2: bind: say on or off, not 'yes'" files_ctl a apply "$odd"
    files_refused "quvctl: key set: open $QN_TMP/k\\x0dey: No such file or directory" \
        files_ctl a key set --file "$QN_TMP/k"$'\r'"ey"

    # Arguments: usage errors (exit 2), one line each.
    while IFS='|' read -r want args; do
        rc=0
        out=$(eval "files_ctl a $args" 2>&1 </dev/null) || rc=$?
        [ "$rc" -eq 2 ] && [ "$out" = "$want" ] || fail "quvctl $args: exit $rc: $(printf '%q' "$out")"
    done <<'CASES'
quvctl: debug: unknown module '\x1b[2J': say core, mgmt, sec, hmb, epdb, frameproc (or 0 to 5) or all (see quvctl debug --help)|debug $'\e[2J' 3
quvctl: max-payload: '1\x0d2' is not a number from 64 to 4294967295 (see quvctl max-payload --help)|max-payload $'1\r2'
quvctl: radio-addr: '\x07\x9b' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like 02:00:00:00:00:01 (see quvctl radio-addr --help)|radio-addr $'\a\x9b'
quvctl: traffic: unexpected argument '\x7f' (see quvctl traffic --help)|traffic on $'\x7f'
quvctl: unknown option --\x1bc (see quvctl --help)|$'--\ec'
CASES
    rc=0
    out=$(files_ctl a $'wh\x1bat' 2>&1) || rc=$?
    [ "$rc" -eq 2 ] && [ "$out" = "quvctl: unknown command 'wh\\x1bat' (see quvctl --help)" ] ||
        fail "an unknown command: exit $rc: $(printf '%q' "$out")"
    rc=0
    out=$(files_ctl a debug "$long" 3 2>&1) || rc=$?
    [ "$rc" -eq 2 ] && grep -qF "unknown module '${long:0:80}...'" <<<"$out" || fail "a long argument: $out"

    # quvd's own arguments, and getopt's refusals.
    while IFS='|' read -r want args; do
        rc=0
        out=$(eval "files_quvd $args" 2>&1 </dev/null | head -n 1) || true
        [ "$out" = "$want" ] || fail "quvd $args: $(printf '%q' "$out")"
    done <<'CASES'
quvd: --hwaddr wants six pairs of hex digits separated by ':' or '-', like 02:00:00:00:00:01, got '\x1b[31m'|--hwaddr $'\e[31m'
quvd: --interface: the module uses only eth1, never 'et\x08h2'|--interface $'et\bh2=x'
quvd: unrecognized option '--\x1b[2J'|$'--\e[2J'
quvd: unexpected argument '\x07'|$'\a'
quvd: option '--config' requires an argument|--config
quvd: option '--help' doesn't allow an argument|--help=x
CASES
}

# quvd holds the key: it runs with no core file allowed.
t_files_no_core() {
    local pid
    start_units
    pid=${QN_QUVD_PID[a]}
    [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$QUVD")" ] || fail "process $pid is not quvd"
    grep -Eq '^Max core file size +0 +0 +bytes' "/proc/$pid/limits" ||
        fail "quvd may dump core: $(grep 'core' "/proc/$pid/limits")"
}
