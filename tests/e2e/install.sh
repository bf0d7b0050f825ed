#!/usr/bin/env bash
# Installation tests: make install and make uninstall, the systemd unit, the
# man pages and make deb, each run from the source tree as a user would.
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
expected_files() {
    local p=${1#/}
    sort <<LIST
644 $p/lib/$MULTIARCH/wireshark/plugins/quv.lua
644 $p/lib/systemd/system/quvd@.service
644 $p/share/doc/quv/examples/example.conf
644 $p/share/man/man8/quvctl.8
644 $p/share/man/man8/quvd.8
755 $p/sbin/quvctl
755 $p/sbin/quvd
LIST
}

files_under() { (cd "$1" && find . -type f -printf '%m %P\n' | sort); }

# make install DESTDIR=... installs exactly the listed files, working, and
# make uninstall removes exactly them: nothing of quv is left.
t_install() {
    local d=$TMP/dest got
    qmake install DESTDIR="$d"
    got=$(files_under "$d")
    [ "$got" = "$(expected_files /usr/local)" ] || fail "installed
$got
expected
$(expected_files /usr/local)"
    "$d/usr/local/sbin/quvd" --version | grep -q '^quvd (quv) ' || fail "the installed quvd does not run"
    "$d/usr/local/sbin/quvctl" --version | grep -q '^quvctl (quv) ' || fail "the installed quvctl does not run"
    grep -qx 'ExecStart=/usr/local/sbin/quvd --interface eth1=%i --dev-dir /run/quv/%i --config-if-exists /etc/quv/%i.conf' \
        "$d/usr/local/lib/systemd/system/quvd@.service" || fail "the unit's ExecStart: $(grep ExecStart "$d/usr/local/lib/systemd/system/quvd@.service")"
    cmp -s "$d/usr/local/share/doc/quv/examples/example.conf" "$SRC/dist/example.conf" || fail "the example differs"
    # The example is a good file, given the key file it names beside it.
    mkdir -m 700 "$TMP/etc"
    cp "$d/usr/local/share/doc/quv/examples/example.conf" "$TMP/etc/eth1.conf"
    (umask 077 && echo 000102030405060708090a0b0c0d0e0f >"$TMP/etc/eth1.key")
    "$d/usr/local/sbin/quvctl" apply --check "$TMP/etc/eth1.conf" || fail "the example does not pass apply --check"
    # Installed again over itself: still the same files.
    qmake install DESTDIR="$d"
    [ "$(files_under "$d")" = "$(expected_files /usr/local)" ] || fail "a second install changed the files"
    qmake uninstall DESTDIR="$d"
    got=$(files_under "$d")
    [ -z "$got" ] || fail "left after uninstall: $got"
    [ ! -e "$d/usr/local/share/doc/quv" ] || fail "the documentation directory is left"
    # Another prefix: the unit names the binary there.
    qmake install DESTDIR="$d" PREFIX=/opt/quv
    [ "$(files_under "$d")" = "$(expected_files /opt/quv)" ] || fail "PREFIX=/opt/quv: $(files_under "$d")"
    grep -q '^ExecStart=/opt/quv/sbin/quvd ' "$d/opt/quv/lib/systemd/system/quvd@.service" || fail "the unit under /opt/quv"
    qmake uninstall DESTDIR="$d" PREFIX=/opt/quv
    [ -z "$(files_under "$d")" ] || fail "left after uninstall from /opt/quv: $(files_under "$d")"
}

# The unit passes systemd-analyze verify: its options, the binary it starts
# and the man pages its Documentation= names (installed where MANPATH looks).
t_unit() {
    local p=$TMP/prefix out
    command -v systemd-analyze >/dev/null || fail "no systemd-analyze (make deps installs systemd)"
    qmake install PREFIX="$p"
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
    qmake uninstall PREFIX="$p"
    [ -z "$(files_under "$p")" ] || fail "left after uninstall: $(files_under "$p")"
}

# The man pages build from their one source format without a warning, and
# name every option, command, exit code, signal and file that the programs
# know, with the README's example session.
t_manpages() {
    local p=$TMP/prefix page opt cmd want
    qmake install PREFIX="$p"
    for page in quvd quvctl; do
        out=$(groff -man -Tutf8 -ww -z "$p/share/man/man8/$page.8" 2>&1) || fail "groff on $page.8: $out"
        [ -z "$out" ] || fail "groff warns on $page.8: $out"
        MANWIDTH=200 man -l "$p/share/man/man8/$page.8" 2>/dev/null | col -b >"$TMP/$page.txt"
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
    qmake uninstall PREFIX="$p"
}

# make deb: a package of the same files at /usr, its runtime dependencies
# declared, no maintainer script (it starts and enables nothing), md5sums
# that hold, and apt would install it.
t_deb() {
    local deb version got x=$TMP/x
    qmake deb
    version=$("$BUILD/release/src/host/quvd" --version | sed -n 's/^quvd (quv) //p')
    deb=$BUILD/quv_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $deb: $(cat "$TMP/make.log")"
    [ "$(dpkg-deb -f "$deb" Package)" = quv ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
    for want in libc6 libfuse3-3 liblzo2-2 libstdc++6; do
        dpkg-deb -f "$deb" Depends | grep -q "\b$want\b" || fail "Depends lacks $want: $(dpkg-deb -f "$deb" Depends)"
    done
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); m = $1 ~ /x/ ? 755 : 644; print m, $6 }' | sort)
    [ "$got" = "$(expected_files /usr)" ] || fail "the package holds
$got
expected
$(expected_files /usr)"
    dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -qvx root/root && fail "files not owned by root: $(dpkg-deb -c "$deb")"
    mkdir -p "$x/control"
    dpkg-deb -e "$deb" "$x/control"
    [ "$(ls "$x/control" | tr '\n' ' ')" = "control md5sums " ] || fail "control files: $(ls "$x/control")"
    dpkg-deb -x "$deb" "$x/root"
    (cd "$x/root" && md5sum --quiet -c "$x/control/md5sums") || fail "md5sums do not hold"
    "$x/root/usr/sbin/quvd" --version | grep -q "$version" || fail "the packaged quvd does not run"
    grep -q '^ExecStart=/usr/sbin/quvd ' "$x/root/usr/lib/systemd/system/quvd@.service" || fail "the packaged unit"
    apt-get install --simulate "$deb" >"$TMP/apt.log" 2>&1 || fail "apt would not install it: $(cat "$TMP/apt.log")"
    grep -q "^Inst quv ($version" "$TMP/apt.log" || fail "apt: $(cat "$TMP/apt.log")"
}

declare -F "t_$TEST" >/dev/null || fail "no such test"
"t_$TEST"
echo "PASS: e2e_$TEST"
