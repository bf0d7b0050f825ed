# The paths bench_e2e.sh measures, and how each is set up: the one place
# that knows each tunnel's options. Source it after netns.sh, once qn_pair
# has made the two namespaces and put 10.98.0.1 and 10.98.0.2 on eth1.
#
# Every path runs between units a and b over the same veth pair; the far
# side's address on the path is 10.N.0.2 and the stream goes from a to b.
#   path ID         what it is                                      address
#   veth            the veth pair itself                            10.98.0.2
#   vxlan           kernel vxlan over the veth                      10.97.0.2
#   openvpn-gcm     OpenVPN, TAP, UDP, AES-128-GCM (TLS mode)       10.95.0.2
#   openvpn-none    OpenVPN, TAP, UDP, no cipher and no HMAC        10.94.0.2
#   tinc            tinc, switch mode, UDP, its default cipher      10.93.0.2
#   tinc-none       tinc, switch mode, UDP, Cipher and Digest none  10.92.0.2
#   quv-clear, quv-ccmp, quv-lzo, quv-lzo+ccmp
#                   two quvd units, quv0, the mode set by quvctl    10.99.0.2
#
# For each path: path_up ID sets it up (once per run), path_select ID gets
# it ready right before a measurement, and these tables describe it. The
# user-space peers listen on their veth address in the namespaces only.
# Their keys and certificates are made fresh in QN_TMP on every run, and
# their processes go with qn_cleanup like every other qn_bg process.

PATH_IDS=(veth vxlan openvpn-gcm openvpn-none tinc tinc-none quv-clear quv-ccmp quv-lzo quv-lzo+ccmp)
declare -A PATH_LABEL=([veth]=veth [vxlan]=vxlan [openvpn-gcm]="openvpn aes-128-gcm" [openvpn-none]="openvpn none"
    [tinc]="tinc aes-256-cbc" [tinc-none]="tinc none" [quv-clear]="quv clear" [quv-ccmp]="quv ccmp"
    [quv-lzo]="quv lzo" [quv-lzo+ccmp]="quv lzo+ccmp")
declare -A PATH_NET=([veth]=10.98.0 [vxlan]=10.97.0 [openvpn-gcm]=10.95.0 [openvpn-none]=10.94.0
    [tinc]=10.93.0 [tinc-none]=10.92.0 [quv-clear]=10.99.0 [quv-ccmp]=10.99.0 [quv-lzo]=10.99.0
    [quv-lzo+ccmp]=10.99.0)
# The inner interface, whose MTU the table shows.
declare -A PATH_DEV=([veth]=eth1 [vxlan]=vx0 [openvpn-gcm]=ovpn0 [openvpn-none]=ovpn1 [tinc]=tinc0
    [tinc-none]=tinc1 [quv-clear]=quv0 [quv-ccmp]=quv0 [quv-lzo]=quv0 [quv-lzo+ccmp]=quv0)
# Whether the path protects the frames: quv's ratios are taken against
# the peer of the same kind (encrypted against encrypted).
declare -A PATH_CRYPT=([veth]=no [vxlan]=no [openvpn-gcm]=yes [openvpn-none]=no [tinc]=yes [tinc-none]=no
    [quv-clear]=no [quv-ccmp]=yes [quv-lzo]=no [quv-lzo+ccmp]=yes)

# Lines about how the paths came up, for the report.
PATH_NOTES=()

path_far() { printf '%s.2' "${PATH_NET[$1]}"; }
path_is_quv() { [[ $1 == quv-* ]]; }
# Unit a is .1 and dials; unit b is .2.
unit_self() { [ "$1" = a ] && echo 1 || echo 2; }
unit_peer() { [ "$1" = a ] && echo 2 || echo 1; }
unit_other() { [ "$1" = a ] && echo b || echo a; }

# path_mtu ID: the inner interface's MTU on unit a.
path_mtu() { qn_in a ip -o link show "${PATH_DEV[$1]}" | sed -n 's/.* mtu \([0-9]*\) .*/\1/p'; }

