// gennet: allocates and registers a virtual Ethernet device whose private
// area is the driver's GennetDev record, calls the record's callbacks, and
// passes the driver's received frames into the network stack.
//
// The device offers the stack no offload of its own, yet the stack may hand
// it a frame with a partial checksum or a large TCP frame to segment (the
// host's TAP offers both to its stack). gennet finishes such frames in
// software, in the stack's transmit softirq, before the driver sees them:
// a partial checksum is completed, a GSO frame is cut into gso_size-byte
// segments with complete headers and checksums. The driver only ever gets
// finished frames, exactly as the stack would have sent them one by one.
#include "gennet.h"

#include "kernel/checksum.h"

namespace {
GennetDev* record_of(net_device* dev) { return static_cast<GennetDev*>(netdev_priv(dev)); }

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
struct GsoHeaders {
    u8 au8Hdr[GSO_HDR_MAX];
    unsigned int uNetOff; // the IP header
    unsigned int uIpLen;  // the IPv4 header's length (options included)
    unsigned int uTcpOff; // the TCP header
    unsigned int uHdrLen; // all headers: the payload starts here
    bool bIpv6;
};

// Drops are counted as the driver counts its own: the stack's transmit and
// a security-device writer may both reach it.
void count_tx_dropped(GennetDev* psDev, unsigned long n)
{
    unsigned long flags;
    local_irq_save(flags);
    psDev->sStats.tx_dropped += n;
    local_irq_restore(flags);
}

// The IPv6 header at off and its extension headers: the offset of the TCP
// header, or 0 when the packet is not TCP or its headers leave the copy.
unsigned int ipv6_tcp_offset(const u8* h, unsigned int n, unsigned int off)
{
    if (off + IPV6_HLEN > n || (h[off] >> 4) != 6)
        return 0;
    u8 u8Next = h[off + 6];
    unsigned int p = off + IPV6_HLEN;
    while (u8Next == IPV6_EXT_HOP || u8Next == IPV6_EXT_ROUTING || u8Next == IPV6_EXT_DEST) {
        if (p + 8 > n)
            return 0;
        u8Next = h[p];
        p += (h[p + 1] + 1u) * 8;
    }
    return (u8Next == IPPROTO_TCP_NUM && p <= n) ? p : 0;
}

// The IPv4 header at off: the offset of the TCP header, or 0 when the
// packet is not unfragmented TCP or its header leaves the copy.
unsigned int ipv4_tcp_offset(const u8* h, unsigned int n, unsigned int off, unsigned int* puIpLen)
{
    if (off + IPV4_HLEN > n || (h[off] >> 4) != 4)
        return 0;
    const unsigned int uIpLen = (h[off] & 0x0f) * 4u;
    // A fragment (more-fragments bit or an offset) cannot be segmented.
    if (uIpLen < IPV4_HLEN || off + uIpLen > n || h[off + 9] != IPPROTO_TCP_NUM || (get_be16(h + off + 6) & 0x3fff))
        return 0;
    *puIpLen = uIpLen;
    return off + uIpLen;
}

// Finds and copies the headers of a GSO frame, checking each against the
// frame before it is read and against the frame's GSO type. False when the
// frame cannot be segmented: not IPv4/IPv6 TCP as its type says, or
// headers beyond its end.
bool gso_parse(const sk_buff* skb, GsoHeaders* h)
{
    const unsigned int n = skb->len < GSO_HDR_MAX ? skb->len : GSO_HDR_MAX;
    if (n < ETH_HLEN || skb_copy_bits(skb, 0, h->au8Hdr, static_cast<int>(n)) < 0)
        return false;
    unsigned int off = ETH_HLEN;
    u16 u16Type = get_be16(h->au8Hdr + 12);
    if (u16Type == ETH_P_8021Q || u16Type == ETH_P_8021AD) {
        if (n < ETH_HLEN + VLAN_HLEN)
            return false;
        u16Type = get_be16(h->au8Hdr + 16);
        off += VLAN_HLEN;
    }
    const u16 u16Tcp = skb->gso_type & static_cast<u16>(~SKB_GSO_TCP_ECN);
    h->uNetOff = off;
    h->uIpLen = 0;
    if (u16Type == ETH_P_IP && u16Tcp == SKB_GSO_TCPV4) {
        h->bIpv6 = false;
        h->uTcpOff = ipv4_tcp_offset(h->au8Hdr, n, off, &h->uIpLen);
    } else if (u16Type == ETH_P_IPV6 && u16Tcp == SKB_GSO_TCPV6) {
        h->bIpv6 = true;
        h->uTcpOff = ipv6_tcp_offset(h->au8Hdr, n, off);
    } else {
        return false;
    }
    if (h->uTcpOff == 0 || h->uTcpOff + TCP_HLEN > n)
        return false;
    const unsigned int uTcpLen = (h->au8Hdr[h->uTcpOff + 12] >> 4) * 4u;
    if (uTcpLen < TCP_HLEN || h->uTcpOff + uTcpLen > n)
        return false;
    h->uHdrLen = h->uTcpOff + uTcpLen;
    return true;
}

// One segment: the headers, then uLen payload bytes from uOff into the
// payload, with the lengths, the IPv4 ID, the sequence number, the flags
// and both checksums made for it. A new buffer (NULL when memory is short);
// skb stays the caller's.
sk_buff* gso_segment(const sk_buff* skb, const GsoHeaders& h, unsigned int uOff, unsigned int uLen,
                     unsigned int uIndex, bool bLast)
{
    sk_buff* seg = dev_alloc_skb(h.uHdrLen + uLen);
    if (!seg)
        return nullptr;
    u8* p = skb_put(seg, h.uHdrLen + uLen);
    memcpy(p, h.au8Hdr, h.uHdrLen);
    skb_copy_bits(skb, static_cast<int>(h.uHdrLen + uOff), p + h.uHdrLen, static_cast<int>(uLen));
    u8* ip = p + h.uNetOff;
    u8* th = p + h.uTcpOff;
    const unsigned int uTcpLen = h.uHdrLen - h.uTcpOff + uLen;
    u32 u32Pseudo;
    if (h.bIpv6) {
        put_be16(ip + 4, static_cast<u16>(h.uHdrLen - h.uNetOff - IPV6_HLEN + uLen));
        u32Pseudo = csum_ipv6_pseudo(ip + 8, ip + 24, IPPROTO_TCP_NUM, uTcpLen);
    } else {
        put_be16(ip + 2, static_cast<u16>(h.uHdrLen - h.uNetOff + uLen));
        put_be16(ip + 4, static_cast<u16>(get_be16(h.au8Hdr + h.uNetOff + 4) + uIndex));
        put_be16(ip + 10, 0);
        put_be16(ip + 10, csum_fold(csum_partial(ip, h.uIpLen, 0)));
        u32Pseudo = csum_ipv4_pseudo(ip + 12, ip + 16, IPPROTO_TCP_NUM, uTcpLen);
    }
    put_be32(th + 4, get_be32(h.au8Hdr + h.uTcpOff + 4) + uOff);
    // FIN and PSH end the whole send, CWR answers once: as if the stack had
    // sent the segments itself.
    if (!bLast)
        th[13] &= static_cast<u8>(~(TCP_FIN | TCP_PSH));
    if (uIndex)
        th[13] &= static_cast<u8>(~TCP_CWR);
    put_be16(th + 16, 0);
    put_be16(th + 16, csum_fold(csum_partial(th, uTcpLen, u32Pseudo)));
    seg->dev = skb->dev;
    seg->protocol = skb->protocol;
    seg->priority = skb->priority;
    skb_reset_mac_header(seg);
    skb_set_network_header(seg, static_cast<int>(h.uNetOff));
    return seg;
}

// Cuts a GSO frame into segments and hands each, in order, to the driver.
// Takes skb (freed at the end). A frame that cannot be segmented is dropped
// and counted; when the driver stops the queue or memory runs short part
// way, the segments not sent are counted as dropped.
void gennet_xmit_gso(GennetDev* psDev, net_device* dev, sk_buff* skb)
{
    GsoHeaders h;
    const unsigned int uMss = skb->gso_size;
    const bool bParsed = gso_parse(skb, &h);
    const unsigned int uPayload = bParsed ? skb->len - h.uHdrLen : 0;
    // Every segment's IP length must fit its 16-bit field.
    if (!bParsed || h.uHdrLen - h.uNetOff + (uPayload < uMss ? uPayload : uMss) > 0xffff) {
        count_tx_dropped(psDev, 1);
        kfree_skb(skb);
        return;
    }
    const unsigned int uSegs = uPayload ? (uPayload + uMss - 1) / uMss : 1;
    for (unsigned int i = 0; i < uSegs; i++) {
        const unsigned int uOff = i * uMss;
        const unsigned int uLen = uPayload - uOff < uMss ? uPayload - uOff : uMss;
        sk_buff* seg = netif_queue_stopped(dev) ? nullptr : gso_segment(skb, h, uOff, uLen, i, i + 1 == uSegs);
        if (!seg) {
            count_tx_dropped(psDev, uSegs - i);
            break;
        }
        psDev->pfnTxEthFrame(psDev, seg);
    }
    kfree_skb(skb);
}

// The stack's transmit: the frame, finished, goes to the driver's
// callback, which owns it from there; a GSO frame goes as its segments.
int gennet_xmit(sk_buff* skb, net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    if (!psDev || !psDev->pfnTxEthFrame) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    if (skb_is_gso(skb)) {
        gennet_xmit_gso(psDev, dev, skb);
        return NETDEV_TX_OK;
    }
    if (skb_checksum_help(skb) < 0) {
        count_tx_dropped(psDev, 1);
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    psDev->pfnTxEthFrame(psDev, skb);
    return NETDEV_TX_OK;
}

int gennet_open(net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    return (psDev && psDev->pfnOpen) ? psDev->pfnOpen(psDev) : 0;
}

int gennet_stop(net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    return (psDev && psDev->pfnClose) ? psDev->pfnClose(psDev) : 0;
}

void gennet_ether_setup(net_device* dev)
{
    ether_setup(dev);
    dev->open = gennet_open;
    dev->stop = gennet_stop;
    dev->hard_start_xmit = gennet_xmit;
}

// The device whose private area holds the record.
net_device* netdev_of(GennetDev* psDev)
{
    if (!psDev)
        return nullptr;
    return psDev->psNetDev;
}
} // namespace

net_device* gennet_setup(const char* pattern)
{
    net_device* dev = alloc_netdev(sizeof(GennetDev), pattern, gennet_ether_setup);
    if (!dev)
        return nullptr;
    GennetDev* psDev = record_of(dev);
    memset(psDev, 0, sizeof *psDev);
    psDev->psNetDev = dev;
    return dev;
}

int register_gennetdev(GennetDev* psDev)
{
    net_device* dev = netdev_of(psDev);
    return dev ? register_netdev(dev) : -ENODEV;
}

// Takes the frame: into the stack, or dropped (and counted) when it is
// shorter than an Ethernet header.
int gennetdev_rx(GennetDev* psDev, sk_buff* skb)
{
    if (!skb)
        return -EINVAL;
    net_device* dev = netdev_of(psDev);
    if (!dev || skb->len < ETH_HLEN) {
        if (psDev)
            psDev->sStats.rx_dropped++;
        kfree_skb(skb);
        return -EINVAL;
    }
    psDev->sStats.rx_packets++;
    psDev->sStats.rx_bytes += skb->len;
    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
    return 0;
}

int unregister_gennetdev(GennetDev* psDev)
{
    net_device* dev = netdev_of(psDev);
    if (!dev || !dev->registered)
        return -ENODEV;
    unregister_netdev(dev);
    return 0;
}

// The record lives in the device's private area: it goes with the device.
int gennet_unsetup(GennetDev* psDev)
{
    net_device* dev = netdev_of(psDev);
    if (!dev)
        return -ENODEV;
    if (dev->registered)
        unregister_netdev(dev);
    free_netdev(dev);
    return 0;
}
