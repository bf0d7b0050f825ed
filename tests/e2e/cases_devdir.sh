# shellcheck shell=bash
# The device directory: quvd resolves --dev-dir once, at start, and touches
# only what it made. Renaming a path component while quvd runs, or putting a
# symbolic link in its place that leads to another mount, redirects neither
# the unmount nor the removal of the directories it made. A --dev-dir that
# is itself a symbolic link, or whose name holds control characters, is
# refused.
#
# Sourced by e2e.sh after its helpers. Each case runs one quvd on its own in
# a namespace of its own (no eth1: quvd only warns), with a device
# directory under $QN_TMP/sw; a tmpfs stands for the other mount a link
# could lead to. Every mount under $QN_TMP, and quvd, go at exit, also when
# the case fails.

DD_ROOT=""

# Run at exit before the shared clean-up: quvd stops first (its mount may be
# where the shared clean-up does not look), then every mount left under
# $QN_TMP goes, innermost first, so that nothing removes files inside one.
devdir_on_exit() {
    local rc=$1 u m
    for u in "${!QN_QUVD_PID[@]}"; do
        qn_stop_pid "${QN_QUVD_PID[$u]}" TERM 10 >/dev/null 2>&1 || true
    done
    QN_QUVD_PID=()
    for _ in 1 2 3; do
        while read -r m; do
            umount -l "$m" 2>/dev/null || true
        done < <(devdir_mounts_under "$(devdir_top)" | sort -r)
    done
    on_exit "$rc"
}