# peer_install: OpenVPN, tinc and openssl (for OpenVPN's certificates)
# from Debian, only when missing.
peer_install() {
    local missing=()
    command -v openvpn >/dev/null || missing+=(openvpn)
    command -v tincd >/dev/null || missing+=(tinc)
    command -v openssl >/dev/null || missing+=(openssl)
    [ ${#missing[@]} -gt 0 ] || return 0
    qn_log "bench-e2e: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

path_up() {
    case $1 in
        veth) ;;
        vxlan) vxlan_up ;;
        openvpn-gcm) openvpn_up "$1" aes-128-gcm 1194 ;;
        openvpn-none) openvpn_up "$1" none 1195 ;;
        tinc) tinc_up "$1" default 655 ;;
        tinc-none) tinc_up "$1" none 656 ;;
        quv-*) [ -n "${QN_QUVD_PID[a]:-}" ] || quv_up ;;
    esac
}

# path_select ID [MTU]: quv's units take eth1's frames only while a quv
# path is measured (a bound unit copies every frame of the peers too); a
# quv path also sets its mode and quv0's MTU.
path_select() {
    local u
    if ! path_is_quv "$1"; then
        [ -z "${QN_QUVD_PID[a]:-}" ] || quv_bound no
        return 0
    fi
    quv_bound yes
    for u in a b; do qn_in "$u" ip link set quv0 mtu "$2"; done
    case $1 in
        quv-clear) quv_mode off off ;;
        quv-ccmp) quv_mode on off ;;
        quv-lzo) quv_mode off on ;;
        quv-lzo+ccmp) quv_mode on on ;;
    esac
}

# path_reachable ID: one ping through the path answered.
path_reachable() { qn_wait "${2:-5}" qn_in a ping -c 1 -W 1 -q "$(path_far "$1")" >/dev/null; }

# --- kernel vxlan ---------------------------------------------------------
vxlan_up() {
    local u
    for u in a b; do
        qn_in "$u" ip link add vx0 type vxlan id 42 local "10.98.0.$(unit_self "$u")" \
            remote "10.98.0.$(unit_peer "$u")" dev eth1 dstport 4789
        qn_in "$u" ip addr add "10.97.0.$(unit_self "$u")/24" dev vx0
        qn_in "$u" ip link set vx0 up
    done
}

# --- quv: two quvd units --------------------------------------------------
declare -A QUV_MAC=([a]=02:00:00:00:98:01 [b]=02:00:00:00:98:02)
declare -A QUV_RADIO=([a]=02:00:00:00:ab:01 [b]=02:00:00:00:ab:02)
QUV_BOUND=yes
QUV_WIRE=packet

quv_up() {
    local u key=$QN_TMP/group.key
    qn_new_key "$key"
    for u in a b; do
        # shellcheck disable=SC2086 # BENCH_QUVD_ARGS: more options, split
        qn_quvd_start "$u" "${QUV_MAC[$u]}" --wire "$QUV_WIRE" ${BENCH_QUVD_ARGS:-} ||
            qn_die "quvd of unit $u did not start"
        qn_unit_up "$u" "10.99.0.$(unit_self "$u")/24" "${QUV_RADIO[$u]}"
        qn_ctl "$u" key set --file "$key"
    done
    rm -f "$key"
}

# quv_wire WIRE: both units over quvd's WIRE (packet or xdp), started
# again when they run over the other one.
quv_wire() {
    local u
    [ "$QUV_WIRE" != "$1" ] || return 0
    for u in a b; do qn_quvd_stop "$u" || qn_log "quvd of unit $u exited with $?"; done
    QUV_WIRE=$1
    QUV_BOUND=yes
    quv_up
    if [ "$1" = xdp ] && ! grep -q "AF_XDP in copy mode" "$QN_TMP/a/quvd.log"; then
        qn_die "quvd runs no AF_XDP here: $(grep -h 'AF_XDP' "$QN_TMP/a/quvd.log")"
    fi
    # Again once quvd's program is on eth1, should attaching it have made
    # the veth's NAPI instance anew.
    [ "$1" != xdp ] || [ "${BENCH_NAPI_THREADED:-1}" != 1 ] || napi_threaded
}

