#!/usr/bin/env bash
# Installation tests: make install and make uninstall, the systemd unit, the
# man pages, the shell completion and make deb (lintian on it), each run
# from the source tree as a user would.
#
# usage: install.sh QUVD QUVCTL TEST    (ctest runs one TEST per entry)
#
# QUVD and QUVCTL are those of the build under test; make installs the
# release build of the same build tree. Everything is made in a temp dir
# that goes on every exit path.
set -euo pipefail

if [ "$#" -ne 3 ]; then
    echo "usage: $0 QUVD QUVCTL TEST" >&2
    exit 2
fi
QUVD=$1
QUVCTL=$2
TEST=$3
SRC=$(cd "$(dirname "$0")/../.." && pwd)
# The build tree: QUVD is BUILD/<type>/src/host/quvd.
BUILD=$(cd "$(dirname "$QUVD")/../../.." && pwd)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: e2e_$TEST needs root (the build runs the dependency check as root)"
    exit 0
fi

TMP=$(mktemp -d "${TMPDIR:-/tmp}/quv-install.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

fail() {
    echo "FAIL: e2e_$TEST: $*" >&2
    exit 1
}

# qmake TARGET VARS...: make in the source tree, quietly unless it fails.
qmake() {
    make -s -C "$SRC" BUILD="$BUILD" "$@" >"$TMP/make.log" 2>&1 || fail "make $*: $(tail -n 20 "$TMP/make.log")"
}

# The files `make install` puts under PREFIX (here without its leading
# '/'), with their modes: the list the README and the man pages promise.
# The package has them at /usr too, with its own (deb) instead of the
# record of the directories install made (install).
expected_files() {
    local p=${1#/} kind=${2:-install}
    {
        cat <<LIST
644 $p/lib/$MULTIARCH/wireshark/plugins/quv.lua
644 $p/lib/systemd/system/quvd@.service
644 $p/share/bash-completion/completions/quvctl
644 $p/share/bash-completion/completions/quvd
644 $p/share/doc/quv/copyright
644 $p/share/doc/quv/examples/example.conf
644 $p/share/man/man8/quvctl.8.gz
644 $p/share/man/man8/quvd.8.gz
755 $p/sbin/quvctl
755 $p/sbin/quvd
LIST
        if [ "$kind" = deb ]; then
            echo "644 $p/share/doc/quv/changelog.Debian.gz"
            echo "644 $p/share/lintian/overrides/quv"
        else
            echo "644 $p/share/quv/installed-dirs"
        fi
    } | sort
}

files_under() { (cd "$1" && find . -type f -printf '%m %P\n' | sort); }
# Everything under a directory, directories too, with modes.
tree_of() { (cd "$1" && find . -mindepth 1 -printf '%y %m %P\n' | sort); }

# stripped FILE: no symbol table and no debugging sections.
stripped() {
    local s
    s=$(readelf -S --wide "$1") || fail "readelf $1"
    ! grep -qE '\.symtab|\.debug_' <<<"$s"
}

# make install DESTDIR=... installs exactly the listed files, working, the
# binaries stripped, the configuration directory root's alone, and says
# each; make uninstall removes exactly them and the directories install
# made: the tree is as before, what was there already (another program's
# files and directories) untouched.
t_install() {
    local d=$TMP/dest got before f
    # What was there before quv: a directory install also uses, another
    # program's page beside quv's, an empty directory.
    mkdir -p "$d/usr/local/share/man/man8" "$d/usr/local/lib/empty"
    echo other >"$d/usr/local/share/man/man8/other.8"
    before=$(tree_of "$d")
    qmake install DESTDIR="$d"
    got=$(files_under "$d" | grep -v ' usr/local/share/man/man8/other\.8$')
    [ "$got" = "$(expected_files /usr/local)" ] || fail "installed
$got
expected
$(expected_files /usr/local)"
    # It says each file it installed, and the directories it made.
    while read -r _ f; do
        grep -qx "installed *$d/$f (.*)" "$TMP/make.log" || fail "make install does not say it installed $f: $(cat "$TMP/make.log")"
    done < <(expected_files /usr/local | grep -v installed-dirs)
    grep -qx "made *$d/etc/quv/ (700)" "$TMP/make.log" || fail "make install does not say it made etc/quv: $(cat "$TMP/make.log")"
    grep -q "made *$d/usr/local/share/man/" "$TMP/make.log" && fail "make install says it made share/man, which was there"
    [ "$(stat -c '%a %U %G' "$d/etc/quv")" = "700 root root" ] || fail "etc/quv: $(stat -c '%a %U %G' "$d/etc/quv")"
    for f in quvd quvctl; do
        stripped "$d/usr/local/sbin/$f" || fail "the installed $f is not stripped: $(readelf -S --wide "$d/usr/local/sbin/$f" | grep -E 'symtab|debug')"
    done
    # The build's own binaries have symbols, or the check above means nothing.
    stripped "$BUILD/release/src/host/quvd" && fail "the build's quvd has no symbols to strip"
    "$d/usr/local/sbin/quvd" --version | grep -q '^quvd (quv) ' || fail "the installed quvd does not run"
    "$d/usr/local/sbin/quvctl" --version | grep -q '^quvctl (quv) ' || fail "the installed quvctl does not run"
    grep -qx 'ExecStart=/usr/local/sbin/quvd --interface eth1=%i --dev-dir /run/quv/%i --config-if-exists /etc/quv/%i.conf' \
        "$d/usr/local/lib/systemd/system/quvd@.service" || fail "the unit's ExecStart: $(grep ExecStart "$d/usr/local/lib/systemd/system/quvd@.service")"
    cmp -s "$d/usr/local/share/doc/quv/examples/example.conf" "$SRC/dist/example.conf" || fail "the example differs"
    for f in quvd quvctl; do
        got=$(bash --norc --noprofile -c "source '$d/usr/local/share/bash-completion/completions/$f' && complete -p $f" 2>&1) ||
            fail "the completion for $f does not load: $got"
        [[ $got == "complete -F "*" $f" ]] || fail "the completion for $f: $got"
    done
    zcat "$d/usr/local/share/man/man8/quvd.8.gz" | grep -q '^\.TH' || fail "quvd.8.gz is not a gzipped man page"
    # The example is a good file, given the key file it names beside it.
    mkdir -m 700 "$TMP/etc"
    cp "$d/usr/local/share/doc/quv/examples/example.conf" "$TMP/etc/eth1.conf"
    (umask 077 && echo 000102030405060708090a0b0c0d0e0f >"$TMP/etc/eth1.key")
    "$d/usr/local/sbin/quvctl" apply --check "$TMP/etc/eth1.conf" || fail "the example does not pass apply --check"
    # Installed again over itself: still the same files.
    local first
    first=$(tree_of "$d")
    qmake install DESTDIR="$d"
    [ "$(tree_of "$d")" = "$first" ] || fail "a second install changed the tree: $(diff <(echo "$first") <(tree_of "$d"))"
    qmake uninstall DESTDIR="$d"
    got=$(tree_of "$d")
    [ "$got" = "$before" ] || fail "uninstall did not leave the tree as before install: $(diff <(echo "$before") <(echo "$got"))"
    grep -qx "removed *$d/etc/quv/" "$TMP/make.log" || fail "make uninstall does not say it removed etc/quv: $(cat "$TMP/make.log")"

    # The administrator's files in etc/quv stay, and with them etc/quv;
    # everything else goes.
    qmake install DESTDIR="$d"
    (umask 077 && echo 000102030405060708090a0b0c0d0e0f >"$d/etc/quv/eth1.key")
    qmake uninstall DESTDIR="$d"
    [ -f "$d/etc/quv/eth1.key" ] || fail "uninstall removed a key file in etc/quv"
    grep -qx "kept *$d/etc/quv/ (it holds files)" "$TMP/make.log" || fail "make uninstall does not say it kept etc/quv: $(cat "$TMP/make.log")"
    rm -r "${d:?}/etc"
    [ "$(tree_of "$d")" = "$before" ] || fail "uninstall with a key in etc/quv left: $(diff <(echo "$before") <(tree_of "$d"))"

    # A configuration directory made by the administrator is not
    # install's: uninstall leaves it even when empty.
    mkdir -p "$d/etc" && mkdir -m 755 "$d/etc/quv"
    qmake install DESTDIR="$d"
    grep -qx "kept *$d/etc/quv/ (755, there already)" "$TMP/make.log" || fail "make install over an etc/quv: $(cat "$TMP/make.log")"
    qmake uninstall DESTDIR="$d"
    [ -d "$d/etc/quv" ] || fail "uninstall removed an etc/quv that install did not make"
    rm -r "${d:?}/etc"

    # Another prefix and configuration directory: the unit names both.
    qmake install DESTDIR="$d" PREFIX=/opt/quv SYSCONFDIR=/etc/opt/quv
    got=$(files_under "$d" | grep -v ' usr/local/share/man/man8/other\.8$')
    [ "$got" = "$(expected_files /opt/quv)" ] || fail "PREFIX=/opt/quv: $got"
    grep -qx 'ExecStart=/opt/quv/sbin/quvd --interface eth1=%i --dev-dir /run/quv/%i --config-if-exists /etc/opt/quv/quv/%i.conf' \
        "$d/opt/quv/lib/systemd/system/quvd@.service" || fail "the unit under /opt/quv: $(grep ExecStart "$d/opt/quv/lib/systemd/system/quvd@.service")"
    [ "$(stat -c %a "$d/etc/opt/quv/quv")" = 700 ] || fail "SYSCONFDIR=/etc/opt/quv: no etc/opt/quv/quv 0700"
    qmake uninstall DESTDIR="$d" PREFIX=/opt/quv SYSCONFDIR=/etc/opt/quv
    [ "$(tree_of "$d")" = "$before" ] || fail "left after uninstall from /opt/quv: $(diff <(echo "$before") <(tree_of "$d"))"
}

# The unit passes systemd-analyze verify: its options, the binary it starts
# and the man pages its Documentation= names (installed where MANPATH looks).
t_unit() {
    local p=$TMP/prefix out
    command -v systemd-analyze >/dev/null || fail "no systemd-analyze (make deps installs systemd)"
    qmake install PREFIX="$p" SYSCONFDIR="$p/etc"
    out=$(MANPATH=$p/share/man systemd-analyze verify "$p/lib/systemd/system/quvd@.service" 2>&1) ||
        fail "systemd-analyze verify: $out"
    # An instance too, as systemctl would make it.
    cp "$p/lib/systemd/system/quvd@.service" "$TMP/quvd@enp3s0.service"
    out=$(MANPATH=$p/share/man systemd-analyze verify "$TMP/quvd@enp3s0.service" 2>&1) ||
        fail "systemd-analyze verify of an instance: $out"
    grep -qx 'Type=notify' "$p/lib/systemd/system/quvd@.service" || fail "the unit is not Type=notify"
    # verify must catch a broken unit, or the check above means nothing.
    sed 's#^ExecStart=[^ ]*#ExecStart=/nonexistent/quvd#' "$p/lib/systemd/system/quvd@.service" >"$TMP/broken@.service"
    if MANPATH=$p/share/man systemd-analyze verify "$TMP/broken@.service" >/dev/null 2>&1; then
        fail "systemd-analyze verify took a unit whose binary does not exist"
    fi
    qmake uninstall PREFIX="$p" SYSCONFDIR="$p/etc"
    [ ! -e "$p" ] || fail "left after uninstall: $(tree_of "$p")"
}

# The man pages build from their one source format without a warning, and
# name every option, command, exit code, signal and file that the programs
# know, with the README's example session.
t_manpages() {
    local p=$TMP/prefix page opt cmd want
    qmake install PREFIX="$p" SYSCONFDIR="$p/etc"
    for page in quvd quvctl; do
        # gzip -9n: no name or time inside, so that builds are reproducible.
        gzip -t "$p/share/man/man8/$page.8.gz" || fail "$page.8.gz is not gzip"
        [ "$(od -An -tx1 -j4 -N4 "$p/share/man/man8/$page.8.gz" | tr -d ' ')" = 00000000 ] || fail "$page.8.gz has a time stamp"
        [ "$(od -An -tx1 -j3 -N1 "$p/share/man/man8/$page.8.gz" | tr -d ' ')" = 00 ] || fail "$page.8.gz has a name or other flags"
        [ "$(od -An -tx1 -j8 -N1 "$p/share/man/man8/$page.8.gz" | tr -d ' ')" = 02 ] || fail "$page.8.gz is not gzip -9"
        out=$(zcat "$p/share/man/man8/$page.8.gz" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff on $page.8: $out"
        [ -z "$out" ] || fail "groff warns on $page.8: $out"
        MANWIDTH=200 man -l "$p/share/man/man8/$page.8.gz" 2>/dev/null | col -b >"$TMP/$page.txt"
        for want in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" SIGNALS EXAMPLES "SEE ALSO"; do
            grep -q "^$want" "$TMP/$page.txt" || fail "$page(8) has no $want section"
        done
    done
    for opt in $("$QUVD" --help | grep -o '^  --[a-z-]*'); do
        grep -q -- "$opt" "$TMP/quvd.txt" || fail "quvd(8) does not name $opt"
    done
    while read -r cmd; do
        grep -q "^       $cmd\b" "$TMP/quvctl.txt" || fail "quvctl(8) has no entry for '$cmd'"
    done < <("$QUVCTL" --help | sed -n 's/^  \([a-z][a-z-]*\( [a-z]\+\)\?\).*/\1/p' | sed 's/ \(on\|N\|MAC\|MODULE\)$//')
    for want in 130 143 "128 +" SIGINT SIGTERM /run/quv /etc/quv/IFACE.conf; do
        grep -q -- "$want" "$TMP/quvctl.txt" || fail "quvctl(8) does not mention $want"
    done
    for want in SIGINT SIGTERM SIGHUP NOTIFY_SOCKET /dev/net/tun /dev/fuse quvd@.service "^       3$"; do
        grep -q -- "$want" "$TMP/quvd.txt" || fail "quvd(8) does not mention $want"
    done
    # The README's session, line by line.
    while read -r cmd; do
        grep -qF -- "$cmd" "$TMP/quvctl.txt" || fail "quvctl(8)'s example lacks '$cmd'"
    done < <(sed -n 's/^\$Q \([^#]*[^ #]\) *#.*/quvctl \1/p; s/^\$Q \([^#]*[^ #]\)$/quvctl \1/p' "$SRC/README.md")
    qmake uninstall PREFIX="$p" SYSCONFDIR="$p/etc"
    [ ! -e "$p" ] || fail "left after uninstall: $(tree_of "$p")"
}

# make deb: a package of the same files at /usr, with /etc/quv (0700) and
# the Debian changelog, its runtime dependencies declared, binaries
# stripped, no maintainer script (it starts and enables nothing), md5sums
# that hold, no error or warning from lintian, the same bytes when built
# again, and apt would install it.
t_deb() {
    local deb version upstream got x=$TMP/x out
    qmake deb
    upstream=$("$BUILD/release/src/host/quvd" --version | sed -n 's/^quvd (quv) //p')
    version=$(dpkg-parsechangelog -l "$SRC/dist/debian/changelog" -S Version)
    [ "${version%-*}" = "$upstream" ] || fail "the changelog's version $version is not quvd's $upstream with a revision"
    deb=$BUILD/quv_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $deb: $(cat "$TMP/make.log")"
    [ "$(dpkg-deb -f "$deb" Package)" = quv ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
    for want in libc6 libfuse3-3 liblzo2-2 libstdc++6; do
        dpkg-deb -f "$deb" Depends | grep -q "\b$want\b" || fail "Depends lacks $want: $(dpkg-deb -f "$deb" Depends)"
    done
    # One listing, read from a variable: grep -q ending early would give
    # dpkg-deb a broken pipe.
    local listing
    listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c: $listing"
    got=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); m = $1 ~ /x/ ? 755 : 644; print m, $6 }' <<<"$listing" | sort)
    [ "$got" = "$(expected_files /usr deb)" ] || fail "the package holds
$got
expected
$(expected_files /usr deb)"
    grep -qx 'drwx------ root/root *0 [-0-9]* [0-9:]* \./etc/quv/' <<<"$listing" ||
        fail "no etc/quv/ 0700 in the package: $(grep etc <<<"$listing")"
    awk '{ print $2 }' <<<"$listing" | grep -qvx root/root && fail "files not owned by root: $listing"
    mkdir -p "$x/control"
    dpkg-deb -e "$deb" "$x/control"
    [ "$(ls "$x/control" | tr '\n' ' ')" = "control md5sums " ] || fail "control files: $(ls "$x/control")"
    dpkg-deb -x "$deb" "$x/root"
    (cd "$x/root" && md5sum --quiet -c "$x/control/md5sums") || fail "md5sums do not hold"
    "$x/root/usr/sbin/quvd" --version | grep -q "$upstream" || fail "the packaged quvd does not run"
    for f in quvd quvctl; do
        stripped "$x/root/usr/sbin/$f" || fail "the packaged $f is not stripped"
    done
    grep -q '^ExecStart=/usr/sbin/quvd .* --config-if-exists /etc/quv/%i.conf$' "$x/root/usr/lib/systemd/system/quvd@.service" ||
        fail "the packaged unit: $(grep ExecStart "$x/root/usr/lib/systemd/system/quvd@.service")"
    zcat "$x/root/usr/share/doc/quv/changelog.Debian.gz" | cmp -s - "$SRC/dist/debian/changelog" || fail "changelog.Debian.gz"
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$x/root/usr/share/doc/quv/copyright" ||
        fail "the copyright file is not machine-readable"
    # lintian: every tag of error or warning level fails, and so does an
    # override that no longer matches a tag; each override has its reason.
    command -v lintian >/dev/null || fail "no lintian (make deps-deb installs it)"
    out=$(lintian --info --display-info --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges') ||
        fail "lintian: $out"
    grep -qE '^[EW]:|(unused|mismatched)-override' <<<"$out" && fail "lintian: $out"
    awk 'prev !~ /^#/ && /^[^#]/ { bad = 1 } { prev = $0 } END { exit bad }' "$SRC/dist/debian/lintian-overrides" ||
        fail "a lintian override without its reason on the line above"
    # Built again from the same tree: the same bytes (gzip -n, the
    # changelog's time for every file and the archive).
    cp "$deb" "$TMP/first.deb"
    qmake deb
    cmp -s "$deb" "$TMP/first.deb" || fail "a second make deb made other bytes"
    apt-get install --simulate "$deb" >"$TMP/apt.log" 2>&1 || fail "apt would not install it: $(cat "$TMP/apt.log")"
    grep -q "^Inst quv ($version" "$TMP/apt.log" || fail "apt: $(cat "$TMP/apt.log")"
}

# complete_line FILE LINE: what bash's completion from FILE offers for LINE
# (the cursor at its end), one per line. The line is split as readline
# splits it: at blanks, and '=' as a word of its own.
complete_line() {
    bash --norc --noprofile -c '
        source "$1"
        line=$2
        fn=$(complete -p "${line%% *}" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
        read -ra raw <<<"$line"
        [[ $line == *" " ]] && raw+=("")
        COMP_WORDS=()
        for w in "${raw[@]}"; do
            while [[ $w == *=* ]]; do COMP_WORDS+=("${w%%=*}" "="); w=${w#*=}; done
            COMP_WORDS+=("$w")
        done
        # "--opt=" with the cursor after it: the "=" is the current word.
        [[ -z ${COMP_WORDS[-1]} && ${COMP_WORDS[-2]-} == = && $line != *" " ]] && unset "COMP_WORDS[-1]"
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
        "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]-}"
        printf "%s\n" "${COMPREPLY[@]}"' complete_line "$1" "$2" | sed '/^$/d' | sort
}

# want_completion FILE LINE WORD...: the completion of LINE is exactly the
# words.
want_completion() {
    local file=$1 line=$2 got want
    shift 2
    got=$(complete_line "$file" "$line")
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
    [ "$got" = "$want" ] || fail "completing '$line': got [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
}

# The installed bash completion offers what the programs themselves say
# they take: quvctl's commands from its help, each command's options from
# its usage line, quvd's options from its help; then the words and the
# files, directories and interfaces that the arguments name.
t_completion() {
    local d=$TMP/dest c=$TMP/dest/usr/share/bash-completion/completions first cmd g opts
    qmake install DESTDIR="$d" PREFIX=/usr
    [ "$(bash --norc -c "source $c/quvctl && complete -p quvctl")" = "complete -F _quvctl quvctl" ] || fail "complete -p quvctl"
    [ "$(bash --norc -c "source $c/quvd && complete -p quvd")" = "complete -F _quvd quvd" ] || fail "complete -p quvd"

    # quvctl's commands: the first words of its help, and for a group (its
    # help is a list) the second words.
    local -a firsts cmds=()
    mapfile -t firsts < <("$QUVCTL" --help | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' | sort -u)
    [ ${#firsts[@]} -ge 10 ] || fail "quvctl --help lists ${#firsts[@]} commands"
    want_completion "$c/quvctl" "quvctl " "${firsts[@]}" help
    want_completion "$c/quvctl" "quvctl help " "${firsts[@]}"
    want_completion "$c/quvctl" "quvctl --dev-dir /run/quv " "${firsts[@]}" help
    want_completion "$c/quvctl" "quvctl --" --dev-dir --help --version
    for first in "${firsts[@]}"; do
        if "$QUVCTL" help "$first" | grep -q '^Commands:'; then
            mapfile -t g < <("$QUVCTL" help "$first" | sed -n "s/^  $first \([a-z][a-z-]*\).*/\1/p")
            [ ${#g[@]} -gt 0 ] || fail "quvctl help $first lists no command"
            want_completion "$c/quvctl" "quvctl $first " "${g[@]}" --help
            want_completion "$c/quvctl" "quvctl help $first " "${g[@]}"
            for cmd in "${g[@]}"; do cmds+=("$first $cmd"); done
        else
            cmds+=("$first")
        fi
    done
    # Each command's options: those of its usage line, and --help and
    # --dev-dir, which every command takes.
    for cmd in "${cmds[@]}"; do
        # shellcheck disable=SC2086 # a command of two words is two arguments
        mapfile -t opts < <("$QUVCTL" $cmd --help | head -n 1 | sed 's/^usage: quvctl \[--dev-dir DIR\] //' | grep -o -- '--[a-z-]*')
        want_completion "$c/quvctl" "quvctl $cmd --" "${opts[@]}" --help --dev-dir
    done

    # The words of the arguments: the switches, the debug modules as
    # `quvctl debug --help` names them.
    for cmd in traffic encrypt compress; do
        want_completion "$c/quvctl" "quvctl $cmd " on off
        want_completion "$c/quvctl" "quvctl $cmd on " ""
    done
    local -a modules
    mapfile -t modules < <("$QUVCTL" debug --help | sed -n 's/^MODULE is \(.*\), or its index.*/\1/p' | sed 's/,\| or / /g' | tr -s ' ' '\n')
    [ ${#modules[@]} -eq 6 ] || fail "quvctl debug --help names ${#modules[@]} modules: ${modules[*]}"
    want_completion "$c/quvctl" "quvctl debug " "${modules[@]}" all
    want_completion "$c/quvctl" "quvctl debug fr" frameproc
    want_completion "$c/quvctl" "quvctl debug core " ""
    want_completion "$c/quvctl" "quvctl mgmt send --count " ""
    want_completion "$c/quvctl" "quvctl mgmt send --to " ""

    # Files and directories, as "--opt VALUE" and "--opt=VALUE".
    mkdir -p "$TMP/pick/unit-a" "$TMP/pick/unit-b"
    : >"$TMP/pick/unit.conf"
    want_completion "$c/quvctl" "quvctl --dev-dir $TMP/pick/u" "$TMP/pick/unit-a" "$TMP/pick/unit-b"
    want_completion "$c/quvctl" "quvctl --dev-dir=$TMP/pick/unit-" "$TMP/pick/unit-a" "$TMP/pick/unit-b"
    want_completion "$c/quvctl" "quvctl apply $TMP/pick/unit." "$TMP/pick/unit.conf"
    want_completion "$c/quvctl" "quvctl apply --check $TMP/pick/unit." "$TMP/pick/unit.conf"
    want_completion "$c/quvctl" "quvctl key set --file $TMP/pick/unit." "$TMP/pick/unit.conf"
    want_completion "$c/quvctl" "quvctl hmb send --file=$TMP/pick/unit." "$TMP/pick/unit.conf"

    # quvd: its options as its help lists them, then their arguments.
    mapfile -t opts < <("$QUVD" --help | grep -o '^  --[a-z-]*' | sed 's/^  //')
    [ ${#opts[@]} -ge 5 ] || fail "quvd --help lists ${#opts[@]} options"
    want_completion "$c/quvd" "quvd " "${opts[@]}"
    want_completion "$c/quvd" "quvd --syslog --" "${opts[@]}"
    want_completion "$c/quvd" "quvd --interface " eth1=
    local -a lifs=(/sys/class/net/l*)
    want_completion "$c/quvd" "quvd --interface eth1=l" "${lifs[@]##*/}"
    want_completion "$c/quvd" "quvd --interface=eth1=l" "${lifs[@]##*/}"
    want_completion "$c/quvd" "quvd --hwaddr " ""
    want_completion "$c/quvd" "quvd --dev-dir $TMP/pick/u" "$TMP/pick/unit-a" "$TMP/pick/unit-b"
    want_completion "$c/quvd" "quvd --config $TMP/pick/unit." "$TMP/pick/unit.conf"
    want_completion "$c/quvd" "quvd --config-if-exists=$TMP/pick/unit." "$TMP/pick/unit.conf"
    qmake uninstall DESTDIR="$d" PREFIX=/usr
}

declare -F "t_$TEST" >/dev/null || fail "no such test"
"t_$TEST"
echo "PASS: e2e_$TEST"
