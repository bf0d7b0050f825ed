// The kernel's software offloads, on a device that offers none of its own:
// a frame the stack hands over with a partial checksum leaves complete, a
// TCP GSO frame leaves as the segments the stack would have sent itself,
// and a description that does not fit its frame is refused, or dropped and
// counted, without a read outside it. Every checksum is checked with the
// RFC 1071 routine below, not with the code's own.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "frames.h"
#include "kernel/checksum.h"
#include "kernel/host.h"
#include "simkernel.h"

namespace {

// ---- An independent Internet checksum --------------------------------------

// RFC 1071: the one's-complement sum of 16-bit big-endian words, a final
// odd byte padded with zero.
u32 rfc1071_sum(const Bytes& b, u32 sum = 0)
{
    for (size_t i = 0; i < b.size(); i += 2) {
        sum += u32{b[i]} << 8;
        if (i + 1 < b.size())
            sum += b[i + 1];
    }
    return sum;
}
u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}
// True when bytes whose checksum field is filled in sum to all ones.
bool sums_to_ones(const Bytes& b, u32 pseudo = 0) { return fold(rfc1071_sum(b, pseudo)) == 0xffff; }

Bytes pseudo_v4(const Bytes& ip, u8 proto, size_t len)
{
    Bytes p = slice(ip, 12, 8);
    for (u8 v : {u8{0}, proto, static_cast<u8>(len >> 8), static_cast<u8>(len)})
        p.push_back(v);
    return p;
}
Bytes pseudo_v6(const Bytes& ip, u8 proto, size_t len)
{
    Bytes p = slice(ip, 8, 32);
    for (u8 v : {u8{0}, u8{0}, static_cast<u8>(len >> 8), static_cast<u8>(len), u8{0}, u8{0}, u8{0}, proto})
        p.push_back(v);
    return p;
}

void put16(Bytes& b, size_t off, u16 v)
{
    b[off] = static_cast<u8>(v >> 8);
    b[off + 1] = static_cast<u8>(v);
}
u32 be32(const Bytes& b, size_t off) { return (u32{be16(b, off)} << 16) | be16(b, off + 2); }

// The kernel's running sum against the routine above: RFC 1071's own
// example, every length up to 70 at every alignment (the eight-byte loop
// and its tail), and 64 KiB of 0xff, the most carries an accumulator can
// take. Guards against sums that every checksum below would inherit.
TEST(KernelChecksum, SumMatchesRfc1071ForEveryLengthAndAlignment)
{
    const Bytes example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(fold(csum_partial(example.data(), 8, 0)), 0xddf2);
    const Bytes data = random_bytes(80, 1);
    for (unsigned int at = 0; at < 8; at++)
        for (unsigned int len = 0; len <= 70; len++) {
            const Bytes part = slice(data, at, len);
            ASSERT_EQ(fold(csum_partial(data.data() + at, len, 0x1234)), fold(rfc1071_sum(part, 0x1234)))
                << "at " << at << " len " << len;
        }
    const Bytes ones(65536, 0xff);
    EXPECT_EQ(fold(csum_partial(ones.data(), 65536, 0xffffffff)), fold(rfc1071_sum(ones, 0xffff) + 0xffff));
    EXPECT_EQ(csum_fold(csum_partial(example.data(), 8, 0)), static_cast<u16>(~0xddf2));
}

// ---- Frames built from the header formats ----------------------------------

const Mac kDst = mac("02:00:00:00:00:10");
const Mac kSrc = mac("02:00:00:00:00:77");
constexpr u8 kTcp = 6, kUdp = 17;
constexpr u8 ACK = 0x10, PSH = 0x08, FIN = 0x01, CWR = 0x80;
constexpr u32 kSeq = 0xfffff000; // the segments' numbers wrap
constexpr u16 kIpId = 0xfffe;    // and so do their IDs

enum class Net { V4, V6, V6Ext, V4Vlan };

