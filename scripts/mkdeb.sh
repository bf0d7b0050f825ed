#!/usr/bin/env bash
# Builds the Debian package quv_VERSION_ARCH.deb with dpkg-deb: the files of
# `make install` at /usr (the configuration directory /etc/quv, mode 0700,
# among them), binaries stripped, the runtime dependencies that
# dpkg-shlibdeps finds in them, the copyright file, the Debian changelog
# and the package's lintian overrides. VERSION is the latest entry of
# dist/debian/changelog, which must be quvd's own version with a Debian
# revision. The package has no maintainer scripts: it starts and enables
# nothing.
#
# usage: mkdeb.sh BUILD OUTDIR    (prints the package's path)
set -euo pipefail

if [ "$#" -ne 2 ]; then
    echo "usage: $0 BUILD OUTDIR" >&2
    exit 2
fi
BUILD=$1
OUT=$2
SRC=$(cd "$(dirname "$0")/.." && pwd)
CHANGELOG=$SRC/dist/debian/changelog
umask 022

UPSTREAM=$("$BUILD/src/host/quvd" --version | sed -n 's/^quvd (quv) //p')
[ -n "$UPSTREAM" ] || { echo "mkdeb: cannot tell the version from $BUILD/src/host/quvd" >&2; exit 1; }
VERSION=$(dpkg-parsechangelog -l "$CHANGELOG" -S Version)
MAINTAINER=$(dpkg-parsechangelog -l "$CHANGELOG" -S Maintainer)
if [ "${VERSION%-*}" != "$UPSTREAM" ] || [ "$VERSION" = "$UPSTREAM" ]; then
    echo "mkdeb: dist/debian/changelog's latest entry is $VERSION, quvd is $UPSTREAM: add an entry $UPSTREAM-1" >&2
    exit 1
fi
ARCH=$(dpkg --print-architecture)
DEB=$OUT/quv_${VERSION}_${ARCH}.deb
# Files and the archive carry the changelog entry's time, not the build's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$CHANGELOG" -S Timestamp)}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/debian/quv
mkdir -p "$ROOT"
# Debian's paths, whatever the environment sets for make install.
SBINDIR='' MANDIR='' UNITDIR='' DOCDIR='' COMPLETIONDIR='' WIRESHARK_PLUGINDIR='' SYSCONFDIR=/etc \
    "$SRC/scripts/install.sh" stage "$BUILD" "$ROOT" /usr
# What dh_strip does: install.sh stripped the symbols, this also drops the
# sections no program reads.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$ROOT/usr/sbin/quvd" "$ROOT/usr/sbin/quvctl"
gzip -9n <"$CHANGELOG" >"$ROOT/usr/share/doc/quv/changelog.Debian.gz"
install -D -m 644 "$SRC/dist/debian/lintian-overrides" "$ROOT/usr/share/lintian/overrides/quv"

# dpkg-shlibdeps works from a source tree's top: it only needs the control
# file to exist.
mkdir -p "$WORK/debian" "$ROOT/DEBIAN"
: >"$WORK/debian/control"
DEPENDS=$(cd "$WORK" && dpkg-shlibdeps -O debian/quv/usr/sbin/quvd debian/quv/usr/sbin/quvctl | sed -n 's/^shlibs:Depends=//p')
[ -n "$DEPENDS" ] || { echo "mkdeb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# As dpkg-gencontrol counts it: each file in KiB rounded up, 1 for every
# other entry (directories), not the blocks the build's file system uses.
INSTALLED_SIZE=$(cd "$ROOT" && find . -mindepth 1 -path ./DEBIAN -prune -o -printf '%y %s\n' |
    awk '{ n += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print n }')
cat >"$ROOT/DEBIAN/control" <<CONTROL
Package: quv
Version: $VERSION
Architecture: $ARCH
Maintainer: $MAINTAINER
Installed-Size: $INSTALLED_SIZE
Depends: $DEPENDS
Suggests: tshark | wireshark
Section: net
Priority: optional
Description: Ethernet tunnel for radio units, run on a Linux host
 quvd runs the quv tunnel module on a Linux host: its virtual device quv0
 as a TAP device, its tunnel frames (IEEE 802.3 LLC/SNAP, optionally LZO
 compressed, CCMP protected and split in two) on a host interface, and its
 control devices as files in a FUSE mount. quvctl drives them; the package
 also has the systemd unit quvd@.service (not enabled), man pages, bash
 completion, an example configuration, the directory /etc/quv for the
 configuration and key files, and a Wireshark/tshark dissector (quv.lua).
CONTROL
# Every file under /etc is the administrator's to change.
(cd "$ROOT" && find etc -type f -printf '/%p\n' | sort) >"$ROOT/DEBIAN/conffiles"
[ -s "$ROOT/DEBIAN/conffiles" ] || rm "$ROOT/DEBIAN/conffiles"
(cd "$ROOT" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs md5sum >DEBIAN/md5sums)
chmod 644 "$ROOT"/DEBIAN/*
mkdir -p "$OUT"
dpkg-deb --root-owner-group --build "$ROOT" "$DEB" >/dev/null
echo "$DEB"
