# shellcheck shell=bash
# The capture dissector on captures of two units, where the units' own
# CCMP is the oracle: with the network's key as the quv.key preference the
# protected frames show what the units carried, and the dissector installed
# as a plugin besides -X lua_script changes nothing. Sourced by e2e.sh.

# A capture of protected frames of every kind (whole, compressed, split)
# between two units under KEY1: with quv.key the inner Ethernet, IP and ICMP
# headers show, the ICMP checksum holding over every decrypted byte; without
# the key, or with another, nothing inside shows.
t_dissector_key() {
    local pcap=$QN_TMP/ccmp.pcap a=${MAC[a]} b=${MAC[b]} n
    units_up
    ping_ok a b -c 1
    qn_in a ip neigh replace "${IP[b]}" lladdr "${MAC[b]}" dev quv0 nud permanent
    qn_in b ip neigh replace "${IP[a]}" lladdr "${MAC[a]}" dev quv0 nud permanent
    with_ccmp
    qn_capture_start a "$pcap"
    ping_ok a b -c 1 -s 100 -p 5a
    ping_ok a b -c 1 -s 1472
    both compress on
    ping_ok a b -c 1 -s 300 -p 00
    qn_capture_stop

    # Whole: 128 bytes of the stack's frame, each way.
    DISSECT_OPTS="-o quv.key:$KEY1" dissect_is "$pcap" "quv.protected == 1 && quv.frag_id == 0 && quv.compressed == 0" \
        "quv.ccmp.decrypted eth.src ip.src ip.dst icmp.type icmp.checksum.status" \
        "1	$a,$a	${IP[a]}	${IP[b]}	8	1
1	$b,$b	${IP[b]}	${IP[a]}	0	1"
    # Split: joined in the second half, then decrypted.
    DISSECT_OPTS="-o quv.key:$KEY1" dissect_is "$pcap" "quv.protected == 1 && quv.frag_part == 1" \
        "quv.frag.joined_len quv.ccmp.decrypted ip.src ip.len icmp.type icmp.checksum.status" \
        "1526	1	${IP[a]}	1500	8	1
1526	1	${IP[b]}	1500	0	1"
    # Compressed, then protected: decrypted, then expanded.
    DISSECT_OPTS="-o quv.key:$KEY1" dissect_is "$pcap" "quv.protected == 1 && quv.compressed == 1" \
        "quv.ccmp.decrypted quv.lzo.len ip.src ip.len icmp.type icmp.checksum.status" \
        "1	342	${IP[a]}	328	8	1
1	342	${IP[b]}	328	0	1"
    # Every protected frame but the first halves decrypts.
    n=$(dissect "$pcap" "quv.protected == 1 && quv.frag_part == 0" frame.number | wc -l)
    [ "$n" -eq 6 ] || fail "expected 6 protected frames or first halves, found $n"
    # Without the key, or with KEY2: nothing inside.
    [ -z "$(dissect "$pcap" "quv.protected == 1" ip.src quv.ccmp.decrypted | tr -d '\n\t')" ] ||
        fail "an inner frame shows through CCMP without the key"
    [ -z "$(DISSECT_OPTS="-o quv.key:$KEY2" dissect "$pcap" "quv.protected == 1" ip.src | tr -d '\n\t')" ] ||
        fail "an inner frame shows through CCMP under another key"
    [ "$(DISSECT_OPTS="-o quv.key:$KEY2" dissect "$pcap" "quv.protected == 1 && quv.frag_part == 0 && quv.frag_id == 0" \
        quv.ccmp.decrypted | sort -u)" = "0" ] || fail "a frame passes the MIC check under another key"
}

