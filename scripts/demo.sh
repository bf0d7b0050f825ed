#!/usr/bin/env bash
# The two-unit demo: two quv units in two network namespaces, joined by a
# veth pair named eth1 on each side, a quvd in each. quvctl sets both up
# with the same key, encryption, compression and traffic on; then ping both
# ways, a ping that is split into two fragments, the endpoint tables and a
# sample of the tunnel frames on eth1 as tshark decodes them. Everything is
# torn down at the end, also when interrupted.
#
# usage: scripts/demo.sh [BUILD_DIR]     (make demo passes build/release)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
QUVD=$build/src/host/quvd
QUVCTL=$build/src/tools/quvctl
. "$here/netns.sh"

[ "$(id -u)" -eq 0 ] || qn_die "the demo makes network namespaces and mounts: run it as root"
for bin in "$QUVD" "$QUVCTL"; do [ -x "$bin" ] || qn_die "$bin is missing: build first (make build)"; done

declare -A mac=([a]=02:00:00:00:99:01 [b]=02:00:00:00:99:02)
declare -A radio=([a]=02:00:00:00:aa:01 [b]=02:00:00:00:aa:02)
declare -A ip=([a]=10.99.0.1 [b]=10.99.0.2)

section() { printf '\n== %s\n' "$*"; }

qn_init "demo-$$"
qn_pair
section "two units in network namespaces $(qn_ns a) and $(qn_ns b), joined by eth1"
for u in a b; do
    qn_quvd_start "$u" "${mac[$u]}"
    echo "unit $u: quv0 ${mac[$u]} ${ip[$u]}/24, radio address ${radio[$u]}, devices in $(qn_dev "$u")"
done

# One key for this run only, in a file only root can read; the temp dir
# (and the key with it) goes at exit.
key=$QN_TMP/group.key
qn_new_key "$key"

for u in a b; do
    qn_unit_up "$u" "${ip[$u]}/24" "${radio[$u]}"
    qn_unit_protect "$u" "$key"
done
rm -f "$key"
echo "both units: bound to eth1, same random group key, encryption on, compression on, traffic on"

pcap=$QN_TMP/eth1.pcap
qn_capture_start a "$pcap"

failed=0
run_ping() {
    local u=$1 peer=$2
    shift 2
    section "ping from unit $u to unit $peer${*:+ ($*)}"
    qn_in "$u" ping -n -c 3 -i 0.2 -W 2 "$@" "${ip[$peer]}" || failed=1
}
run_ping a b
run_ping b a
# Echo data of zeros compress: these go as compressed frames.
run_ping a b -s 200 -p 00
# The ping's data repeat every 256 bytes and compress well, so the large
# ping goes without compression to show the split into two fragments.
for u in a b; do qn_ctl "$u" compress off; done
section "compression off on both units, for a ping too large for one tunnel frame"
run_ping a b -s 1472
for u in a b; do qn_ctl "$u" compress on; done

qn_capture_stop

for u in a b; do
    section "endpoint table of unit $u"
    qn_ctl "$u" endpoints
done

section "tunnel frames on eth1 of unit a, decoded by tshark (a sample)"
echo "type c0 data, c1 data compressed; subtype e0 clear, e1 CCMP; fragment ID 0000 = not split"
decoded=$(qn_tunnel_decode "$pcap")
{
    echo "source destination frame 802.3-len DSAP SSAP ctl frag-id part type subtype"
    awk '$8 == "0000" && $10 == "c0"' <<<"$decoded" | head -n 2
    awk '$8 == "0000" && $10 == "c1"' <<<"$decoded" | head -n 2
    awk '$8 != "0000"' <<<"$decoded" | head -n 4
} | awk '{ printf "%-17s  %-17s  %5s  %9s  %4s  %4s  %3s  %7s  %4s  %4s  %7s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11 }'
echo "($(wc -l <<<"$decoded") tunnel frames captured)"

section "tearing down"
for u in a b; do
    rc=0
    qn_quvd_stop "$u" || rc=$?
    echo "quvd of unit $u exited with $rc"
    [ "$rc" -eq 0 ] || failed=1
done
if [ "$failed" -ne 0 ]; then
    echo "demo: something failed (see above)" >&2
    exit 1
fi
echo "demo done"