# napi_threaded: eth1's receive in a kernel thread of its own on both
# sides, as a card's receive runs in its own interrupt, instead of on the
# processor of the sender's veth transmit, for every path: GRO on gives
# the veth its NAPI poll (which it has otherwise only while an XDP program
# is attached), UDP GRO forwarding makes it take every frame a socket sent
# there too (without it, a veth that can segment TCP hands those frames,
# the packet socket's and vxlan's, to the stack on the sender's processor
# as before), and threaded moves the poll to a thread. /sys as each
# namespace sees it: ip netns exec mounts it for the namespace.
napi_threaded() {
    local u
    for u in a b; do
        qn_in "$u" ethtool -K eth1 gro on rx-udp-gro-forwarding on >/dev/null ||
            qn_die "cannot turn GRO on on eth1 in unit $u"
        ip netns exec "$(qn_ns "$u")" sh -c 'echo 1 >/sys/class/net/eth1/threaded' ||
            qn_die "cannot make eth1's NAPI threaded in unit $u"
    done
}

quv_bound() {
    local u
    [ "$QUV_BOUND" != "$1" ] || return 0
    for u in a b; do qn_ctl "$u" "$([ "$1" = yes ] && echo bind || echo unbind)"; done
    QUV_BOUND=$1
}

# quv_mode ENCRYPT COMPRESS
quv_mode() {
    local u
    for u in a b; do
        qn_ctl "$u" encrypt "$1"
        qn_ctl "$u" compress "$2"
    done
}

# --- OpenVPN: point to point, TAP, UDP -------------------------------------
# openvpn_up ID CIPHER PORT: CIPHER aes-128-gcm is OpenVPN's TLS mode with
# a self-signed certificate per side checked by its fingerprint (as in
# openvpn-examples(5)), the data channel cipher negotiated from
# --data-ciphers (OpenVPN 2.6 takes no AEAD cipher in static-key mode);
# CIPHER none is OpenVPN without --secret or TLS: clear text, no HMAC.
# Both sides use OpenVPN's default MTU settings (tun-mtu 1500, mssfix). TAP
# has no kernel data-channel offload, and it is turned off so that the path
# is the same whatever the kernel offers. A keepalive each second ends
# either side a minute after its peer is gone, should the clean-up not run.
openvpn_up() {
    local id=$1 cipher=$2 port=$3 dir=$QN_TMP/$1 u
    local dev=${PATH_DEV[$id]} net=${PATH_NET[$id]}
    mkdir -p "$dir"
    [ "$cipher" = none ] || openvpn_certs "$dir"
    for u in a b; do
        local args=(--dev "$dev" --dev-type tap --proto udp --disable-dco
            --local "10.98.0.$(unit_self "$u")" --lport "$port"
            --remote "10.98.0.$(unit_peer "$u")" --rport "$port"
            --ifconfig "$net.$(unit_self "$u")" 255.255.255.0 --ping 1 --ping-exit 60 --verb 3)
        if [ "$cipher" != none ]; then
            if [ "$u" = a ]; then args+=(--tls-client); else args+=(--tls-server --dh none); fi
            args+=(--cert "$dir/$u.pem" --key "$dir/$u.pem"
                --peer-fingerprint "$(cat "$dir/$(unit_other "$u").fp")"
                --data-ciphers AES-128-GCM --cipher AES-128-GCM)
        fi
        qn_bg "$dir/$u.log" "$dir/$u.err" nsenter --net="/run/netns/$(qn_ns "$u")" -- openvpn "${args[@]}"
    done
    for u in a b; do
        qn_wait 20 grep -q "Initialization Sequence Completed" "$dir/$u.log" ||
            { cat "$dir/$u.log" "$dir/$u.err" >&2; qn_die "OpenVPN ($id) of unit $u did not come up"; }
    done
    if [ "$cipher" != none ]; then
        grep -q "Data Channel: cipher 'AES-128-GCM'" "$dir/a.log" ||
            { cat "$dir/a.log" >&2; qn_die "OpenVPN ($id) did not settle on AES-128-GCM"; }
        PATH_NOTES+=("${PATH_LABEL[$id]}: TLS mode, data channel AES-128-GCM")
    else
        PATH_NOTES+=("${PATH_LABEL[$id]}: no TLS, no cipher, no HMAC")
    fi
}

