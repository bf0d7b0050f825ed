// MAC learning and the traffic trace, for every data frame that goes up
// through quv0 (receive softirq).
//
// The frame is only read, and only through a bounded copy of its first
// bytes: a field is decoded when it lies inside the frame, and a trace line
// is written only when all of its fields do. A frame too short for its IPv4
// addresses is learned with address 0.
#include "hashtable.h"
#include "quv_dbg.h"

namespace {

// Offsets from the start of the Ethernet header.
constexpr u32 OFF_DA = 0;
constexpr u32 OFF_SA = 6;
constexpr u32 OFF_TYPE = 12;
constexpr u32 OFF_L3 = 14;
// IPv4, from OFF_L3; the transport header is taken 20 bytes in, whatever
// the header length says.
constexpr u32 IP_PROTO = 9;
constexpr u32 IP_SADDR = 12;
constexpr u32 IP_DADDR = 16;
constexpr u32 OFF_L4 = OFF_L3 + 20;
// ARP, from OFF_L3.
constexpr u32 ARP_OP = 6;
constexpr u32 ARP_SHA = 8;
constexpr u32 ARP_SPA = 14;
constexpr u32 ARP_TPA = 24;
// The decode reads no further than the TCP flags (bytes 46 and 47).
constexpr u32 TRACE_MAX = 48;

constexpr u16 ETH_MAX_LEN = 1500;
constexpr u8 IPPROTO_UDP_ = 17;
constexpr u8 IPPROTO_TCP_ = 6;
constexpr u8 IPPROTO_ICMP_ = 1;
constexpr u8 ICMP_ECHO_REQUEST = 8;
constexpr u8 ICMP_ECHO_REPLY = 0;

// Protocol names by index (the trace uses 1 to 3) and TCP flag names by bit.
constexpr const char* gapszProtoName[4] = {"", "UDP", "TCP", "ICMP"};
constexpr const char* gapszTcpFlagName[6] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};

// The frame's first bytes and how many of them it has.
struct FrameView {
    u8 au8[TRACE_MAX];
    u32 u32Have;

    bool has(u32 off, u32 len) const { return off + len <= u32Have; }
    const u8* at(u32 off) const { return au8 + off; }
    u16 be16(u32 off) const { return get_be16(au8 + off); }
    u32 be32(u32 off) const { return get_be32(au8 + off); }
};

const char* proto_name(u8 u8Proto)
{
    switch (u8Proto) {
    case IPPROTO_UDP_:
        return gapszProtoName[1];
    case IPPROTO_TCP_:
        return gapszProtoName[2];
    case IPPROTO_ICMP_:
        return gapszProtoName[3];
    default:
        return nullptr;
    }
}

void trace_tcp(const FrameView& v)
{
    if (!v.has(OFF_L4, 14))
        return;
    char acFlags[6 * 4 + 1];
    char* p = acFlags;
    const u16 u16Flags = v.be16(OFF_L4 + 12);
    for (int bit = 0; bit < 6; ++bit) {
        if (!(u16Flags & (1u << bit)))
            continue;
        const size_t n = strlen(gapszTcpFlagName[bit]);
        memcpy(p, gapszTcpFlagName[bit], n);
        p += n;
        *p++ = ' ';
    }
    *p = '\0';
    printk("         TCP Src %u, Dest %u, Seq %u, Ack %u %s\n", v.be16(OFF_L4), v.be16(OFF_L4 + 2), v.be32(OFF_L4 + 4),
           v.be32(OFF_L4 + 8), acFlags);
}

void trace_icmp(const FrameView& v)
{
    if (!v.has(OFF_L4, 1))
        return;
    const u8 u8Type = *v.at(OFF_L4);
    if (u8Type != ICMP_ECHO_REQUEST && u8Type != ICMP_ECHO_REPLY) {
        printk("         ICMP Type %d\n", u8Type);
        return;
    }
    if (!v.has(OFF_L4, 8))
        return;
    // Identifier and sequence number with the first byte as the low byte.
    const u8* t = v.at(OFF_L4);
    printk("         ICMP Ping %s, ID %04x, Seq %04x\n", u8Type == ICMP_ECHO_REQUEST ? "Request" : "Reply  ",
           static_cast<unsigned int>(t[4] + 256 * t[5]), static_cast<unsigned int>(t[6] + 256 * t[7]));
}

void trace_ipv4(const FrameView& v)
{
    if (!v.has(OFF_L3 + IP_DADDR, 4))
        return;
    const u8* s = v.at(OFF_L3 + IP_SADDR);
    const u8* d = v.at(OFF_L3 + IP_DADDR);
    const u8 u8Proto = *v.at(OFF_L3 + IP_PROTO);
    const char* pszName = proto_name(u8Proto);
    if (!pszName) {
        printk("         IP SA %d.%d.%d.%d  DA %d.%d.%d.%d  %d\n", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3],
               u8Proto);
        return;
    }
    printk("         IP SA %d.%d.%d.%d  DA %d.%d.%d.%d  %s\n", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], pszName);
    if (u8Proto == IPPROTO_UDP_) {
        if (v.has(OFF_L4, 4))
            printk("         UDP Src %d, Dest %d\n", v.be16(OFF_L4), v.be16(OFF_L4 + 2));
    } else if (u8Proto == IPPROTO_TCP_) {
        trace_tcp(v);
    } else {
        trace_icmp(v);
    }
}