// A TCP header with the timestamps option (32 bytes), its checksum field
// holding junk: the code must not trust it.
Bytes tcp_ts_header(u8 flags)
{
    Bytes h = {0x9c, 0x40, 0x01, 0xbb};
    for (int s = 24; s >= 0; s -= 8)
        h.push_back(static_cast<u8>(kSeq >> s));
    for (u8 v : {0x11, 0x22, 0x33, 0x44})
        h.push_back(v); // ack
    h.push_back(0x80);  // 8 words
    h.push_back(flags);
    for (u8 v : {0x01, 0xf6, 0xab, 0xcd, 0x00, 0x00}) // window, checksum, urgent
        h.push_back(v);
    for (u8 v : {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78}) // NOP NOP TS
        h.push_back(v);
    return h;
}

struct Built {
    Bytes frame;
    size_t net;   // the IP header
    size_t iplen; // IPv4 header length (IPv6: 40 plus extensions)
    size_t tcp;   // the transport header
    size_t hdrs;  // all headers
    bool v6;
};

// Ethernet, IP (with the given transport header and payload) as a stack
// would hand it over: lengths for the whole frame.
Built ip_frame(Net net, u8 proto, const Bytes& l4hdr, const Bytes& payload)
{
    Built b{};
    b.v6 = net == Net::V6 || net == Net::V6Ext;
    Bytes f(kDst.begin(), kDst.end());
    f.insert(f.end(), kSrc.begin(), kSrc.end());
    if (net == Net::V4Vlan)
        for (u8 v : {0x81, 0x00, 0x00, 0x2a})
            f.push_back(v);
    const u16 type = b.v6 ? 0x86dd : 0x0800;
    f.push_back(static_cast<u8>(type >> 8));
    f.push_back(static_cast<u8>(type));
    b.net = f.size();
    const size_t l4len = l4hdr.size() + payload.size();
    if (!b.v6) {
        const Bytes ip = {0x45,
                          0,
                          0,
                          0,
                          static_cast<u8>(kIpId >> 8),
                          static_cast<u8>(kIpId),
                          0x40,
                          0,
                          64,
                          proto,
                          0xde,
                          0xad,
                          10,
                          0,
                          0,
                          1,
                          10,
                          0,
                          0,
                          2};
        f.insert(f.end(), ip.begin(), ip.end());
        put16(f, b.net + 2, static_cast<u16>(20 + l4len));
        b.iplen = 20;
    } else {
        const bool ext = net == Net::V6Ext;
        const size_t extlen = ext ? 8 : 0;
        Bytes ip = {0x60, 0x01, 0x23, 0x45, 0, 0, static_cast<u8>(ext ? 0 : proto), 64};
        for (int i = 0; i < 16; i++)
            ip.push_back(static_cast<u8>(i == 0 ? 0xfd : i == 15 ? 1 : 0));
        for (int i = 0; i < 16; i++)
            ip.push_back(static_cast<u8>(i == 0 ? 0xfd : i == 15 ? 2 : 0));
        if (ext) // hop-by-hop: next header, length 0, PadN of four
            for (u8 v : {proto, u8{0}, u8{1}, u8{4}, u8{0}, u8{0}, u8{0}, u8{0}})
                ip.push_back(v);
        put16(ip, 4, static_cast<u16>(extlen + l4len));
        f.insert(f.end(), ip.begin(), ip.end());
        b.iplen = 40 + extlen;
    }
    b.tcp = f.size();
    f.insert(f.end(), l4hdr.begin(), l4hdr.end());
    b.hdrs = f.size();
    f.insert(f.end(), payload.begin(), payload.end());
    b.frame = f;
    return b;
}

// The transport checksum of a finished frame: right when the pseudo-header,
// header and payload sum to all ones.
bool l4_checksum_ok(const Built& layout, const Bytes& frame, u8 proto)
{
    const Bytes ip = slice(frame, layout.net, layout.iplen);
    const Bytes l4 = slice(frame, layout.tcp);
    const Bytes ph = layout.v6 ? pseudo_v6(ip, proto, l4.size()) : pseudo_v4(ip, proto, l4.size());
    return sums_to_ones(l4, rfc1071_sum(ph));
}

// ---- A device without offloads, with a recording driver -------------------

std::vector<Bytes> gSent;
std::vector<u8> gSentSummed;
int gStopAfter; // the driver stops the queue after this many frames (0: never)

