#!/usr/bin/env bash
# Installs quv's files, lists them, or removes exactly them again.
#
# usage: install.sh install|stage|uninstall|list BUILD DESTDIR PREFIX
#
# BUILD is a build tree (quvd and quvctl are taken from it); the files go
# under DESTDIR (may be empty) at PREFIX. install says each file and
# directory it makes, and records the directories it made in
# PREFIX/share/quv/installed-dirs, so that uninstall removes those (when
# empty) and no other. stage is install for a package: quiet, nothing
# recorded, since the package manager tracks the files.
#
# Each directory may be set on its own through the environment: SBINDIR,
# MANDIR, UNITDIR, DOCDIR, COMPLETIONDIR, WIRESHARK_PLUGINDIR (the paths as
# installed, without DESTDIR); MULTIARCH names the architecture's library
# directory for the last one. SYSCONFDIR (default /etc, whatever PREFIX:
# the service reads SYSCONFDIR/quv/IFACE.conf and the README's recipe puts
# the keys there) holds quv/, made mode 0700 for the configuration and key
# files. STRIP names another strip program.
set -euo pipefail

if [ "$#" -ne 4 ]; then
    echo "usage: $0 install|stage|uninstall|list BUILD DESTDIR PREFIX" >&2
    exit 2
fi
ACTION=$1
BUILD=$2
DESTDIR=$3
PREFIX=$4
SRC=$(cd "$(dirname "$0")/.." && pwd)
umask 022

MULTIARCH=${MULTIARCH:-$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)}
SBINDIR=${SBINDIR:-$PREFIX/sbin}
MANDIR=${MANDIR:-$PREFIX/share/man}
UNITDIR=${UNITDIR:-$PREFIX/lib/systemd/system}
DOCDIR=${DOCDIR:-$PREFIX/share/doc/quv}
COMPLETIONDIR=${COMPLETIONDIR:-$PREFIX/share/bash-completion/completions}
WIRESHARK_PLUGINDIR=${WIRESHARK_PLUGINDIR:-$PREFIX/lib/$MULTIARCH/wireshark/plugins}
SYSCONFDIR=${SYSCONFDIR:-/etc}
CONFDIR=$SYSCONFDIR/quv
RECORD=$PREFIX/share/quv/installed-dirs

# What is installed: one line each, "MODE PATH".
files() {
    cat <<LIST
755 $SBINDIR/quvd
755 $SBINDIR/quvctl
644 $MANDIR/man8/quvd.8.gz
644 $MANDIR/man8/quvctl.8.gz
644 $UNITDIR/quvd@.service
644 $DOCDIR/copyright
644 $DOCDIR/examples/example.conf
644 $COMPLETIONDIR/quvd
644 $COMPLETIONDIR/quvctl
644 $WIRESHARK_PLUGINDIR/quv.lua
LIST
}
# What earlier versions installed under other names: removed by both.
obsolete() { printf '%s\n' "$MANDIR/man8/quvd.8" "$MANDIR/man8/quvctl.8"; }

say() { [ "$ACTION" = stage ] || echo "$@"; }

# The directories this run made, in the order made (parents first).
MADE=()

# mkdirs PATH MODE: PATH and its missing parents (those 0755), PATH with
# MODE when it is made here; an existing one is left as it is.
mkdirs() {
    local path=$1 mode=$2 d=
    local -a parts
    IFS=/ read -ra parts <<<"${path#/}"
    local p
    for p in "${parts[@]}"; do
        [ -n "$p" ] || continue
        d=$d/$p
        [ ! -d "$DESTDIR$d" ] || continue
        if [ "$d" = "$path" ]; then
            mkdir -m "$mode" "$DESTDIR$d"
        else
            mkdir -m 755 "$DESTDIR$d"
        fi
        MADE+=("$d")
        say "made      $DESTDIR$d/ ($(stat -c %a "$DESTDIR$d"))"
    done
}

