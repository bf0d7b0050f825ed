// MAC learning and the traffic trace: the decode lines for each kind of
// frame, what is learned from IPv4 and from other frames, and frames too
// short for the fields they announce (each buffer holds exactly its frame,
// so the sanitizer build catches any read past it).
#include <vector>

#include "core_helpers.h"
#include "kernel/host.h"
#include "quv_dbg.h"

using namespace core_test;

namespace {

using Lines = std::vector<std::string>;

const Mac kStp = mac("01:80:c2:00:00:00");
const Mac kMcast = mac("01:00:5e:00:00:01");

const std::string kSaDa = "QUV: update_MAC_hash: SA 02:00:00:00:00:bb  DA 02:00:00:00:00:cc\n";
const std::string kIpUdp = "         IP SA 10.0.0.5  DA 10.0.0.9  UDP\n";
const std::string kIpTcp = "         IP SA 10.0.0.5  DA 10.0.0.9  TCP\n";
const std::string kIpIcmp = "         IP SA 10.0.0.5  DA 10.0.0.9  ICMP\n";

Bytes ip_frame(const Mac& dst, const Mac& src, u8 proto, const Bytes& l4)
{
    return eth_frame(dst, src, 0x0800, ipv4_packet({10, 0, 0, 5}, {10, 0, 0, 9}, proto, l4));
}
Bytes udp_frame() { return ip_frame(kHost, kPeer, 17, udp_header(5353, 53, pattern(4))); }
Bytes syn_ack_frame() { return ip_frame(kHost, kPeer, 6, tcp_header(80, 40000, 1000, 2000, 0x12)); }
Bytes ping_frame(u8 type) { return ip_frame(kHost, kPeer, 1, icmp_echo(type, 0x1234, 0x0001, pattern(8))); }
Bytes arp_frame(u16 op)
{
    return eth_frame(kHost, kPeer, 0x0806, arp_packet(op, kPeer, {10, 0, 0, 5}, Mac{}, {10, 0, 0, 9}));
}
Bytes head(const Bytes& f, std::size_t n) { return Bytes(f.begin(), f.begin() + static_cast<long>(n)); }
Bytes from(const Mac& src, Bytes f)
{
    std::copy(src.begin(), src.end(), f.begin() + 6);
    return f;
}

// What one frame writes to the log at the given core level; 'fragTail'
// bytes of it in an exactly sized fragment.
Lines run(SimHost& sim, const Bytes& frame, int level = 6, std::size_t fragTail = 0)
{
    sim.set_level(QUV_DBG_CORE, level);
    sim.clear_log();
    sk_buff* skb = exact_skb(frame, fragTail);
    update_MAC_hash(skb);
    kfree_skb(skb);
    return sim.log();
}

std::string type_line(u16 type, std::size_t len)
{
    char buf[64];
    snprintf(buf, sizeof buf, "  Type %X (len %zu)\n", type, len);
    return buf;
}

} // namespace

// Guards: any decode line that differs from the frame's fields, the ICMP
// identifier and sequence printed in network order, or flag text missing
// its blanks.
TEST(MacLearnTrace, DecodeLinesPerFrameKind)
{
    struct Case {
        const char* name;
        Bytes frame;
        Lines extra; // after the address line and the type line
    };
    const Case cases[] = {
        {"UDP", udp_frame(), {kIpUdp, "         UDP Src 5353, Dest 53\n"}},
        {"TCP SYN-ACK", syn_ack_frame(), {kIpTcp, "         TCP Src 80, Dest 40000, Seq 1000, Ack 2000 SYN ACK \n"}},
        {"TCP all flags",
         ip_frame(kHost, kPeer, 6, tcp_header(1, 2, 0xFFFFFFFF, 0, 0x3F)),
         {kIpTcp, "         TCP Src 1, Dest 2, Seq 4294967295, Ack 0 FIN SYN RST PSH ACK URG \n"}},
        {"ICMP echo request", ping_frame(8), {kIpIcmp, "         ICMP Ping Request, ID 3412, Seq 0100\n"}},
        {"ICMP echo reply", ping_frame(0), {kIpIcmp, "         ICMP Ping Reply  , ID 3412, Seq 0100\n"}},
        {"ICMP unreachable",
         ip_frame(kHost, kPeer, 1, Bytes{3, 1, 0, 0, 0, 0, 0, 0}),
         {kIpIcmp, "         ICMP Type 3\n"}},
        {"GRE", ip_frame(kHost, kPeer, 47, pattern(8)), {"         IP SA 10.0.0.5  DA 10.0.0.9  47\n"}},
        {"ARP request", arp_frame(1), {"         who-has 10.0.0.9 tell 10.0.0.5\n"}},
        {"ARP reply", arp_frame(2), {"         10.0.0.5 is-at  02:00:00:00:00:bb\n"}},
        {"RARP opcode", arp_frame(3), {"         ARP Opcode 3\n"}},
        {"IPv6", eth_frame(kHost, kPeer, 0x86DD, pattern(40)), {}},
    };
    SimHost sim;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines want = {kSaDa, type_line(be16(c.frame, 12), c.frame.size())};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(run(sim, c.frame), want);
    }
}