void record_tx(net_device* dev, sk_buff* skb)
{
    gSent.push_back(skb_contents(skb));
    gSentSummed.push_back(skb->ip_summed);
    kfree_skb(skb);
    if (gStopAfter && gSent.size() == static_cast<size_t>(gStopAfter))
        netif_stop_queue(dev);
}

void record_segment(sk_buff* seg, void* ctx) { record_tx(static_cast<net_device*>(ctx), seg); }

// The driver has the kernel finish what the stack hands over, as a device
// without offloads must: a GSO frame goes as its segments, any other with
// its checksum complete; what cannot go is counted as dropped.
int finishing_xmit(sk_buff* skb, net_device* dev)
{
    if (skb_is_gso(skb)) {
        dev->stats.tx_dropped += skb_gso_xmit(skb, dev, record_segment, dev);
        return NETDEV_TX_OK;
    }
    if (skb_checksum_help(skb) < 0) {
        dev->stats.tx_dropped++;
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    record_tx(dev, skb);
    return NETDEV_TX_OK;
}

class KernelSegment : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSent.clear();
        gSentSummed.clear();
        gStopAfter = 0;
        dev = alloc_netdev(0, "seg%d", ether_setup);
        ASSERT_NE(dev, nullptr);
        dev->hard_start_xmit = finishing_xmit;
        ASSERT_EQ(register_netdev(dev), 0);
    }
    void TearDown() override
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
    int xmit(const Bytes& f, const kernel_xmit_offload& off)
    {
        return kernel_dev_stack_xmit(dev, f.data(), f.size(), &off);
    }
    unsigned long tx_dropped() const { return dev->stats.tx_dropped; }
    SimKernel sim{SimOptions{.eth1 = false}};
    net_device* dev = nullptr;
};

kernel_xmit_offload tso(const Built& b, u16 type, u16 mss)
{
    return {true, static_cast<u16>(b.tcp), 16, type, mss, static_cast<u16>(b.hdrs)};
}

constexpr u16 kMss = 1000;

// The segments of a 3.5 x MSS send: lengths, IDs, sequence numbers, flags
// where the stack puts them, the payload whole and in order, every header
// byte not made per segment as it was, and every checksum complete.
// Guards against segments that a receiver would drop or reassemble wrongly.
TEST_F(KernelSegment, TcpGsoFrameLeavesAsTheSegmentsTheStackWouldSend)
{
    const struct {
        const char* what;
        Net net;
        u16 type;
    } cases[] = {
        {"IPv4", Net::V4, SKB_GSO_TCPV4},
        {"IPv4, ECN flow, VLAN tag", Net::V4Vlan, SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN},
        {"IPv6", Net::V6, SKB_GSO_TCPV6},
        {"IPv6 with a hop-by-hop header", Net::V6Ext, SKB_GSO_TCPV6},
    };
    const Bytes payload = random_bytes(kMss * 7 / 2, 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gSent.clear();
        const Built b = ip_frame(c.net, kTcp, tcp_ts_header(ACK | PSH | FIN | CWR), payload);
        ASSERT_EQ(xmit(b.frame, tso(b, c.type, kMss)), NETDEV_TX_OK);
        ASSERT_EQ(gSent.size(), 4u);
        Bytes joined;
        for (size_t i = 0; i < gSent.size(); i++) {
            SCOPED_TRACE(i);
            const Bytes& s = gSent[i];
            const size_t len = i < 3 ? kMss : kMss / 2;
            ASSERT_EQ(s.size(), b.hdrs + len);
            EXPECT_EQ(gSentSummed[i], CHECKSUM_NONE);
            if (b.v6) {
                EXPECT_EQ(be16(s, b.net + 4), s.size() - b.net - 40);
            } else {
                EXPECT_EQ(be16(s, b.net + 2), s.size() - b.net);
                EXPECT_EQ(be16(s, b.net + 4), static_cast<u16>(kIpId + i));
                EXPECT_TRUE(sums_to_ones(slice(s, b.net, b.iplen))) << "IPv4 header checksum";
            }
            EXPECT_EQ(be32(s, b.tcp + 4), kSeq + i * kMss);
            const u8 want = i == 0 ? (ACK | CWR) : i == 3 ? (ACK | PSH | FIN) : ACK;
            EXPECT_EQ(s[b.tcp + 13], want);
            EXPECT_TRUE(l4_checksum_ok(b, s, kTcp)) << "TCP checksum";
            // Everything else in the headers is the original's.
            Bytes mine = slice(s, 0, b.hdrs), orig = slice(b.frame, 0, b.hdrs);
            for (size_t off : {b.net + 2, b.net + 4, b.net + 10, b.tcp + 4, b.tcp + 6, b.tcp + 16})
                if (!b.v6 || (off != b.net + 10 && off != b.net + 2))
                    mine[off] = orig[off], mine[off + 1] = orig[off + 1];
            mine[b.tcp + 13] = orig[b.tcp + 13];
            EXPECT_EQ(mine, orig);
            const Bytes part = slice(s, b.hdrs);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, payload);
    }
    EXPECT_EQ(tx_dropped(), 0u);
}

