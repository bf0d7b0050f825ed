// Coalescing of the frames that quvd writes to a TAP. Every frame written
// to a TAP runs the host's whole IP and TCP receive; a run of in-order
// segments of one TCP/IPv4 flow merged into one large frame, handed over
// with a virtio-net header that asks the kernel to treat it as a GSO packet,
// costs one pass instead of one per segment (what GRO does for a real card).
//
// Only what cannot change the stream is merged: identical headers apart
// from the fields that differ per segment, contiguous sequence numbers,
// equal segment sizes with at most a smaller last, plain ACK segments with
// PSH allowed on the last, and correct checksums (the merged frame is
// trusted by the stack, so a damaged segment must reach it alone to be
// dropped there).

#include "gro.h"

#include <sys/uio.h>

#include <cstring>

#include "kernel/checksum.h"
#include "kernel/netdevice.h"

namespace {

constexpr size_t IP_HLEN = 20;
constexpr size_t TCP_HLEN = 20;
constexpr size_t TCP_TS_HLEN = 32; // with NOP, NOP, timestamps
static_assert(ETH_HLEN + IP_HLEN + TCP_TS_HLEN == GRO_HDR_MAX);
constexpr size_t IP_MAX = 65535;
constexpr u8 TCP_ACK = 0x10;
constexpr u8 TCP_PSH = 0x08;
constexpr u8 PROTO_TCP = 6;

// The TCP pseudo-header's running sum for a segment of tcp_len bytes.
u32 pseudo_sum(const u8* ip, size_t tcp_len)
{
    return csum_ipv4_pseudo(ip + 12, ip + 16, PROTO_TCP, static_cast<u32>(tcp_len));
}

// One frame's view as a mergeable TCP/IPv4 segment.
struct Seg {
    const u8* f;
    size_t thl;     // TCP header length
    size_t hdr;     // Ethernet + IP + TCP header bytes
    size_t payload; // TCP payload bytes
    u32 seq;
    u8 flags;
};

// Whether a frame is a TCP/IPv4 segment that may take part in a merge (its
// headers within the frame, no IP options or fragments, only a timestamp
// option, payload, valid checksums); fills s.
bool parse(const iovec& v, Seg& s)
{
    const u8* f = static_cast<const u8*>(v.iov_base);
    const size_t len = v.iov_len;
    if (len < ETH_HLEN + IP_HLEN + TCP_HLEN || get_be16(f + 12) != 0x0800)
        return false;
    const u8* ip = f + ETH_HLEN;
    if (ip[0] != 0x45 || (get_be16(ip + 6) & 0x3fff) != 0 || ip[9] != PROTO_TCP)
        return false;
    const size_t tot = get_be16(ip + 2);
    if (tot != len - ETH_HLEN || csum_fold(csum_partial(ip, IP_HLEN, 0)) != 0)
        return false;
    const u8* tcp = ip + IP_HLEN;
    const size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
    // Header and at least a byte of payload within the frame, before the
    // options are looked at.
    if (tot <= IP_HLEN + thl)
        return false;
    if (thl == TCP_TS_HLEN) {
        static constexpr u8 TS_LAYOUT[4] = {1, 1, 8, 10};
        if (std::memcmp(tcp + TCP_HLEN, TS_LAYOUT, 4) != 0)
            return false;
    } else if (thl != TCP_HLEN) {
        return false;
    }
    if ((tcp[13] & ~TCP_PSH) != TCP_ACK)
        return false;
    const size_t tcp_len = tot - IP_HLEN;
    if (csum_fold(csum_partial(tcp, static_cast<unsigned int>(tcp_len), pseudo_sum(ip, tcp_len))) != 0)
        return false;
    s = {f, thl, ETH_HLEN + IP_HLEN + thl, tcp_len - thl, get_be32(tcp + 4), tcp[13]};
    return true;
}

// Whether b continues the run whose first segment is a and whose previous
// one is p: same headers but for IP id, length and checksum and TCP
// sequence number, flags and checksum; the next sequence number.
bool continues(const Seg& a, const Seg& p, const Seg& b)
{
    if (b.thl != a.thl || b.seq != p.seq + static_cast<u32>(p.payload) || b.payload > a.payload)
        return false;
    const u8* x = a.f;
    const u8* y = b.f;
    constexpr size_t IP = ETH_HLEN, TCP = ETH_HLEN + IP_HLEN;
    return std::memcmp(x, y, IP + 2) == 0                                         // Ethernet, version, TOS
           && std::memcmp(x + IP + 6, y + IP + 6, 4) == 0                         // fragment field, TTL, protocol
           && std::memcmp(x + IP + 12, y + IP + 12, 8 + 4) == 0                   // addresses, ports
           && std::memcmp(x + TCP + 8, y + TCP + 8, 5) == 0                       // ack, data offset
           && std::memcmp(x + TCP + 14, y + TCP + 14, 2) == 0                     // window
           && std::memcmp(x + TCP + 18, y + TCP + 18, 2 + a.thl - TCP_HLEN) == 0; // urgent, options
}

} // namespace

size_t gro_merge(const iovec* frames, size_t n, size_t cap, u8 hdr[GRO_HDR_MAX], size_t* hdr_len, iovec* payloads,
                 tap_vnet_hdr* vh)
{
    Seg a, p, b;
    if (n < 2 || !parse(frames[0], a) || (a.flags & TCP_PSH))
        return 1;
    p = a;
    size_t k = 1, total = a.hdr + a.payload;
    while (k < n && p.payload == a.payload && !(p.flags & TCP_PSH) && parse(frames[k], b) && continues(a, p, b) &&
           total + b.payload - ETH_HLEN <= IP_MAX && total + b.payload <= cap) {
        total += b.payload;
        p = b;
        k++;
    }
    if (k == 1)
        return 1;

    // The first segment's headers, rewritten for the whole; every
    // segment's payload stays where it is.
    std::memcpy(hdr, a.f, a.hdr);
    for (size_t i = 0; i < k; i++) {
        u8* f = static_cast<u8*>(frames[i].iov_base);
        payloads[i] = {f + a.hdr, frames[i].iov_len - a.hdr};
    }
    u8* ip = hdr + ETH_HLEN;
    u8* tcp = ip + IP_HLEN;
    put_be16(ip + 2, static_cast<u16>(total - ETH_HLEN));
    put_be16(ip + 10, 0);
    put_be16(ip + 10, csum_fold(csum_partial(ip, IP_HLEN, 0)));
    tcp[13] = p.flags;
    // Left for the kernel to finish (CHECKSUM_PARTIAL): the folded
    // pseudo-header sum, not complemented.
    put_be16(tcp + 16, static_cast<u16>(~csum_fold(pseudo_sum(ip, total - ETH_HLEN - IP_HLEN))));

    *vh = tap_vnet_hdr{};
    vh->flags = VNET_HDR_F_NEEDS_CSUM;
    vh->gso_type = VNET_HDR_GSO_TCPV4;
    vh->hdr_len = static_cast<u16>(a.hdr);
    vh->gso_size = static_cast<u16>(a.payload);
    vh->csum_start = static_cast<u16>(ETH_HLEN + IP_HLEN);
    vh->csum_offset = 16;
    *hdr_len = a.hdr;
    return k;
}