# The dissector installed as a personal plugin and named with -X as well:
# loaded twice, registered once, no Lua error; the frames decode as with
# one load, and the project's own helper still reads the tunnel headers.
t_dissector_installed() {
    local pcap=$QN_TMP/eth1.pcap home=$QN_TMP/home one two
    units_up
    qn_capture_start a "$pcap"
    ping_ok a b -c 1 -s 1472
    qn_capture_stop
    mkdir -p "$home/.local/lib/wireshark/plugins"
    cp "$DISSECTOR" "$home/.local/lib/wireshark/plugins/quv.lua"
    one=$(dissect "$pcap" frame frame.number quv.frag_part quv.frag.joined_in ip.src icmp.type)
    two=$(HOME=$home dissect "$pcap" frame frame.number quv.frag_part quv.frag.joined_in ip.src icmp.type)
    [ -n "$one" ] || fail "nothing decoded: $(cat "$QN_TMP/tshark.err")"
    [ "$one" = "$two" ] || fail "loaded twice, the dissector decodes otherwise:
$two
once:
$one"
    [ "$(HOME=$home tshark -G heuristic-decodes -X lua_script:"$DISSECTOR" 2>/dev/null | grep -c '^eth	quv	')" -eq 1 ] ||
        fail "quv is not on Ethernet's heuristic list exactly once"
    [ "$(HOME=$home qn_tunnel_decode "$pcap")" = "$(qn_tunnel_decode "$pcap")" ] ||
        fail "with the plugin installed the tunnel headers read otherwise"
    [ "$(qn_tunnel_decode "$pcap" | wc -l)" -ge 6 ] || fail "too few tunnel frames: $(qn_tunnel_decode "$pcap")"
}

# The capture dissector (src/dissector/quv.lua) on captures of two units.

DISSECTOR=$(cd "$(dirname "$0")/../../src/dissector" && pwd)/quv.lua

# dissect FILE FILTER FIELDS...: the fields of the quv frames that FILTER
# selects, one line per frame, tab-separated, every occurrence of a field
# comma-separated; DISSECT_OPTS=-2 for two passes. The analyser must say
# nothing of Lua.
dissect() {
    local file=$1 filter=$2 f args=()
    shift 2
    for f in "$@"; do args+=(-e "$f"); done
    # shellcheck disable=SC2086
    tshark ${DISSECT_OPTS:-} -X lua_script:"$DISSECTOR" -r "$file" -Y "quv && ($filter)" -T fields -E occurrence=a "${args[@]}" \
        2>"$QN_TMP/tshark.err" || fail "tshark: $(cat "$QN_TMP/tshark.err")"
    ! grep -qi lua "$QN_TMP/tshark.err" || fail "tshark: $(cat "$QN_TMP/tshark.err")"
}

# dissect_is FILE FILTER FIELDS WANT: exactly these lines.
dissect_is() {
    local got
    # shellcheck disable=SC2086
    got=$(dissect "$1" "$2" $3)
    [ "$got" = "$4" ] || fail "frames '$2' ($3):
$got
expected
$4"
}