// Guards: an 802.3 frame decoded past its length line.
TEST(MacLearnTrace, LengthFieldEndsTheTrace)
{
    SimHost sim;
    EXPECT_EQ(run(sim, eth_frame(kHost, kPeer, 46, pattern(46))), (Lines{kSaDa, "  Len  46\n"}));
}

// Guards: skipping more than the 01:80:C2 prefix, or not learning what is
// not traced.
TEST(MacLearnTrace, OnlyThe0180C2PrefixIsUntraced)
{
    SimHost sim;
    const Mac stpSrc = mac("02:00:00:00:01:01");
    EXPECT_TRUE(run(sim, eth_frame(kStp, stpSrc, 38, pattern(38))).empty());
    ASSERT_TRUE(learned(stpSrc));
    EXPECT_EQ(learned(stpSrc)->u32Ipv4, 0u);

    const Lines l = run(sim, ip_frame(kMcast, kPeer, 17, udp_header(1, 2, {})));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "QUV: update_MAC_hash: SA 02:00:00:00:00:bb  DA 01:00:5e:00:00:01\n");
}

// Guards: the trace or the learning lines written below their levels.
TEST(MacLearnTrace, LevelsGateTraceAndLearningLines)
{
    SimHost sim;
    EXPECT_TRUE(run(sim, udp_frame(), 5).empty());
    const Lines l7 = run(sim, udp_frame(), 7);
    ASSERT_EQ(l7.size(), 6u);
    EXPECT_EQ(l7[4], "Add MAC 02:00:00:00:00:bb, type 2048\n");
    EXPECT_EQ(l7[5], "IP SA 10.0.0.5  DA 10.0.0.9\n");
}

// Guards: IPv4 not replacing the address, other frames wiping it or not
// restarting the time-out, or a new block kept on a refresh (leak check).
TEST(MacLearn, IpReplacesOtherFramesRefresh)
{
    SimHost sim;
    run(sim, arp_frame(1));
    ASSERT_TRUE(learned(kPeer));
    EXPECT_EQ(learned(kPeer)->u32Ipv4, 0u);

    run(sim, udp_frame());
    EXPECT_EQ(learned(kPeer)->u32Ipv4, ipv4_value(10, 0, 0, 5));

    sim.advance(1000);
    EXPECT_EQ(learned(kPeer)->u32SecondsLeft, 590u);
    entryInfo before{};
    ASSERT_TRUE(find_entry(&before, kPeer.data()));
    run(sim, arp_frame(2));
    entryInfo after{};
    ASSERT_TRUE(find_entry(&after, kPeer.data()));
    EXPECT_EQ(after.data.pvData, before.data.pvData) << "the entry keeps its block";
    EXPECT_EQ(learned(kPeer)->u32Ipv4, ipv4_value(10, 0, 0, 5));
    EXPECT_EQ(learned(kPeer)->u32SecondsLeft, 600u);
    EXPECT_EQ(numHashEntries, 1);
}