void trace_arp(const FrameView& v)
{
    if (!v.has(OFF_L3 + ARP_OP, 2))
        return;
    const u16 u16Op = v.be16(OFF_L3 + ARP_OP);
    const u8* spa = v.at(OFF_L3 + ARP_SPA);
    if (u16Op == 1) {
        if (!v.has(OFF_L3 + ARP_TPA, 4))
            return;
        const u8* tpa = v.at(OFF_L3 + ARP_TPA);
        printk("         who-has %d.%d.%d.%d tell %d.%d.%d.%d\n", tpa[0], tpa[1], tpa[2], tpa[3], spa[0], spa[1],
               spa[2], spa[3]);
    } else if (u16Op == 2) {
        if (!v.has(OFF_L3 + ARP_SPA, 4))
            return;
        const u8* sha = v.at(OFF_L3 + ARP_SHA);
        printk("         %d.%d.%d.%d is-at  %02x:%02x:%02x:%02x:%02x:%02x\n", spa[0], spa[1], spa[2], spa[3], sha[0],
               sha[1], sha[2], sha[3], sha[4], sha[5]);
    } else {
        printk("         ARP Opcode %d\n", u16Op);
    }
}

// The decode at core level 6; spanning-tree and other 01:80:C2 frames are
// not traced.
void trace_frame(const FrameView& v, u16 u16Type, unsigned int uLen)
{
    const u8* da = v.at(OFF_DA);
    const u8* sa = v.at(OFF_SA);
    if (da[0] == 0x01 && da[1] == 0x80 && da[2] == 0xC2)
        return;
    printk("%-7s SA %02x:%02x:%02x:%02x:%02x:%02x  DA %02x:%02x:%02x:%02x:%02x:%02x\n", "QUV: update_MAC_hash:", sa[0],
           sa[1], sa[2], sa[3], sa[4], sa[5], da[0], da[1], da[2], da[3], da[4], da[5]);
    if (u16Type <= ETH_MAX_LEN) {
        printk("  Len  %d\n", u16Type);
        return;
    }
    printk("  Type %X (len %d)\n", u16Type, static_cast<int>(uLen));
    if (u16Type == ETH_P_IP)
        trace_ipv4(v);
    else if (u16Type == ETH_P_ARP)
        trace_arp(v);
}

// Learns the source address with the block (which the table takes, or
// which is freed here). An IPv4 frame replaces the address the entry
// holds; any other frame only restarts the entry's time-out.
void learn(const u8* sa, u32* pu32Data)
{
    if (*pu32Data) {
        if (update_entry(pu32Data, sa) < 0)
            kfree(pu32Data);
        return;
    }
    entryInfo sInfo;
    if (find_entry(&sInfo, sa)) {
        update_entry(sInfo.data.pvData, sa);
        kfree(pu32Data);
        return;
    }
    if (add_entry(pu32Data, sa) < 0)
        kfree(pu32Data);
}

} // namespace

void free_entry_data(void* pvData)
{
    if (pvData)
        kfree(pvData);
}

// Reads the frame only; the caller keeps it. A frame without a whole
// Ethernet header has nothing to learn and is left alone.
void update_MAC_hash(sk_buff* skb)
{
    if (!skb) {
        DBGPRINT(QUV_DBG_CORE, 3, "update_MAC_hash: skb is null\n");
        return;
    }
    FrameView v;
    v.u32Have = skb->len < TRACE_MAX ? skb->len : TRACE_MAX;
    if (v.u32Have < ETH_HLEN || skb_copy_bits(skb, 0, v.au8, static_cast<int>(v.u32Have)) != 0)
        return;
    const u16 u16Type = v.be16(OFF_TYPE);
    const u8* sa = v.at(OFF_SA);

    if (READ_ONCE(dbgModuleLevels[QUV_DBG_CORE]) >= 6)
        trace_frame(v, u16Type, skb->len);

    DBGPRINT(QUV_DBG_CORE, 7, "Add MAC %02x:%02x:%02x:%02x:%02x:%02x, type %d\n", sa[0], sa[1], sa[2], sa[3], sa[4],
             sa[5], u16Type);
    auto* pu32Data = static_cast<u32*>(kmalloc(sizeof(u32), GFP_ATOMIC));
    if (!pu32Data) {
        DBGPRINT(QUV_DBG_CORE, 3, "update_MAC_hash: pData is null\n");
        return;
    }
    *pu32Data = 0;
    if (u16Type == ETH_P_IP && v.has(OFF_L3 + IP_DADDR, 4)) {
        const u8* s = v.at(OFF_L3 + IP_SADDR);
        const u8* d = v.at(OFF_L3 + IP_DADDR);
        DBGPRINT(QUV_DBG_CORE, 7, "IP SA %d.%d.%d.%d  DA %d.%d.%d.%d\n", s[0], s[1], s[2], s[3], d[0], d[1], d[2],
                 d[3]);
        *pu32Data = v.be32(OFF_L3 + IP_SADDR);
    }
    learn(sa, pu32Data);
}