// Sends that need one segment or none at all (a bare FIN): one frame, flags
// kept, checksums complete. Guards against an empty or a missing segment.
TEST_F(KernelSegment, GsoFrameOfOneSegmentOrNoPayloadLeavesWhole)
{
    for (size_t n : {size_t{0}, size_t{1}, size_t{kMss}}) {
        SCOPED_TRACE(n);
        gSent.clear();
        const Built b = ip_frame(Net::V4, kTcp, tcp_ts_header(ACK | FIN), pattern(n));
        ASSERT_EQ(xmit(b.frame, tso(b, SKB_GSO_TCPV4, kMss)), NETDEV_TX_OK);
        ASSERT_EQ(gSent.size(), 1u);
        EXPECT_EQ(gSent[0].size(), b.frame.size());
        EXPECT_EQ(gSent[0][b.tcp + 13], ACK | FIN);
        EXPECT_TRUE(sums_to_ones(slice(gSent[0], b.net, 20)));
        EXPECT_TRUE(l4_checksum_ok(b, gSent[0], kTcp));
    }
}

// A frame with a partial checksum (the field holds the pseudo-header sum,
// as the stack leaves it) leaves with the checksum complete and nothing else
// changed; a UDP sum of zero goes out as 0xffff, since zero there means "no
// checksum". Guards against frames the receiver drops as corrupt.
TEST_F(KernelSegment, PartialChecksumIsCompletedBeforeTheDriver)
{
    struct Case {
        const char* what;
        Net net;
        u8 proto;
        bool zero_sum;
    };
    const Case cases[] = {
        {"UDP/IPv4", Net::V4, kUdp, false},
        {"UDP/IPv4 summing to zero", Net::V4, kUdp, true},
        {"TCP/IPv4", Net::V4, kTcp, false},
        {"TCP/IPv6", Net::V6, kTcp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gSent.clear();
        const bool udp = c.proto == kUdp;
        Bytes payload = random_bytes(301, 9);
        Bytes l4 = udp ? Bytes{0x30, 0x39, 0x00, 0x35, 0, 0, 0, 0} : tcp_ts_header(ACK);
        if (udp)
            put16(l4, 4, static_cast<u16>(8 + payload.size()));
        const size_t field = udp ? 6 : 16;
        Built b = ip_frame(c.net, c.proto, l4, payload);
        const Bytes ip = slice(b.frame, b.net, b.iplen);
        const size_t l4len = b.frame.size() - b.tcp;
        const u16 pseudo =
            fold(rfc1071_sum(c.net == Net::V4 ? pseudo_v4(ip, c.proto, l4len) : pseudo_v6(ip, c.proto, l4len)));
        put16(b.frame, b.tcp + field, pseudo);
        if (c.zero_sum) {
            // The payload's first word chosen so that everything sums to
            // all ones before the complement: the checksum comes out zero.
            put16(b.frame, b.hdrs, 0);
            const u16 rest = fold(rfc1071_sum(slice(b.frame, b.tcp)));
            put16(b.frame, b.hdrs, static_cast<u16>(~rest));
        }
        const kernel_xmit_offload off = {true, static_cast<u16>(b.tcp), static_cast<u16>(field), 0, 0, 0};
        ASSERT_EQ(xmit(b.frame, off), NETDEV_TX_OK);
        ASSERT_EQ(gSent.size(), 1u);
        const Bytes& s = gSent[0];
        EXPECT_EQ(gSentSummed[0], CHECKSUM_NONE);
        EXPECT_TRUE(l4_checksum_ok(b, s, c.proto));
        if (c.zero_sum) {
            EXPECT_EQ(be16(s, b.tcp + field), 0xffff);
        }
        Bytes unchanged = s;
        put16(unchanged, b.tcp + field, be16(b.frame, b.tcp + field));
        EXPECT_EQ(unchanged, b.frame);
    }
}

// Descriptions that do not fit their frame, from a host that is outside
// input: each is refused by the stack's transmit, or dropped and counted
// by the segmentation, nothing reaches the driver, nothing is read outside the frame
// (AddressSanitizer) and nothing leaks.
TEST_F(KernelSegment, InconsistentDescriptionsAreDroppedAndCounted)
{
    const Built v4 = ip_frame(Net::V4, kTcp, tcp_ts_header(ACK), pattern(3000));
    const Built v6 = ip_frame(Net::V6, kTcp, tcp_ts_header(ACK), pattern(3000));
    const kernel_xmit_offload good = tso(v4, SKB_GSO_TCPV4, kMss);
    const u16 n = static_cast<u16>(v4.frame.size());
    auto with = [&](auto change) {
        kernel_xmit_offload o = good;
        change(o);
        return o;
    };
    Bytes long_tcp = v4.frame; // data offset of 15 words in a 30-byte frame
    long_tcp[v4.tcp + 12] = 0xf0;
    long_tcp.resize(v4.tcp + 30);
    Bytes not_ip = v4.frame;
    put16(not_ip, 12, ETH_P_ARP);
    Bytes fragment = v4.frame;
    fragment[v4.net + 6] |= 0x20; // more fragments
    Bytes udp = v4.frame;
    udp[v4.net + 9] = kUdp;
    Bytes short_ip = slice(v4.frame, 0, v4.net + 12);
    Bytes ipv6_ext_loop = v6.frame; // a hop-by-hop header that runs past the copy of the headers
    ipv6_ext_loop[v6.net + 6] = 0;
    ipv6_ext_loop[v6.net + 41] = 0xff;

    struct Case {
        const char* what;
        Bytes frame;
        kernel_xmit_offload off;
        int rc;             // what the stack's transmit returns
        unsigned long drop; // what the segmentation drops
    };
    const Case cases[] = {
        {"checksum start beyond the frame", v4.frame, with([&](auto& o) { o.csum_start = n; }), -EINVAL, 0},
        {"checksum field beyond the frame", v4.frame, with([&](auto& o) { o.csum_offset = 0xffff; }), -EINVAL, 0},
        {"checksum field across the end", v4.frame, with([&](auto& o) { o.csum_start = n - 1, o.csum_offset = 0; }),
         -EINVAL, 0},
        {"partial checksum beyond a plain frame", v4.frame, {true, static_cast<u16>(n - 1), 1, 0, 0, 0}, -EINVAL, 0},
        {"header length beyond the frame", v4.frame, with([&](auto& o) { o.hdr_len = n + 1; }), -EINVAL, 0},
        {"segment size 0", v4.frame, with([&](auto& o) { o.gso_size = 0; }), -EINVAL, 0},
        {"UDP segmentation", v4.frame, with([&](auto& o) { o.gso_type = 0x10; }), -EINVAL, 0},
        {"both TCP types", v4.frame, with([&](auto& o) { o.gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCPV6; }), -EINVAL, 0},
        {"ECN alone", v4.frame, with([&](auto& o) { o.gso_type = SKB_GSO_TCP_ECN; }), -EINVAL, 0},
        {"TCP header length beyond the frame", long_tcp, with([&](auto& o) { o.hdr_len = 0; }), 0, 1},
        {"not IP", not_ip, good, 0, 1},
        {"IPv4 frame as TCPv6", v4.frame, with([&](auto& o) { o.gso_type = SKB_GSO_TCPV6; }), 0, 1},
        {"IPv6 frame as TCPv4", v6.frame, good, 0, 1},
        {"IPv4 fragment", fragment, good, 0, 1},
        {"UDP as TCP", udp, good, 0, 1},
        {"IPv4 header cut short", short_ip, with([&](auto& o) { o.hdr_len = 0, o.needs_csum = false; }), 0, 1},
        {"IPv6 extension beyond the headers", ipv6_ext_loop, good, 0, 1},
    };
    unsigned long dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the frame's bytes on the heap, so that a read past them
        // is caught.
        EXPECT_EQ(xmit(c.frame, c.off), c.rc);
        dropped += c.drop;
        EXPECT_EQ(tx_dropped(), dropped);
        EXPECT_TRUE(gSent.empty());
        EXPECT_EQ(kernel_get_counts().skbs, 0);
    }
}

