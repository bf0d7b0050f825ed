// Every store of received data has a bound: a flood through eth1 of the
// frames each store keeps fills it to its bound and no further, as the
// kernel layer's live counts show; and all of them flooded at once hold no
// more than their bounds together.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core_helpers.h"
#include "fragdb.h"
#include "kernel/host.h"
#include "quvchr.h"

using namespace core_test;

namespace {

constexpr int kFlood = 5000;
constexpr long kQueueSlots = 30;

Mac nth_src(int i)
{
    return Mac{0x02, 0x20, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i), 0x03};
}

Mac unit_addr(SimHost& sim)
{
    Mac m;
    std::memcpy(m.data(), sim.quv0()->dev_addr, m.size());
    return m;
}

// A broadcast discovery message, as the radio sends it.
Bytes mgmt_frame(int i)
{
    Bytes msg = pattern(224, static_cast<u8>(i));
    std::memset(msg.data() + 15, 0xFF, 6);
    return tunnel_frame(TunnelHdr{.dst = mac("ff:ff:ff:ff:ff:ff"), .src = kRadio, .type = 0xD1, .subtype = 0x5C}, msg);
}

Bytes hmb_frame(SimHost& sim, int i)
{
    return tunnel_frame(TunnelHdr{.dst = unit_addr(sim), .src = kRadio, .type = 0xAC, .subtype = 0xE5},
                        pattern(100, static_cast<u8>(i)));
}

Bytes eapol_frame(SimHost& sim, int i)
{
    return data_tunnel_frame(eth_frame(unit_addr(sim), kRadio, 0x888E, pattern(60, static_cast<u8>(i))));
}

// An IPv4 frame from a source address never seen before.
Bytes new_source_frame(int i)
{
    return data_tunnel_frame(eth_frame(kQuv0Mac, nth_src(i), 0x0800,
                                       ipv4_packet({10, 1, 0, 1}, {10, 1, 0, 2}, 17, udp_header(7, 9, pattern(20)))));
}

// The two halves of a full-size frame, split as the transmit path splits
// it; the joined frame goes up quv0.
void split_pair(SimHost& sim, int i)
{
    const Bytes inner = eth_frame(kQuv0Mac, kPeer, 0x0800, random_bytes(1500, static_cast<u32>(i)));
    const u16 id = static_cast<u16>(1 + i % 65535);
    sim.inject_rx(
        tunnel_frame(TunnelHdr{.dst = kQuv0Mac, .src = kRadio, .frag_id = id, .part = 0}, slice(inner, 0, 1450)));
    sim.inject_rx(
        tunnel_frame(TunnelHdr{.dst = kQuv0Mac, .src = kRadio, .frag_id = id, .part = 1}, slice(inner, 1450)));
}

Bytes lone_half(int i)
{
    return tunnel_frame(TunnelHdr{.dst = kQuv0Mac,
                                  .src = nth_src(i),
                                  .frag_id = static_cast<u16>(1 + i % 65535),
                                  .part = static_cast<u8>(i & 1)},
                        pattern(1400, static_cast<u8>(i)));
}

long kept_halves()
{
    long n = 0;
    for (const fragBucket& b : frag_DB)
        n += b.u32Count;
    return n;
}

// The module bound to eth1 with traffic on and a file open on each frame
// device that nobody reads, so that their queues fill.
struct Flooded {
    SimHost sim;
    SimFile mgmt{QUVMGMT_MAJOR_NUM};
    SimFile sec{QUVSEC_MAJOR_NUM};
    SimFile hmb{QUVHMB_MAJOR_NUM};
    kernel_counts base{};
    Flooded()
    {
        bind_eth1(sim);
        traffic_on(sim);
        base = kernel_get_counts();
    }
    // Live buffers and blocks beyond those before the flood.
    long skbs() const { return kernel_get_counts().skbs - base.skbs; }
    long blocks() const { return kernel_get_counts().kmalloc_blocks - base.kmalloc_blocks; }
};

struct StoreCase {
    const char* name;
    std::function<void(Flooded&, int)> arrive;
    long skbs;   // live buffers the store holds when full
    long blocks; // live kmalloc blocks it holds when full
};