# devdir_mounts_under DIR: the mount points under DIR, one a line (paths
# here hold no blanks, so mountinfo's escapes do not arise).
devdir_mounts_under() { awk -v d="$1/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo; }
# $QN_TMP as mountinfo and quvd's messages have it: resolved.
devdir_top() { (cd "$QN_TMP" && pwd -P); }

# devdir_quvd_mounts: the fuse.quvd mounts under $QN_TMP, live or dead.
devdir_quvd_mounts() {
    awk -v d="$(devdir_top)/" '{ for (i = 7; i <= NF; i++) if ($i == "-") break }
        index($5, d) == 1 && $(i + 1) == "fuse.quvd" { print $5 }' /proc/self/mountinfo
}

devdir_setup() {
    # shellcheck disable=SC2034 # read by the exit trap of netns.sh
    QN_ON_EXIT=devdir_on_exit
    DD_ROOT=$(devdir_top)/sw
    mkdir -p "$DD_ROOT" "$QN_TMP/a"
    ip netns add "$(qn_ns a)" || fail "cannot create the namespace"
    QN_NETNS+=("$(qn_ns a)")
}

# devdir_tmpfs DIR: a small tmpfs at DIR holding the file "victim".
devdir_tmpfs() {
    mkdir -p "$1"
    mount -t tmpfs -o size=64k quvtest "$1" || fail "cannot mount a tmpfs at $1"
    echo keep >"$1/victim"
}

# devdir_start DIR: quvd in unit a's namespace with --dev-dir DIR; waits
# for its files.
devdir_start() {
    nsenter --net="/run/netns/$(qn_ns a)" -- \
        "$QUVD" --dev-dir "$1" --hwaddr "${MAC[a]}" >"$QN_TMP/a/quvd.log" 2>&1 &
    QN_QUVD_PID[a]=$!
    qn_wait 10 eval "[ -e '$1/quvepdb' ] || ! qn_alive ${QN_QUVD_PID[a]}" || true
    [ -e "$1/quvepdb" ] || fail "quvd with --dev-dir $1 did not come up: $(qn_quvd_log a)"
}

# devdir_tree: every path under $DD_ROOT, not looking into other mounts.
devdir_tree() { find "$DD_ROOT" -xdev | sort; }

# devdir_swap_case START SWAP GONE WARNING: quvd on START (relative to
# $DD_ROOT, made when missing); while it runs, the shell command SWAP
# (run in $DD_ROOT) renames or replaces a component so that START then
# leads into the tmpfs at $DD_ROOT/evil/...; SIGTERM. Checks: exit 0; the
# tmpfs is still mounted, its file kept; no fuse.quvd mount is left, live
# or dead; the paths that went are exactly GONE (relative, space-separated:
# the directories quvd made, where they are after the swap); the log holds
# each line of WARNING (|-separated, "" for none) and no other warning.
devdir_swap_case() {
    local start=$1 swap=$2 gone=$3 warning=$4 rc=0 before after want p w
    devdir_start "$DD_ROOT/$start"
    (cd "$DD_ROOT" && eval "$swap") || fail "the swap: $swap"
    [ -e "$DD_ROOT/$start/victim" ] || fail "after the swap, $start does not lead into the tmpfs"
    before=$(devdir_tree)
    qn_quvd_stop a || rc=$?
    [ "$rc" -eq 0 ] || fail "quvd exited with $rc: $(qn_quvd_log a)"
    ! grep -q "leak at unload" "$QN_TMP/a/quvd.log" || fail "$(grep "leak at unload" "$QN_TMP/a/quvd.log")"
    mountpoint -q "$DD_ROOT/$start" || fail "the tmpfs that $start leads to was unmounted"
    [ "$(cat "$DD_ROOT/$start/victim" 2>/dev/null)" = keep ] || fail "the file in the tmpfs is gone"
    [ -z "$(devdir_quvd_mounts)" ] || fail "quvd's mount is left behind: $(devdir_quvd_mounts)"
    after=$(devdir_tree)
    want=$before
    for p in $gone; do
        grep -qxF "$DD_ROOT/$p" <<<"$before" || fail "the case is wrong: $p was not there"
        want=$(grep -vxF "$DD_ROOT/$p" <<<"$want")
    done
    [ "$after" = "$want" ] || fail "removed: $(comm -23 <(echo "$before") <(echo "$after") | tr '\n' ' '), wanted: $gone"
    IFS='|' read -r -a w <<<"$warning"
    for p in "${w[@]}"; do
        grep -qxF "quvd: warning: $p" "$QN_TMP/a/quvd.log" || fail "no line 'quvd: warning: $p': $(qn_quvd_log a)"
    done
    [ "$(grep -c "warning: " "$QN_TMP/a/quvd.log")" -eq "$((${#w[@]} + 1))" ] ||
        fail "other warnings: $(grep "warning: " "$QN_TMP/a/quvd.log")"
}

# The parent named through a link that another user could repoint: quvd
# resolved it at start, so repointing it to a directory whose "dev" is a
# tmpfs leaves the tmpfs alone; quvd's mount and the directory it made go
# where they really were.
t_dev_dir_relinked_parent() {
    devdir_setup
    mkdir "$DD_ROOT/real"
    devdir_tmpfs "$DD_ROOT/evil/dev"
    ln -s real "$DD_ROOT/link"
    devdir_swap_case link/dev "ln -sfn evil link" "real/dev" ""
    [ -d "$DD_ROOT/real" ] && [ "$(readlink "$DD_ROOT/link")" = evil ] || fail "the directories around were changed"
}

# A component renamed while quvd runs and a link to the tmpfs's parent put
# in its place: the mount went along with the rename, and quvd unmounts it
# there (saying so); the directory it made is removed from where it is now.
t_dev_dir_renamed_parent() {
    devdir_setup
    mkdir "$DD_ROOT/ctl"
    devdir_tmpfs "$DD_ROOT/evil/dev"
    devdir_swap_case ctl/dev "mv ctl ctl.moved && ln -s evil ctl" "ctl.moved/dev" \
        "the device files' mount moved from $DD_ROOT/ctl/dev to $DD_ROOT/ctl.moved/dev; unmounted it there"
}

# The same when quvd made the whole path: what it made inside the renamed
# directory goes, and the renamed directory whose name now holds a link is
# left, with a line that says so.
t_dev_dir_renamed_made() {
    devdir_setup
    devdir_tmpfs "$DD_ROOT/evil/sub/dev"
    devdir_swap_case made/sub/dev "mv made made.moved && ln -s evil made" "made.moved/sub/dev made.moved/sub" \
        "the device files' mount moved from $DD_ROOT/made/sub/dev to $DD_ROOT/made.moved/sub/dev; unmounted it there|left $DD_ROOT/made: it is no longer the directory quvd made"
}

# The directory quvd made replaced while quvd is stopped (its mount
# detached from outside, the directory renamed, another put in its place):
# once it goes on, quvd ends as its files were unmounted, and the other
# directory stays, with a line that says so.
t_dev_dir_replaced() {
    local rc=0
    devdir_setup
    devdir_start "$DD_ROOT/d/dev"
    STOPPED_PID=${QN_QUVD_PID[a]}
    kill -STOP "$STOPPED_PID"
    umount -l "$DD_ROOT/d/dev"
    mv "$DD_ROOT/d/dev" "$DD_ROOT/d/old"
    mkdir "$DD_ROOT/d/dev"
    kill -CONT "$STOPPED_PID"
    STOPPED_PID=""
    qn_wait_exit "${QN_QUVD_PID[a]}" 10 || rc=$?
    unset "QN_QUVD_PID[a]"
    [ "$rc" -eq 1 ] || fail "quvd exited with $rc: $(qn_quvd_log a)"
    grep -qxF "quvd: the device files at $DD_ROOT/d/dev were unmounted; stopping" "$QN_TMP/a/quvd.log" ||
        fail "no line on the unmount: $(qn_quvd_log a)"
    grep -qxF "quvd: warning: left $DD_ROOT/d/dev: it is no longer the directory quvd made" "$QN_TMP/a/quvd.log" ||
        fail "no warning: $(qn_quvd_log a)"
    [ -d "$DD_ROOT/d/dev" ] && [ -d "$DD_ROOT/d/old" ] || fail "a directory quvd did not make was removed"
    [ -z "$(devdir_quvd_mounts)" ] || fail "quvd's mount is left behind: $(devdir_quvd_mounts)"
}

# --dev-dir naming a symbolic link (to a directory, to a mount, to nothing,
# and with a trailing '/') is refused with one line; nothing is mounted, and
# nothing made or removed.
t_dev_dir_symlink() {
    local spec link target rc out before
    devdir_setup
    mkdir "$DD_ROOT/real"
    devdir_tmpfs "$DD_ROOT/mnt"
    for spec in "to-dir:real" "to-mount:mnt" "dangling:none/dev" "to-dir-slash/:real"; do
        link=${spec%%:*}
        target=${spec#*:}
        ln -s "$target" "$DD_ROOT/${link%/}"
        before=$(devdir_tree)
        rc=0
        # A quvd that took the link would run on: timeout ends it.
        out=$(qn_in a timeout 10 "$QUVD" --dev-dir "$DD_ROOT/$link" 2>&1) || rc=$?
        # The reason is the last line (a warning on eth1 comes before it).
        [ "$rc" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "quvd: cannot use the device directory $DD_ROOT/${link%/}: it is a symbolic link; name the directory itself" ] &&
            [ "$(grep -c "device directory" <<<"$out")" -eq 1 ] || fail "--dev-dir $link (-> $target): exit $rc: $out"
        [ "$(devdir_tree)" = "$before" ] || fail "--dev-dir $link changed the tree"
        [ -z "$(devdir_quvd_mounts)" ] || fail "--dev-dir $link: mounted $(devdir_quvd_mounts)"
    done
    [ "$(cat "$DD_ROOT/mnt/victim")" = keep ] || fail "the tmpfs lost its file"
    # A link on the way is followed, once: the directory it leads to is used.
    ln -s real "$DD_ROOT/via"
    devdir_start "$DD_ROOT/via/dev"
    grep -qF " $DD_ROOT/real/dev " /proc/self/mountinfo || fail "not mounted at the resolved path"
    qn_quvd_stop a || fail "quvd through a link on the way: $(qn_quvd_log a)"
    [ ! -e "$DD_ROOT/real/dev" ] || fail "the directory quvd made is left"
}

# Control characters in --dev-dir (ESC, CR, BEL, DEL, tab, newline) are
# refused at once with exit 2, in one line that shows them escaped, never
# raw; nothing is made.
t_dev_dir_control_chars() {
    local spec raw shown rc out
    devdir_setup
    for spec in 'a\033[31mb:a\x1b[31mb' 'a\rb:a\x0db' 'a\ab:a\x07b' 'a\177b:a\x7fb' 'a\tb:a\x09b' 'a\nb:a\x0ab' \
        '\033]0;x\007:\x1b]0;x\x07'; do
        # shellcheck disable=SC2059
        raw=$(printf "${spec%%:*}x")
        raw=${raw%x}
        shown=${spec#*:}
        rc=0
        out=$("$QUVD" --dev-dir "$DD_ROOT/$raw" 2>&1) || rc=$?
        [ "$rc" -eq 2 ] && [ "$out" = "quvd: --dev-dir '$DD_ROOT/$shown' holds control characters; a device directory's name may not" ] ||
            fail "--dev-dir with $shown: exit $rc: $(printf '%q' "$out")"
        ! LC_ALL=C grep -q '[[:cntrl:]]' <<<"$out" || fail "raw control characters in: $(printf '%q' "$out")"
        [ -z "$(ls -A "$DD_ROOT")" ] || fail "--dev-dir with $shown made $(ls -A "$DD_ROOT")"
    done
}

# devdir_dead_mount DIR TYPE SOURCE: a FUSE mount of TYPE named SOURCE at
# DIR whose daemon is gone (its /dev/fuse descriptor closed), as a killed
# quvd, or another killed FUSE daemon, leaves one.
devdir_dead_mount() {
    # On a dead mount already there, mkdir cannot look.
    mkdir -p "$1" 2>/dev/null || qn_listed_mount "$1" || fail "cannot make $1"
    python3 - "$1" "$2" "$3" <<'PY' || fail "cannot make a dead $2 mount at $1"
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open("/dev/fuse", os.O_RDWR)
opts = "fd=%d,rootmode=40000,user_id=0,group_id=0" % fd
if libc.mount(sys.argv[3].encode(), sys.argv[1].encode(), sys.argv[2].encode(), 0, opts.encode()) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
PY
}

# A dead mount at the device directory: quvd's own kind (fuse.quvd named
# quvd) is detached and reported, also two stacked; another file system's
# is left, and quvd refuses the directory with one line.
t_dev_dir_dead_mounts() {
    local rc out
    devdir_setup
    devdir_dead_mount "$DD_ROOT/q/dev" fuse.quvd quvd
    devdir_dead_mount "$DD_ROOT/q/dev" fuse.quvd quvd
    devdir_start "$DD_ROOT/q/dev"
    [ "$(grep -cxF "quvd: removed the dead mount of an earlier quvd at $DD_ROOT/q/dev" "$QN_TMP/a/quvd.log")" -eq 2 ] ||
        fail "the two dead mounts: $(qn_quvd_log a)"
    qn_quvd_stop a || fail "quvd after taking over dead mounts: $(qn_quvd_log a)"
    [ -z "$(devdir_quvd_mounts)" ] || fail "mounts left: $(devdir_quvd_mounts)"
    devdir_dead_mount "$DD_ROOT/o/dev" fuse.other other
    rc=0
    out=$(qn_in a timeout 10 "$QUVD" --dev-dir "$DD_ROOT/o/dev" 2>&1) || rc=$?
    [ "$rc" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "quvd: device directory busy: $DD_ROOT/o/dev holds a dead mount that is not quvd's (fuse.other)" ] ||
        fail "a dead fuse.other mount: exit $rc: $out"
    grep -qF " $DD_ROOT/o/dev " /proc/self/mountinfo || fail "the dead fuse.other mount was taken away"
}
