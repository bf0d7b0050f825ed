// Software segmentation: a large TCP frame that the stack hands whole to a
// device that offers no offload of its own is cut here into gso_size-byte
// segments with complete headers and checksums, exactly as the stack would
// have sent them one by one. Every header is checked against the frame
// before it is read: the description comes from outside.
#include "kernel/checksum.h"
#include "kernel/netdevice.h"

namespace {
constexpr u16 ETH_P_8021Q = 0x8100;
constexpr u16 ETH_P_8021AD = 0x88A8;
constexpr u16 ETH_P_IPV6 = 0x86DD;
constexpr u8 IPPROTO_TCP_NUM = 6;
constexpr unsigned int VLAN_HLEN = 4;
constexpr unsigned int IPV4_HLEN = 20;
constexpr unsigned int IPV6_HLEN = 40;
constexpr unsigned int TCP_HLEN = 20;
constexpr u8 TCP_FIN = 0x01;
constexpr u8 TCP_PSH = 0x08;
constexpr u8 TCP_CWR = 0x80;
// IPv6 extension headers that may stand before TCP, each (n + 1) * 8 bytes
// long: hop-by-hop options, routing, destination options.
constexpr u8 IPV6_EXT_HOP = 0, IPV6_EXT_ROUTING = 43, IPV6_EXT_DEST = 60;
// The longest headers a GSO frame may carry: Ethernet with a VLAN tag, an
// IPv6 header with extension headers, or IPv4 with options, and a TCP
// header with options (60 bytes at most).
constexpr unsigned int GSO_HDR_MAX = 256;

// Where the headers of a TCP frame to be segmented lie, from its first
// byte, and a copy of them.
struct gso_headers {
    u8 hdr[GSO_HDR_MAX];
    unsigned int net_off; // the IP header
    unsigned int ip_len;  // the IPv4 header's length (options included)
    unsigned int tcp_off; // the TCP header
    unsigned int hdr_len; // all headers: the payload starts here
    bool ipv6;
};

// The IPv6 header at off and its extension headers: the offset of the TCP
// header, or 0 when the packet is not TCP or its headers leave the copy.
unsigned int ipv6_tcp_offset(const u8* h, unsigned int n, unsigned int off)
{
    if (off + IPV6_HLEN > n || (h[off] >> 4) != 6)
        return 0;
    u8 next = h[off + 6];
    unsigned int p = off + IPV6_HLEN;
    while (next == IPV6_EXT_HOP || next == IPV6_EXT_ROUTING || next == IPV6_EXT_DEST) {
        if (p + 8 > n)
            return 0;
        next = h[p];
        p += (h[p + 1] + 1u) * 8;
    }
    return (next == IPPROTO_TCP_NUM && p <= n) ? p : 0;
}

// The IPv4 header at off: the offset of the TCP header, or 0 when the
// packet is not unfragmented TCP or its header leaves the copy.
unsigned int ipv4_tcp_offset(const u8* h, unsigned int n, unsigned int off, unsigned int* ip_len)
{
    if (off + IPV4_HLEN > n || (h[off] >> 4) != 4)
        return 0;
    const unsigned int len = (h[off] & 0x0f) * 4u;
    // A fragment (more-fragments bit or an offset) cannot be segmented.
    if (len < IPV4_HLEN || off + len > n || h[off + 9] != IPPROTO_TCP_NUM || (get_be16(h + off + 6) & 0x3fff))
        return 0;
    *ip_len = len;
    return off + len;
}

// Finds and copies the headers of a GSO frame, checking each against the
// frame before it is read and against the frame's GSO type. False when the
// frame cannot be segmented: not IPv4/IPv6 TCP as its type says, or
// headers beyond its end.
bool gso_parse(const sk_buff* skb, gso_headers* h)
{
    const unsigned int n = skb->len < GSO_HDR_MAX ? skb->len : GSO_HDR_MAX;
    if (n < ETH_HLEN || skb_copy_bits(skb, 0, h->hdr, static_cast<int>(n)) < 0)
        return false;
    unsigned int off = ETH_HLEN;
    u16 type = get_be16(h->hdr + 12);
    if (type == ETH_P_8021Q || type == ETH_P_8021AD) {
        if (n < ETH_HLEN + VLAN_HLEN)
            return false;
        type = get_be16(h->hdr + 16);
        off += VLAN_HLEN;
    }
    const u16 tcp = skb->gso_type & static_cast<u16>(~SKB_GSO_TCP_ECN);
    h->net_off = off;
    h->ip_len = 0;
    if (type == ETH_P_IP && tcp == SKB_GSO_TCPV4) {
        h->ipv6 = false;
        h->tcp_off = ipv4_tcp_offset(h->hdr, n, off, &h->ip_len);
    } else if (type == ETH_P_IPV6 && tcp == SKB_GSO_TCPV6) {
        h->ipv6 = true;
        h->tcp_off = ipv6_tcp_offset(h->hdr, n, off);
    } else {
        return false;
    }
    if (h->tcp_off == 0 || h->tcp_off + TCP_HLEN > n)
        return false;
    const unsigned int tcp_len = (h->hdr[h->tcp_off + 12] >> 4) * 4u;
    if (tcp_len < TCP_HLEN || h->tcp_off + tcp_len > n)
        return false;
    h->hdr_len = h->tcp_off + tcp_len;
    return true;
}

// One segment: the headers, then len payload bytes from off into the
// payload, with the lengths, the IPv4 ID, the sequence number, the flags
// and both checksums made for it. A new buffer (NULL when memory is short);
// skb stays the caller's.
sk_buff* gso_segment(const sk_buff* skb, const gso_headers& h, unsigned int off, unsigned int len, unsigned int index,
                     bool last)
{
    sk_buff* seg = dev_alloc_skb(h.hdr_len + len);
    if (!seg)
        return nullptr;
    u8* p = skb_put(seg, h.hdr_len + len);
    memcpy(p, h.hdr, h.hdr_len);
    skb_copy_bits(skb, static_cast<int>(h.hdr_len + off), p + h.hdr_len, static_cast<int>(len));
    u8* ip = p + h.net_off;
    u8* th = p + h.tcp_off;
    const unsigned int tcp_len = h.hdr_len - h.tcp_off + len;
    u32 pseudo;
    if (h.ipv6) {
        put_be16(ip + 4, static_cast<u16>(h.hdr_len - h.net_off - IPV6_HLEN + len));
        pseudo = csum_ipv6_pseudo(ip + 8, ip + 24, IPPROTO_TCP_NUM, tcp_len);
    } else {
        put_be16(ip + 2, static_cast<u16>(h.hdr_len - h.net_off + len));
        put_be16(ip + 4, static_cast<u16>(get_be16(h.hdr + h.net_off + 4) + index));
        put_be16(ip + 10, 0);
        put_be16(ip + 10, csum_fold(csum_partial(ip, h.ip_len, 0)));
        pseudo = csum_ipv4_pseudo(ip + 12, ip + 16, IPPROTO_TCP_NUM, tcp_len);
    }
    put_be32(th + 4, get_be32(h.hdr + h.tcp_off + 4) + off);
    // FIN and PSH end the whole send, CWR answers once: as if the stack had
    // sent the segments itself.
    if (!last)
        th[13] &= static_cast<u8>(~(TCP_FIN | TCP_PSH));
    if (index)
        th[13] &= static_cast<u8>(~TCP_CWR);
    put_be16(th + 16, 0);
    put_be16(th + 16, csum_fold(csum_partial(th, tcp_len, pseudo)));
    seg->dev = skb->dev;
    seg->protocol = skb->protocol;
    seg->priority = skb->priority;
    skb_reset_mac_header(seg);
    skb_set_network_header(seg, static_cast<int>(h.net_off));
    return seg;
}
} // namespace

unsigned int skb_gso_xmit(sk_buff* skb, net_device* dev, void (*xmit)(sk_buff* seg, void* ctx), void* ctx)
{
    gso_headers h;
    const unsigned int mss = skb->gso_size;
    const bool parsed = gso_parse(skb, &h);
    const unsigned int payload = parsed ? skb->len - h.hdr_len : 0;
    // Every segment's IP length must fit its 16-bit field.
    if (!parsed || mss == 0 || h.hdr_len - h.net_off + (payload < mss ? payload : mss) > 0xffff) {
        kfree_skb(skb);
        return 1;
    }
    const unsigned int segs = payload ? (payload + mss - 1) / mss : 1;
    unsigned int lost = 0;
    for (unsigned int i = 0; i < segs; i++) {
        const unsigned int off = i * mss;
        const unsigned int len = payload - off < mss ? payload - off : mss;
        sk_buff* seg = netif_queue_stopped(dev) ? nullptr : gso_segment(skb, h, off, len, i, i + 1 == segs);
        if (!seg) {
            lost = segs - i;
            break;
        }
        xmit(seg, ctx);
    }
    kfree_skb(skb);
    return lost;
}