// Frames and descriptions mangled at random (a fixed seed): header bytes
// changed, the frame cut anywhere, offsets and sizes anything. Whatever
// comes, no read leaves the frame (AddressSanitizer), every frame is sent
// or counted, no segment is longer than its headers and gso_size allow, and
// nothing leaks. Guards against trusting any field of outside input.
TEST_F(KernelSegment, MangledFramesAndDescriptionsStayInsideTheFrame)
{
    std::mt19937 rng(2024);
    const Built v4 = ip_frame(Net::V4Vlan, kTcp, tcp_ts_header(ACK), pattern(2500));
    const Built v6 = ip_frame(Net::V6Ext, kTcp, tcp_ts_header(ACK), pattern(2500));
    int segmented = 0, refused = 0, dropped_in_segmentation = 0;
    for (int round = 0; round < 3000; round++) {
        const Built& b = (round & 1) ? v6 : v4;
        Bytes f = b.frame;
        for (unsigned int k = rng() % 5; k > 0; k--)
            f[rng() % 130] = static_cast<u8>(rng());
        if (rng() % 3 == 0)
            f.resize(rng() % f.size());
        const u16 type = (round & 1) ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
        kernel_xmit_offload off = tso(b, type, static_cast<u16>(1 + rng() % 1600));
        if (rng() % 4 == 0)
            off.csum_start = static_cast<u16>(rng() % (f.size() + 8));
        if (rng() % 4 == 0)
            off.hdr_len = static_cast<u16>(rng() % (f.size() + 8));
        if (rng() % 8 == 0)
            off.gso_type = 0;
        gSent.clear();
        const unsigned long dropped = tx_dropped();
        const int rc = kernel_dev_stack_xmit(dev, f.data(), f.size(), &off);
        ASSERT_TRUE(rc == 0 || rc == -EINVAL) << rc;
        if (rc == 0) {
            ASSERT_TRUE(!gSent.empty() || tx_dropped() > dropped) << "round " << round;
        }
        for (const Bytes& seg : gSent)
            ASSERT_LE(seg.size(), off.gso_type ? 256u + off.gso_size : f.size());
        ASSERT_EQ(kernel_get_counts().skbs, 0);
        segmented += gSent.size() > 1;
        refused += rc == -EINVAL;
        dropped_in_segmentation += tx_dropped() > dropped;
    }
    // The mangling reaches every outcome, not only the first check.
    EXPECT_GT(segmented, 20);
    EXPECT_GT(refused, 20);
    EXPECT_GT(dropped_in_segmentation, 20);
}