class StoreBound : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreBound, FloodFillsItToItsBoundAndNoFurther)
{
    const StoreCase& c = GetParam();
    Flooded f;
    long peakSkbs = 0, peakBlocks = 0;
    for (int i = 0; i < kFlood; ++i) {
        c.arrive(f, i);
        peakSkbs = std::max(peakSkbs, f.skbs());
        peakBlocks = std::max(peakBlocks, f.blocks());
        f.sim.take_stack_rx(); // the stack takes what goes up quv0
    }
    EXPECT_EQ(f.skbs(), c.skbs);
    EXPECT_EQ(f.blocks(), c.blocks);
    EXPECT_EQ(peakSkbs, c.skbs) << "held more on the way";
    EXPECT_EQ(peakBlocks, c.blocks) << "held more on the way";
}

const StoreCase kStores[] = {
    {"ManagementQueue", [](Flooded& f, int i) { f.sim.inject_rx(mgmt_frame(i)); }, kQueueSlots, 0},
    {"HmbQueue", [](Flooded& f, int i) { f.sim.inject_rx(hmb_frame(f.sim, i)); }, kQueueSlots, 0},
    {"SecurityQueue", [](Flooded& f, int i) { f.sim.inject_rx(eapol_frame(f.sim, i)); }, kQueueSlots, 0},
    // An entry and its 4-byte block per address.
    {"EndpointTable", [](Flooded& f, int i) { f.sim.inject_rx(new_source_frame(i)); }, 0, 2 * HASH_MAX_ENTRIES},
    // A joined frame is made, delivered and gone; the one source is
    // learned once.
    {"JoinBuffers", [](Flooded& f, int i) { split_pair(f.sim, i); }, 0, 2},
};
INSTANTIATE_TEST_SUITE_P(Bounds, StoreBound, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreCase>& i) { return std::string(i.param.name); });

// The fragment store's bound depends on what it keeps (FRAG_DB_MAX_PER_SRC
// per source, FRAG_DB_MAX_BYTES in all, one bucket per source): lone halves
// from ever new sources fill its buckets, and what it holds is exactly one
// buffer and one entry per kept half.
TEST(Bounds, FragmentStoreUnderLoneHalves)
{
    Flooded f;
    long peak = 0;
    for (int i = 0; i < 4 * kFlood; ++i) {
        f.sim.inject_rx(lone_half(i));
        peak = std::max(peak, f.skbs());
    }
    const long kept = kept_halves();
    EXPECT_EQ(kept, FRAG_DB_BUCKETS);
    EXPECT_EQ(f.skbs(), kept);
    EXPECT_EQ(f.blocks(), kept);
    EXPECT_EQ(peak, kept);
    EXPECT_LE(gu32FragDBBytes, FRAG_DB_MAX_BYTES);
}

// Everything at once, interleaved: the stores together hold no more than
// their bounds, and split frames still come up quv0 whole.
TEST(Bounds, AllStoresFloodedAtOnce)
{
    Flooded f;
    int joined = 0;
    for (int i = 0; i < kFlood; ++i) {
        f.sim.inject_rx(mgmt_frame(i));
        f.sim.inject_rx(hmb_frame(f.sim, i));
        f.sim.inject_rx(eapol_frame(f.sim, i));
        f.sim.inject_rx(new_source_frame(i));
        f.sim.inject_rx(lone_half(i));
        split_pair(f.sim, i);
        for (const Bytes& up : f.sim.take_stack_rx())
            joined += up.size() == 1514;
        const long kept = kept_halves();
        ASSERT_LE(kept, FRAG_DB_BUCKETS * static_cast<long>(FRAG_DB_MAX_PER_SRC));
        ASSERT_LE(f.skbs(), 3 * kQueueSlots + kept);
        // Endpoints, store entries, and the joined source's entry.
        ASSERT_LE(f.blocks(), 2 * HASH_MAX_ENTRIES + kept);
    }
    EXPECT_EQ(joined, kFlood);
    EXPECT_EQ(numHashEntries, HASH_MAX_ENTRIES);
}

} // namespace