// Guards: fields read past the end of a short frame, lines printed with
// fields outside it, or an address learned from bytes the frame lacks.
TEST(MacLearn, ShortFramesStayInsideTheirBytes)
{
    struct Case {
        const char* name;
        Bytes frame;
        Lines extra; // after the address and type lines
        u32 ipv4;    // learned
    };
    const Case cases[] = {
        {"IPv4 header only begun", head(syn_ack_frame(), 14), {}, 0},
        {"IPv4 header cut", head(syn_ack_frame(), 20), {}, 0},
        {"IPv4 destination cut", head(syn_ack_frame(), 33), {}, 0},
        {"IPv4 addresses whole", head(syn_ack_frame(), 34), {kIpTcp}, ipv4_value(10, 0, 0, 5)},
        {"TCP cut", head(syn_ack_frame(), 40), {kIpTcp}, ipv4_value(10, 0, 0, 5)},
        {"TCP flags cut", head(syn_ack_frame(), 47), {kIpTcp}, ipv4_value(10, 0, 0, 5)},
        {"UDP ports cut", head(udp_frame(), 37), {kIpUdp}, ipv4_value(10, 0, 0, 5)},
        {"UDP ports whole",
         head(udp_frame(), 38),
         {kIpUdp, "         UDP Src 5353, Dest 53\n"},
         ipv4_value(10, 0, 0, 5)},
        {"ICMP type cut", head(ping_frame(8), 34), {kIpIcmp}, ipv4_value(10, 0, 0, 5)},
        {"ICMP echo fields cut", head(ping_frame(8), 41), {kIpIcmp}, ipv4_value(10, 0, 0, 5)},
        {"ARP opcode cut", head(arp_frame(3), 21), {}, 0},
        {"ARP opcode whole", head(arp_frame(3), 22), {"         ARP Opcode 3\n"}, 0},
        {"ARP request target cut", head(arp_frame(1), 41), {}, 0},
        {"ARP reply sender whole", head(arp_frame(2), 32), {"         10.0.0.5 is-at  02:00:00:00:00:bb\n"}, 0},
    };
    SimHost sim;
    u8 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mac src = kPeer;
        src[4] = ++n; // a fresh address per case
        const Bytes f = from(src, c.frame);
        Lines want = {"QUV: update_MAC_hash: SA " + mac_str(src) + "  DA 02:00:00:00:00:cc\n",
                      type_line(be16(f, 12), f.size())};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(run(sim, f), want);
        EXPECT_EQ(run(sim, f, 6, f.size()), want) << "the whole frame in an exactly sized fragment";
        ASSERT_TRUE(learned(src));
        EXPECT_EQ(learned(src)->u32Ipv4, c.ipv4);
    }
}

// Guards: a frame without a whole Ethernet header read or learned.
TEST(MacLearn, FramesWithoutAnEthernetHeaderAreLeftAlone)
{
    SimHost sim;
    for (std::size_t len : {0u, 6u, 12u, 13u}) {
        SCOPED_TRACE(len);
        EXPECT_TRUE(run(sim, head(udp_frame(), len), 7, len).empty());
    }
    EXPECT_EQ(numHashEntries, 0);
}

// Guards: a decode that reads the linear part only.
TEST(MacLearn, NonLinearFrameDecodesTheSame)
{
    SimHost sim;
    const Lines linear = run(sim, syn_ack_frame());
    EXPECT_EQ(run(sim, syn_ack_frame(), 6, 30), linear);
}

// Guards: a crash on no frame, a block kept when learning fails, or a frame
// learned without its block.
TEST(MacLearn, FailuresLearnNothingAndKeepNothing)
{
    SimHost sim;
    sim.clear_log();
    update_MAC_hash(nullptr);
    EXPECT_TRUE(sim.logged("update_MAC_hash: skb is null\n"));

    sk_buff* skb = exact_skb(udp_frame());
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    update_MAC_hash(skb);
    kernel_fail_alloc_nth(0);
    kfree_skb(skb);
    EXPECT_TRUE(sim.logged("update_MAC_hash: pData is null\n"));
    EXPECT_FALSE(learned(kPeer));

    // A full table: the new address is refused and its block freed, for an
    // IPv4 frame (update) and for any other (add).
    for (u32 i = 0; i < HASH_MAX_ENTRIES; ++i) {
        const Mac m{0x02, 0x20, 0, static_cast<u8>(i >> 8), static_cast<u8>(i), 0};
        ASSERT_EQ(add_entry(kzalloc(4, GFP_ATOMIC), m.data()), 0);
    }
    run(sim, udp_frame(), 3);
    EXPECT_TRUE(sim.logged("kadd_entry: ERROR: failed to link the entry\n"));
    run(sim, arp_frame(1), 3);
    EXPECT_TRUE(sim.logged("kadd_entry: ERROR: failed to link the entry\n"));
    EXPECT_FALSE(learned(kPeer));
    EXPECT_EQ(numHashEntries, HASH_MAX_ENTRIES);
}