# openvpn_certs DIR: per side a fresh self-signed EC certificate and key in
# DIR/U.pem, and its SHA-256 fingerprint in DIR/U.fp.
openvpn_certs() {
    local dir=$1 u
    openssl ecparam -name secp384r1 -out "$dir/ec.param"
    for u in a b; do
        (umask 077 && openssl req -x509 -newkey "ec:$dir/ec.param" -keyout "$dir/$u.pem" -out "$dir/$u.pem" \
            -nodes -sha256 -days 1 -subj "/CN=bench-$u" 2>/dev/null)
        openssl x509 -noout -sha256 -fingerprint -in "$dir/$u.pem" | sed 's/.*=//' >"$dir/$u.fp"
    done
}

# --- tinc: switch mode, UDP -------------------------------------------------
# tinc_up ID CIPHER PORT: CIPHER default leaves tinc's Cipher, Digest and
# MACLength as they are (aes-256-cbc, sha256, 4 bytes); none sets Cipher and
# Digest to none. Unit a connects to b; fresh RSA keys per run; tinc-up
# puts the address on the interface, as tinc does it.
tinc_up() {
    local id=$1 cipher=$2 port=$3 dir u pid_a
    local dev=${PATH_DEV[$id]} net=${PATH_NET[$id]}
    for u in a b; do
        dir=$QN_TMP/$id/$u
        mkdir -p "$dir/hosts"
        {
            echo "Name = $u"
            echo "Mode = switch"
            echo "AddressFamily = ipv4"
            echo "BindToAddress = 10.98.0.$(unit_self "$u")"
            echo "Interface = $dev"
            [ "$u" = b ] || echo "ConnectTo = b"
        } >"$dir/tinc.conf"
        {
            echo "Address = 10.98.0.$(unit_self "$u") $port"
            echo "Port = $port"
            if [ "$cipher" = none ]; then
                echo "Cipher = none"
                echo "Digest = none"
            fi
        } >"$dir/hosts/$u"
        printf '#!/bin/sh\nip addr add %s/24 dev "$INTERFACE" && ip link set "$INTERFACE" up\n' \
            "$net.$(unit_self "$u")" >"$dir/tinc-up"
        chmod 755 "$dir/tinc-up"
        tincd -c "$dir" -K 2048 </dev/null >/dev/null 2>&1 || qn_die "tinc ($id) could not make keys for unit $u"
    done
    cp "$QN_TMP/$id/a/hosts/a" "$QN_TMP/$id/b/hosts/a"
    cp "$QN_TMP/$id/b/hosts/b" "$QN_TMP/$id/a/hosts/b"
    for u in b a; do
        dir=$QN_TMP/$id/$u
        qn_bg "$dir.log" "$dir.err" nsenter --net="/run/netns/$(qn_ns "$u")" -- \
            tincd -c "$dir" -D -d1 --pidfile="$dir/tincd.pid"
        [ "$u" != a ] || pid_a=$QN_BG_PID
        qn_wait 10 grep -q "^Ready" "$dir.err" ||
            { cat "$dir.err" >&2; qn_die "tinc ($id) of unit $u did not come up"; }
    done
    # Until tinc has found the path MTU, it sends every frame larger than
    # the smallest MTU it knows over its TCP connection: measure only once
    # the search is over.
    qn_wait 60 tinc_pmtu_found "$pid_a" "$QN_TMP/$id/a.err" ||
        { cat "$QN_TMP/$id/a.err" >&2; qn_die "tinc ($id) did not find the path MTU to b"; }
    if [ "$cipher" = none ]; then
        grep '^ b at ' "$QN_TMP/$id/a.err" | tail -1 | grep -q ' cipher 0 digest 0 ' ||
            qn_die "tinc ($id) still encrypts or authenticates"
    fi
    PATH_NOTES+=("${PATH_LABEL[$id]}: path MTU found $(grep '^ b at ' "$QN_TMP/$id/a.err" | tail -1 |
        sed 's/.* pmtu \([0-9]*\) .*/\1/') bytes a frame; tinc clamps TCP's MSS to it")
}

# tinc_pmtu_found PID LOG: tincd PID (unit a) dumps its nodes into LOG on
# SIGUSR2; true once its last line for b shows pmtu N (min N max N).
tinc_pmtu_found() {
    kill -USR2 "$1"
    grep '^ b at ' "$2" | tail -1 | grep -Eq 'pmtu ([1-9][0-9]*) \(min \1 max \1\)'
}