# A capture of clear, compressed, split and protected frames and of a
# management and an HMB message between two units: the dissector's fields
# hold what was sent, the inner Ethernet and IP headers show for every clear
# frame (expanded when compressed, joined when split), and each half of a
# split frame says which it is and where it was joined.
t_dissector() {
    local pcap=$QN_TMP/eth1.pcap a=${MAC[a]} b=${MAC[b]} n pns want
    units_up
    ping_ok a b -c 1 # the neighbours known before the capture
    # and kept: an address-resolution probe during the test would be one
    # more protected frame than the pings.
    qn_in a ip neigh replace "${IP[b]}" lladdr "${MAC[b]}" dev quv0 nud permanent
    qn_in b ip neigh replace "${IP[a]}" lladdr "${MAC[a]}" dev quv0 nud permanent
    qn_capture_start a "$pcap"
    ping_ok a b -c 1 -s 100 -p 5a
    both compress on
    ping_ok a b -c 1 -s 200 -p 00
    both compress off
    ping_ok a b -c 1 -s 1472
    with_ccmp
    ping_ok a b -c 2 -s 100
    ping_ok a b -c 1 -s 1472
    qn_ctl a mgmt send --type 1 --src "$a" --to ff:ff:ff:ff:ff:ff
    qn_ctl a hmb test 0x0102
    qn_capture_stop
    tshark -X lua_script:"$DISSECTOR" -r "$pcap" -Y quv >"$QN_TMP/quv.txt" 2>&1 || fail "tshark -Y quv: $(cat "$QN_TMP/quv.txt")"
    ! grep -qi lua "$QN_TMP/quv.txt" || fail "tshark -Y quv: $(cat "$QN_TMP/quv.txt")"

    # Clear: 142 bytes of the stack's frame in a 164-byte tunnel frame; the
    # inner frame's addresses and its IP and ICMP headers show.
    dissect_is "$pcap" "frame.len == 164 && eth.src == $a" \
        "quv.kind quv.frag_id quv.frag_part quv.type quv.subtype quv.compressed quv.protected eth.src eth.dst ip.src ip.dst icmp.type icmp.checksum.status" \
        "data	0x0000	0	0xc0	0xe0	0	0	$a,$a	$b,$b	${IP[a]}	${IP[b]}	8	1"
    dissect_is "$pcap" "frame.len == 164 && eth.src == $b" "quv.type eth.src eth.dst ip.src icmp.type" \
        "0xc0	$b,$b	$a,$a	${IP[b]}	0"
    # Compressed: expanded to the 242-byte frame, whose ICMP checksum holds
    # over every byte.
    dissect_is "$pcap" "quv.compressed == 1" "quv.type quv.subtype quv.lzo.len eth.src ip.src ip.len icmp.type icmp.checksum.status" \
        "0xc1	0xe0	242	$a,$a	${IP[a]}	228	8	1
0xc1	0xe0	242	$b,$b	${IP[b]}	228	0	1"
    # Split and clear: two halves of each direction, joined in the second,
    # whose inner frame shows whole. In one pass the first half cannot know
    # where it will be joined; with two it says.
    n=$(dissect "$pcap" "quv.frag_part == 1 && quv.protected == 0 && eth.src == $a" frame.number)
    dissect_is "$pcap" "quv.frag_id != 0 && quv.protected == 0" \
        "quv.frag_id quv.frag_part quv.frag.half quv.frag.partner quv.frag.joined_in quv.frag.joined_len eth.src ip.src icmp.type icmp.checksum.status" \
        "0x0002	0	first				$a			
0x0002	1	second	$((n - 1))	$n	1514	$a,$a	${IP[a]}	8	1
0x0002	0	first				$b			
0x0002	1	second	$((n + 1))	$((n + 2))	1514	$b,$b	${IP[b]}	0	1"
    DISSECT_OPTS=-2 dissect_is "$pcap" "quv.frag_id != 0 && quv.frag_part == 0" "quv.frag.partner quv.frag.joined_in" \
        "$(dissect "$pcap" "quv.frag_part == 1" frame.number | awk '{ print $1 "\t" $1 }')"
    # Protected: packet numbers from 1 under the new key, as unit a's status
    # counts them; key index 0; nothing inside is shown.
    pns=$(dissect "$pcap" "quv.protected == 1 && eth.src == $a && quv.frag_part == 0" quv.ccmp.pn quv.ccmp.keyid quv.frag_id | tr '\n' ' ')
    [ "$pns" = "1	0	0x0000 2	0	0x0000 3	0	0x0003 " ] || fail "unit a's protected frames (PN, key index, fragment ID): $pns"
    sj_is a 's["keys"]["current"]["tx_pn"]' 3
    [ -z "$(dissect "$pcap" "quv.protected == 1" ip.src | tr -d '\n\t')" ] || fail "an inner frame shows through CCMP"
    dissect_is "$pcap" "quv.protected == 1 && quv.frag_id != 0 && eth.src == $a" "quv.subtype quv.frag_part quv.frag.half quv.frag.joined_len" \
        "0xe1	0	first	
0xe1	1	second	1526"
    # Management and HMB.
    dissect_is "$pcap" 'quv.kind == "management"' "quv.type quv.subtype quv.mgmt.type quv.mgmt.src quv.mgmt.to" \
        "0xd1	0x5c	1	$a	ff:ff:ff:ff:ff:ff"
    dissect_is "$pcap" 'quv.kind == "HMB"' "quv.type quv.subtype quv.hmb.len eth.dst" "0xac	0xe5	106	${RADIO[a]}"
    # Every frame of the tunnel is one of them.
    want=$(tshark --disable-protocol quv -r "$pcap" -Y llc 2>/dev/null | wc -l)
    [ "$(dissect "$pcap" frame frame.number | wc -l)" -eq "$want" ] || fail "not every LLC frame is a quv frame"
}

