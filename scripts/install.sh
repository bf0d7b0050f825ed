#!/usr/bin/env bash
# Installs quv's files, lists them, or removes exactly them again.
#
# usage: install.sh install|uninstall|list BUILD DESTDIR PREFIX
#
# BUILD is a build tree (quvd and quvctl are taken from it); the files go
# under DESTDIR (may be empty) at PREFIX. Each directory may be set on its
# own through the environment: SBINDIR, MANDIR, UNITDIR, DOCDIR and
# WIRESHARK_PLUGINDIR (the paths as installed, without DESTDIR); MULTIARCH
# names the architecture's library directory for the last one.
set -euo pipefail

if [ "$#" -ne 4 ]; then
    echo "usage: $0 install|uninstall|list BUILD DESTDIR PREFIX" >&2
    exit 2
fi
ACTION=$1
BUILD=$2
DESTDIR=$3
PREFIX=$4
SRC=$(cd "$(dirname "$0")/.." && pwd)

MULTIARCH=${MULTIARCH:-$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)}
SBINDIR=${SBINDIR:-$PREFIX/sbin}
MANDIR=${MANDIR:-$PREFIX/share/man}
UNITDIR=${UNITDIR:-$PREFIX/lib/systemd/system}
DOCDIR=${DOCDIR:-$PREFIX/share/doc/quv}
WIRESHARK_PLUGINDIR=${WIRESHARK_PLUGINDIR:-$PREFIX/lib/$MULTIARCH/wireshark/plugins}

# What is installed: one line each, "MODE PATH".
files() {
    cat <<LIST
755 $SBINDIR/quvd
755 $SBINDIR/quvctl
644 $MANDIR/man8/quvd.8
644 $MANDIR/man8/quvctl.8
644 $UNITDIR/quvd@.service
644 $DOCDIR/examples/example.conf
644 $WIRESHARK_PLUGINDIR/quv.lua
LIST
}
# Directories that hold nothing but quv's, removed when empty.
own_dirs() { printf '%s\n' "$DOCDIR/examples" "$DOCDIR"; }

# put MODE SOURCE PATH: one file into place.
put() { install -D -m "$1" "$2" "$DESTDIR$3"; }

do_install() {
    local b
    for b in "$BUILD/src/host/quvd" "$BUILD/src/tools/quvctl"; do
        [ -x "$b" ] || { echo "install: no $b: build first (make build)" >&2; exit 1; }
    done
    command -v scdoc >/dev/null || { echo "install: scdoc is missing (make deps)" >&2; exit 1; }
    put 755 "$BUILD/src/host/quvd" "$SBINDIR/quvd"
    put 755 "$BUILD/src/tools/quvctl" "$SBINDIR/quvctl"
    WORK=$(mktemp -d)
    trap 'rm -rf "$WORK"' EXIT
    for b in quvd quvctl; do
        scdoc <"$SRC/man/$b.8.scd" >"$WORK/$b.8"
        put 644 "$WORK/$b.8" "$MANDIR/man8/$b.8"
    done
    sed "s#@SBINDIR@#$SBINDIR#g" "$SRC/dist/quvd@.service.in" >"$WORK/quvd@.service"
    put 644 "$WORK/quvd@.service" "$UNITDIR/quvd@.service"
    put 644 "$SRC/dist/example.conf" "$DOCDIR/examples/example.conf"
    put 644 "$SRC/src/dissector/quv.lua" "$WIRESHARK_PLUGINDIR/quv.lua"
}

do_uninstall() {
    local mode path dir
    while read -r mode path; do
        rm -f "$DESTDIR$path"
    done < <(files)
    while read -r dir; do
        [ ! -d "$DESTDIR$dir" ] || rmdir --ignore-fail-on-non-empty "$DESTDIR$dir"
    done < <(own_dirs)
}

case $ACTION in
install) do_install ;;
uninstall) do_uninstall ;;
list) files | cut -d' ' -f2 ;;
*)
    echo "install: unknown action $ACTION" >&2
    exit 2
    ;;
esac
