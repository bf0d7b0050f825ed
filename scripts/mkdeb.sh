#!/usr/bin/env bash
# Builds the Debian package quv_VERSION_ARCH.deb with dpkg-deb: the files of
# `make install` at /usr, binaries stripped, the runtime dependencies that
# dpkg-shlibdeps finds in them. The package has no maintainer scripts: it
# starts and enables nothing.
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

VERSION=$("$BUILD/src/host/quvd" --version | sed -n 's/^quvd (quv) //p')
[ -n "$VERSION" ] || { echo "mkdeb: cannot tell the version from $BUILD/src/host/quvd" >&2; exit 1; }
ARCH=$(dpkg --print-architecture)
DEB=$OUT/quv_${VERSION}_${ARCH}.deb

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/debian/quv
"$SRC/scripts/install.sh" install "$BUILD" "$ROOT" /usr
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$ROOT/usr/sbin/quvd" "$ROOT/usr/sbin/quvctl"

# dpkg-shlibdeps works from a source tree's top: it only needs the control
# file to exist.
mkdir -p "$WORK/debian" "$ROOT/DEBIAN"
: >"$WORK/debian/control"
DEPENDS=$(cd "$WORK" && dpkg-shlibdeps -O debian/quv/usr/sbin/quvd debian/quv/usr/sbin/quvctl | sed -n 's/^shlibs:Depends=//p')
[ -n "$DEPENDS" ] || { echo "mkdeb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$ROOT/DEBIAN/control" <<CONTROL
Package: quv
Version: $VERSION
Architecture: $ARCH
Maintainer: quv developers <quv@localhost>
Installed-Size: $(du -sk --exclude=DEBIAN "$ROOT" | cut -f1)
Depends: $DEPENDS
Suggests: tshark | wireshark
Section: net
Priority: optional
Description: Ethernet tunnel for radio units, run on a Linux host
 quvd runs the quv tunnel module on a Linux host: its virtual device quv0
 as a TAP device, its tunnel frames (IEEE 802.3 LLC/SNAP, optionally LZO
 compressed, CCMP protected and split in two) on a host interface, and its
 control devices as files in a FUSE mount. quvctl drives them; the package
 also has the systemd unit quvd@.service (not enabled), man pages, an
 example configuration and a Wireshark/tshark dissector (quv.lua).
CONTROL
(cd "$ROOT" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs md5sum >DEBIAN/md5sums)
mkdir -p "$OUT"
dpkg-deb --root-owner-group --build "$ROOT" "$DEB" >/dev/null
echo "$DEB"