# Hand-made frames, short and malformed, are marked as such (expert info),
# never with a Lua error; the bounds are a unit's.
t_dissector_marks() {
    local pcap=$QN_TMP/marks.pcap got
    python3 - "$pcap" <<'PY' || fail "cannot write the capture"
import ctypes, struct, sys
lzo = ctypes.CDLL("liblzo2.so.2")
def compress(data):
    out = ctypes.create_string_buffer(len(data) + len(data) // 16 + 67)
    n = ctypes.c_ulong(0)
    wrk = ctypes.create_string_buffer(1 << 17)
    assert lzo.lzo1x_1_compress(data, len(data), out, ctypes.byref(n), wrk) == 0
    return out.raw[:n.value]
A = bytes.fromhex("020000009901"); B = bytes.fromhex("020000009902")
def frame(payload, fid=0, part=0, typ=0xC0, sub=0xE0, length=None, pad=0):
    body = b"\xaa\xaa\x03" + struct.pack(">HBBB", fid, part, typ, sub) + payload
    n = len(body) if length is None else length
    return B + A + struct.pack(">H", n) + body + b"\0" * pad
inner = B + A + b"\x88\xb5" + bytes(range(46))   # local experimental type
frames = [
    B + A + struct.pack(">H", 4) + b"\xaa\xaa\x03\x00",            # 1 no room for the header
    frame(inner, length=5),                                        # 2 length field short of the header
    frame(b"\x17garbage!!!", typ=0xC1),                            # 3 no LZO1X stream
    frame(compress(bytes(1700)), typ=0xC1),                        # 4 expands past 1600
    frame(b"\x00\x01\x00\x20\x00", sub=0xE1),                      # 5 protected, 5 bytes
    frame(bytes(10), typ=0xD1, sub=0x5C),                          # 6 management, 10 bytes
    frame(inner, length=len(inner) + 8 + 30),                      # 7 shorter than its length field
    frame(inner[:40], fid=9, part=0),                              # 8 part 0 of 9
    frame(inner[:40], fid=9, part=0),                              # 9 part 0 of 9 again
    frame(inner[:30], fid=10, part=1),                             # 10 a lone half
    frame(inner[:10], pad=30),                                     # 11 padding, inner too short
    frame(b""),                                                    # 12 no payload
    frame(compress(inner * 4), typ=0xC1, pad=0),                   # 13 a good compressed frame
]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i, fr in enumerate(frames):
        f.write(struct.pack("<IIII", 1000 + i, 0, len(fr), len(fr)) + fr)
PY
    got=$(dissect "$pcap" frame frame.number _ws.expert.message quv.lzo.len quv.padding)
    [ "$(cut -f1 <<<"$got" | tr '\n' ' ')" = "1 2 3 4 5 6 7 8 9 10 11 12 13 " ] || fail "not every frame is a quv frame: $got"
    while IFS='|' read -r n want; do
        grep -Eq "^$n	.*$want" <<<"$got" || fail "frame $n is not marked '$want': $(grep "^$n	" <<<"$got")"
    done <<'MARKS'
1|a tunnel header needs 22 bytes, the frame has 18
2|length field 5 does not even cover the tunnel header
3|LZO1X: LZO_E_
4|expands to 1700 bytes, more than the 1600 a unit accepts
5|a protected payload needs 12 bytes, this has 5
6|a management message needs 21 bytes, this has 10
7|30 bytes fewer than the length field says
9|frame 8 carries the same part: a unit drops both
10|Half of a split frame, its other half not seen yet
11|an inner Ethernet frame needs 14 bytes, this has 10	.*	0{60}$
12|a data frame without payload
MARKS
    grep -q "^13		240	$" <<<"$got" || fail "frame 13 should expand cleanly: $(grep "^13	" <<<"$got")"
    ! grep -q "not decoded" <<<"$got" || fail "the dissector failed on a frame: $got"
}
