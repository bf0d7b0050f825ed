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
