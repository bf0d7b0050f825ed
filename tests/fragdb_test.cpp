// The fragment reassembly store, driven directly.
#include "fp_fixture.h"

using namespace fptest;

namespace {

const Mac kSumA = mac("00:00:00:00:01:02");
const Mac kSumB = mac("00:00:00:00:02:01"); // the same sum byte

struct Kept {
    int rc;
    fragEntry* entry;
};

Kept offer(const Mac& src, u16 id, u8 part, sk_buff* skb)
{
    fragEntry* e = reinterpret_cast<fragEntry*>(0x1); // must be overwritten
    const int rc = handle_rx_fragment(&e, src.data(), id, part, skb);
    return {rc, e};
}

// A half the store takes; the test keeps its pointer to recognise it.
sk_buff* half(u8 tag) { return make_skb(filled(100, tag), 16, 0); }

// Releases a handed-back entry as the receive path does.
void release(fragEntry* e)
{
    kfree_skb(e->psSkb);
    kfree(e);
}

int used_buckets()
{
    int n = 0;
    for (const fragBucket& b : frag_DB)
        n += b.psEntries != nullptr;
    return n;
}

// Guards matching in both orders and freeing the bucket.
TEST(FragDb, BothOrdersMatchAndFreeTheBucket)
{
    FpWorld w;
    for (u8 first : {0, 1}) {
        sk_buff* a = half(1);
        Kept k = offer(kPeerA, 7, first, a);
        EXPECT_EQ(k.rc, 0);
        EXPECT_EQ(k.entry, nullptr);
        EXPECT_EQ(used_buckets(), 1);
        sk_buff* b = half(2);
        k = offer(kPeerA, 7, static_cast<u8>(1 - first), b);
        EXPECT_EQ(k.rc, 0);
        ASSERT_NE(k.entry, nullptr);
        EXPECT_EQ(k.entry->psSkb, a);
        EXPECT_EQ(k.entry->u8Part, first);
        EXPECT_EQ(k.entry->u16FragID, 7);
        EXPECT_EQ(k.entry->psNext, nullptr);
        release(k.entry);
        kfree_skb(b); // the arriving frame stays the caller's
        EXPECT_EQ(used_buckets(), 0);
        EXPECT_EQ(frag_DB[0].u8AddrSum, 0);
        EXPECT_EQ(Mac{}, (Mac{frag_DB[0].au8SrcAddr[0], frag_DB[0].au8SrcAddr[1], frag_DB[0].au8SrcAddr[2],
                              frag_DB[0].au8SrcAddr[3], frag_DB[0].au8SrcAddr[4], frag_DB[0].au8SrcAddr[5]}));
    }
}

// Guards matching by the full address: same ID from two sources, and two
// sources with the same sum byte.
TEST(FragDb, SourcesAreToldApart)
{
    FpWorld w;
    for (auto [x, y] : {std::pair{kPeerA, kPeerB}, std::pair{kSumA, kSumB}}) {
        sk_buff* hx = half(1);
        sk_buff* hy = half(2);
        EXPECT_EQ(offer(x, 9, 0, hx).entry, nullptr);
        EXPECT_EQ(offer(y, 9, 0, hy).entry, nullptr);
        EXPECT_EQ(used_buckets(), 2);
        sk_buff* p = half(3);
        Kept k = offer(y, 9, 1, p);
        ASSERT_NE(k.entry, nullptr);
        EXPECT_EQ(k.entry->psSkb, hy);
        release(k.entry);
        kfree_skb(p);
        p = half(4);
        k = offer(x, 9, 1, p);
        ASSERT_NE(k.entry, nullptr);
        EXPECT_EQ(k.entry->psSkb, hx);
        release(k.entry);
        kfree_skb(p);
        EXPECT_EQ(used_buckets(), 0);
    }
}

// Guards the 100-bucket limit: the 101st source is refused, known sources
// still keep and match.
TEST(FragDb, HundredAndFirstSourceIsRefused)
{
    FpWorld w;
    auto src = [](int i) { return Mac{0x02, 0, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)}; };
    for (int i = 0; i < FRAG_DB_BUCKETS; ++i)
        ASSERT_EQ(offer(src(i), 1, 0, half(1)).rc, 0);
    EXPECT_EQ(used_buckets(), 100);
    sk_buff* extra = half(2);
    Kept k = offer(src(100), 1, 0, extra);
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.entry, nullptr);
    kfree_skb(extra); // refused: still the caller's
    EXPECT_EQ(offer(src(50), 2, 0, half(3)).rc, 0); // a new ID of a known source
    sk_buff* p = half(4);
    k = offer(src(50), 1, 1, p);
    ASSERT_NE(k.entry, nullptr);
    release(k.entry);
    kfree_skb(p);
    EXPECT_EQ(used_buckets(), 100);
    // Through the receive path, the refusal is the level-7 error line.
    EXPECT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, src(200), 5, 1}, pattern(50))), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: Error adding frag...ID = 5, part 2\n"));
}