// The driver stops its queue part way through a GSO frame: the segments
// not sent are dropped and counted, the frame is freed, and the next frame
// after the wake goes whole.
TEST_F(KernelSegment, StoppedQueueDropsTheRestOfTheFrame)
{
    const Built b = ip_frame(Net::V4, kTcp, tcp_ts_header(ACK), pattern(5 * kMss));
    gStopAfter = 2;
    ASSERT_EQ(xmit(b.frame, tso(b, SKB_GSO_TCPV4, kMss)), NETDEV_TX_OK);
    EXPECT_EQ(gSent.size(), 2u);
    EXPECT_EQ(tx_dropped(), 3u);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
    gStopAfter = 0;
    netif_wake_queue(dev);
    gSent.clear();
    ASSERT_EQ(xmit(b.frame, tso(b, SKB_GSO_TCPV4, kMss)), NETDEV_TX_OK);
    EXPECT_EQ(gSent.size(), 5u);
}

// Memory runs short at each segment in turn: the segments before it went
// out whole and in order, the rest are counted as dropped, nothing leaks.
TEST_F(KernelSegment, AllocationFailureDropsTheRestOfTheFrame)
{
    const Built b = ip_frame(Net::V6, kTcp, tcp_ts_header(ACK), random_bytes(4 * kMss, 3));
    unsigned long dropped = 0;
    for (unsigned long fail = 1; fail <= 4; fail++) {
        SCOPED_TRACE(fail);
        gSent.clear();
        kernel_reset_alloc_count();
        kernel_fail_alloc_nth(fail);
        ASSERT_EQ(xmit(b.frame, tso(b, SKB_GSO_TCPV6, kMss)), NETDEV_TX_OK);
        kernel_fail_alloc_nth(0);
        ASSERT_EQ(gSent.size(), fail - 1);
        for (size_t i = 0; i < gSent.size(); i++)
            EXPECT_EQ(slice(gSent[i], b.hdrs), slice(b.frame, b.hdrs + i * kMss, kMss));
        dropped += 4 - (fail - 1);
        EXPECT_EQ(tx_dropped(), dropped);
        EXPECT_EQ(kernel_get_counts().skbs, 0);
    }
}