# The record: what earlier installs made, and what this one made after it.
save_record() {
    [ "$ACTION" = install ] && [ -d "$DESTDIR${RECORD%/*}" ] || return 0
    {
        [ ! -f "$DESTDIR$RECORD" ] || cat "$DESTDIR$RECORD"
        [ ${#MADE[@]} -eq 0 ] || printf '%s\n' "${MADE[@]}"
    } | awk '!seen[$0]++' >"$DESTDIR$RECORD.new"
    mv "$DESTDIR$RECORD.new" "$DESTDIR$RECORD"
    chmod 644 "$DESTDIR$RECORD"
}

# put MODE SOURCE PATH [-s]: one file into place (-s: stripped).
put() {
    local -a strip=()
    if [ "${4-}" = -s ]; then
        strip=(-s)
        [ -z "${STRIP-}" ] || strip+=(--strip-program="$STRIP")
    fi
    mkdirs "${3%/*}" 755
    install -m "$1" "${strip[@]}" "$2" "$DESTDIR$3"
    say "installed $DESTDIR$3 ($1${4:+, stripped})"
}

do_install() {
    local b
    for b in "$BUILD/src/host/quvd" "$BUILD/src/tools/quvctl"; do
        [ -x "$b" ] || { echo "install: no $b: build first (make build)" >&2; exit 1; }
    done
    command -v scdoc >/dev/null || { echo "install: scdoc is missing (make deps)" >&2; exit 1; }
    # DESTDIR is a staging root: made when missing, never recorded.
    [ -z "$DESTDIR" ] || mkdir -p "$DESTDIR"
    WORK=$(mktemp -d)
    trap 'save_record; rm -rf "$WORK"' EXIT
    [ "$ACTION" = stage ] || mkdirs "${RECORD%/*}" 755
    put 755 "$BUILD/src/host/quvd" "$SBINDIR/quvd" -s
    put 755 "$BUILD/src/tools/quvctl" "$SBINDIR/quvctl" -s
    for b in quvd quvctl; do
        scdoc <"$SRC/man/$b.8.scd" | gzip -9n >"$WORK/$b.8.gz"
        put 644 "$WORK/$b.8.gz" "$MANDIR/man8/$b.8.gz"
    done
    sed "s#@SBINDIR@#$SBINDIR#g; s#@SYSCONFDIR@#$SYSCONFDIR#g" "$SRC/dist/quvd@.service.in" >"$WORK/quvd@.service"
    put 644 "$WORK/quvd@.service" "$UNITDIR/quvd@.service"
    put 644 "$SRC/dist/debian/copyright" "$DOCDIR/copyright"
    put 644 "$SRC/dist/example.conf" "$DOCDIR/examples/example.conf"
    put 644 "$SRC/dist/completion/quvd" "$COMPLETIONDIR/quvd"
    put 644 "$SRC/dist/completion/quvctl" "$COMPLETIONDIR/quvctl"
    put 644 "$SRC/src/dissector/quv.lua" "$WIRESHARK_PLUGINDIR/quv.lua"
    # The configuration and key files' directory: root's alone.
    if [ -d "$DESTDIR$CONFDIR" ]; then
        say "kept      $DESTDIR$CONFDIR/ ($(stat -c %a "$DESTDIR$CONFDIR"), there already)"
    else
        mkdirs "$CONFDIR" 700
    fi
    remove_obsolete
}

remove_obsolete() {
    local path
    while read -r path; do
        [ ! -e "$DESTDIR$path" ] || { rm -f "$DESTDIR$path" && say "removed   $DESTDIR$path (an earlier version's)"; }
    done < <(obsolete)
}

do_uninstall() {
    local mode path dir
    local -a made=()
    while read -r mode path; do
        [ ! -e "$DESTDIR$path" ] || { rm -f "$DESTDIR$path" && say "removed   $DESTDIR$path"; }
    done < <(files)
    remove_obsolete
    if [ -f "$DESTDIR$RECORD" ]; then
        mapfile -t made <"$DESTDIR$RECORD"
        rm -f "$DESTDIR$RECORD"
    else
        # Installed by a version that kept no record: its own directories.
        made=("$DOCDIR" "$DOCDIR/examples")
    fi
    # Children before their parents; a directory that holds anything else
    # (a configuration, another program's files) stays.
    local i
    for ((i = ${#made[@]} - 1; i >= 0; i--)); do
        dir=${made[i]}
        if [ -z "$dir" ] || [ ! -d "$DESTDIR$dir" ]; then continue; fi
        if rmdir "$DESTDIR$dir" 2>/dev/null; then
            say "removed   $DESTDIR$dir/"
        elif [ "$dir" = "$CONFDIR" ]; then
            say "kept      $DESTDIR$dir/ (it holds files)"
        fi
    done
}

case $ACTION in
install | stage) do_install ;;
uninstall) do_uninstall ;;
list)
    files | cut -d' ' -f2
    echo "$CONFDIR/"
    ;;
*)
    echo "install: unknown action $ACTION" >&2
    exit 2
    ;;
esac