// Guards many IDs of one source in one bucket, kept in arrival order and
// matched independently.
TEST(FragDb, ManyIdsInOneBucket)
{
    FpWorld w;
    std::vector<sk_buff*> kept;
    for (u16 id = 1; id <= 40; ++id) {
        kept.push_back(half(static_cast<u8>(id)));
        ASSERT_EQ(offer(kPeerA, id, 0, kept.back()).rc, 0);
    }
    EXPECT_EQ(used_buckets(), 1);
    u16 want = 1;
    for (const fragEntry* e = frag_DB[0].psEntries; e; e = e->psNext)
        EXPECT_EQ(e->u16FragID, want++);
    for (u16 id : {20, 1, 40, 7}) {
        sk_buff* p = half(0);
        Kept k = offer(kPeerA, id, 1, p);
        ASSERT_NE(k.entry, nullptr);
        EXPECT_EQ(k.entry->psSkb, kept[id - 1]);
        release(k.entry);
        kfree_skb(p);
    }
    int left = 0;
    for (const fragEntry* e = frag_DB[0].psEntries; e; e = e->psNext, ++left)
        EXPECT_TRUE(e->u16FragID != 20 && e->u16FragID != 1 && e->u16FragID != 40 && e->u16FragID != 7);
    EXPECT_EQ(left, 36);
}

// Ticks until the store holds nothing, stepping one tick at a time.
u32 ticks_until_empty(SimHost& sim, u32 limit)
{
    for (u32 t = 0; t <= limit; ++t) {
        if (used_buckets() == 0)
            return t;
        sim.advance(1);
    }
    return limit + 1;
}

// Guards expiry between 200 and about 400 ticks, at any phase of the timer.
TEST(FragDb, HalvesExpireBetween200And400Ticks)
{
    for (u32 phase : {0u, 1u, 100u, 199u}) {
        SCOPED_TRACE(phase);
        FpWorld w;
        w.sim.advance(phase);
        ASSERT_EQ(offer(kPeerA, 3, 0, half(1)).rc, 0);
        const u32 t = ticks_until_empty(w.sim, 500);
        EXPECT_GE(t, 200u);
        EXPECT_LE(t, 400u);
        EXPECT_EQ(kernel_get_counts().skbs, 0);
        // A partner arriving after that is kept as a new first half.
        Kept k = offer(kPeerA, 3, 1, half(2));
        EXPECT_EQ(k.rc, 0);
        EXPECT_EQ(k.entry, nullptr);
    }
}

// Guards the wrap of the tick counter: a half stored 100 ticks before it
// expires 200 ticks after it was stored, not at once and not a counter
// period later.
TEST(FragDb, ExpiryHoldsAcrossTheTickWrap)
{
    FpWorld w;
    const u32 toWrap = 0u - jiffies;
    ASSERT_GT(toWrap, 100u);
    w.sim.advance(toWrap - 100);
    ASSERT_EQ(jiffies, 0u - 100u);
    ASSERT_EQ(offer(kPeerA, 3, 0, half(1)).rc, 0);
    const u32 t = ticks_until_empty(w.sim, 500);
    EXPECT_GE(t, 200u);
    EXPECT_LE(t, 400u);
}

// Guards the entry allocation failure: refused, store unchanged.
TEST(FragDb, EntryAllocationFailureLeavesTheStoreUnchanged)
{
    FpWorld w;
    sk_buff* a = half(1);
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(offer(kPeerA, 3, 0, a).rc, -1);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(used_buckets(), 0);
    ASSERT_EQ(offer(kPeerA, 3, 0, a).rc, 0);
    sk_buff* b = half(2);
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(offer(kPeerA, 4, 0, b).rc, -1); // known source, new ID
    kernel_fail_alloc_nth(0);
    kfree_skb(b);
    EXPECT_EQ(frag_DB[0].psEntries->psNext, nullptr);
}

// Guards shutdown: kept halves and entries are released, the timer stops.
TEST(FragDb, DeinitReleasesKeptHalves)
{
    FpWorld w;
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(offer(Mac{2, 0, 0, 0, 0, static_cast<u8>(i)}, static_cast<u16>(i + 1), 0, half(1)).rc, 0);
    const long timers = kernel_get_counts().timers;
    deinit_frag_DB();
    EXPECT_EQ(used_buckets(), 0);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
    EXPECT_EQ(kernel_get_counts().timers, timers - 1);
    init_frag_DB(); // as the configuration's owner expects it
    EXPECT_EQ(kernel_get_counts().timers, timers);
}

} // namespace