// ---- The kernel's checksum helper ----------------------------------------------

// A UDP frame whose checksum field holds the pseudo-header sum, as a buffer
// marked CHECKSUM_PARTIAL.
sk_buff* partial_udp(Built* b)
{
    Bytes l4 = {0x30, 0x39, 0x00, 0x35, 0, 0, 0, 0};
    const Bytes payload = random_bytes(777, 11);
    put16(l4, 4, static_cast<u16>(8 + payload.size()));
    *b = ip_frame(Net::V4, kUdp, l4, payload);
    const Bytes ip = slice(b->frame, b->net, 20);
    put16(b->frame, b->tcp + 6, fold(rfc1071_sum(pseudo_v4(ip, kUdp, b->frame.size() - b->tcp))));
    sk_buff* skb = skb_from(b->frame, 32, 0);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_headroom(skb) + static_cast<unsigned int>(b->tcp);
    skb->csum_offset = 6;
    return skb;
}

// skb_checksum_help on the buffers a driver may hold: a clone gets a data
// area of its own before the field is written (the other holder's bytes
// stay as they were), a buffer in pieces is summed across the split, also
// at an odd byte, and with the field in the non-linear part; when memory is
// short the buffer is left as it was. Guards against writing through a
// shared area and against sums that are off by a byte swap.
TEST_F(KernelSegment, ChecksumHelpWorksOnClonesAndBuffersInPieces)
{
    for (unsigned int tail : {0u, 100u, 101u, 780u}) {
        SCOPED_TRACE(tail);
        Built b;
        sk_buff* skb = partial_udp(&b);
        if (tail)
            kernel_skb_make_nonlinear(skb, tail);
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        ASSERT_EQ(skb_checksum_help(clone), 0);
        EXPECT_EQ(clone->ip_summed, CHECKSUM_NONE);
        const Bytes done = skb_contents(clone);
        EXPECT_TRUE(l4_checksum_ok(b, done, kUdp));
        EXPECT_EQ(skb_contents(skb), b.frame);
        kfree_skb(clone);
        kernel_reset_alloc_count();
        kernel_fail_alloc_from(1);
        const int rc = skb_checksum_help(skb);
        kernel_fail_alloc_from(0);
        if (tail >= 780) { // the field itself is in the fragment
            EXPECT_EQ(rc, -ENOMEM);
            EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
            EXPECT_EQ(skb_contents(skb), b.frame);
            ASSERT_EQ(skb_checksum_help(skb), 0);
        } else {
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(skb_contents(skb), done);
        kfree_skb(skb);
    }
}

} // namespace
