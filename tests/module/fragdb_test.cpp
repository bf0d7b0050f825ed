// The fragment reassembly store, driven directly.
#include "fp_fixture.h"

using namespace fptest;

namespace {

const Mac kSumA = mac("00:00:00:00:01:02");
const Mac kSumB = mac("00:00:00:00:02:01"); // the same sum byte

struct Kept {
    int rc;
    fragEntry* entry;
    fragEntry* evicted; // the halves that gave way, the caller's
};

Kept offer(const Mac& src, u16 id, u8 part, sk_buff* skb)
{
    fragEntry* e = reinterpret_cast<fragEntry*>(0x1); // must be overwritten
    fragEntry* evicted = reinterpret_cast<fragEntry*>(0x1);
    const int rc = handle_rx_fragment(&e, src.data(), id, part, skb, &evicted);
    return {rc, e, evicted};
}

// A half the store takes; the test keeps its pointer to recognise it.
sk_buff* half(u8 tag) { return make_skb(filled(100, tag), 16, 0); }

// Releases a handed-back entry as the receive path does.
void release(fragEntry* e)
{
    kfree_skb(e->psSkb);
    kfree(e);
}

// Offers the partner (part) of the half that src keeps under id: success
// when it joins kept. The entry is released and the partner freed;
// *evicted, when asked, gets the halves that gave way.
::testing::AssertionResult joins(const Mac& src, u16 id, u8 part, const sk_buff* kept, fragEntry** evicted = nullptr)
{
    sk_buff* p = half(0xEE);
    const Kept k = offer(src, id, part, p);
    if (evicted)
        *evicted = k.evicted;
    if (!k.entry) {
        kfree_skb(p);
        return ::testing::AssertionFailure() << "ID " << id << " joined no half";
    }
    const bool same = k.entry->psSkb == kept;
    release(k.entry);
    kfree_skb(p);
    if (!same)
        return ::testing::AssertionFailure() << "ID " << id << " joined another half";
    return ::testing::AssertionSuccess();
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
        ASSERT_TRUE(joins(y, 9, 1, hy));
        ASSERT_TRUE(joins(x, 9, 1, hx));
        EXPECT_EQ(used_buckets(), 0);
    }
}

// Releases a list of halves that gave way; how many there were.
int release_evicted(fragEntry* e)
{
    int n = 0;
    while (e) {
        fragEntry* next = e->psNext;
        release(e);
        e = next;
        ++n;
    }
    return n;
}

// The halves the store keeps, walking every list; each bucket's count and
// the store's bytes must agree with the walk.
int kept_halves()
{
    int n = 0;
    u32 bytes = 0;
    for (const fragBucket& b : frag_DB) {
        u32 inBucket = 0;
        for (const fragEntry* e = b.psEntries; e; e = e->psNext, ++inBucket)
            bytes += e->u32Cost;
        EXPECT_EQ(b.u32Count, inBucket);
        n += static_cast<int>(inBucket);
    }
    EXPECT_EQ(gu32FragDBBytes, bytes);
    return n;
}

// The bucket that holds a source's halves, or -1.
int bucket_of(const Mac& src)
{
    for (int i = 0; i < FRAG_DB_BUCKETS; ++i)
        if (frag_DB[i].psEntries && memcmp(frag_DB[i].au8SrcAddr, src.data(), 6) == 0)
            return i;
    return -1;
}

// Sources apart from kPeerA and kPeerB.
Mac src_of(int i) { return Mac{0x02, 0, 0x01, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)}; }

// Guards the 100-bucket limit: a 101st source takes the bucket of the
// source that has stored nothing for longest, whose halves give way (all
// of them, oldest first); the other sources keep and match as before.
TEST(FragDb, HundredAndFirstSourceTakesTheLeastRecentBucket)
{
    FpWorld w;
    std::vector<sk_buff*> first(FRAG_DB_BUCKETS);
    for (int i = 0; i < FRAG_DB_BUCKETS; ++i) {
        first[i] = half(1);
        ASSERT_EQ(offer(src_of(i), 1, 0, first[i]).rc, 0);
    }
    EXPECT_EQ(used_buckets(), 100);
    // Source 0 stores again (two halves now); source 1 is then the least
    // recent, source 2 after it.
    sk_buff* again = half(2);
    ASSERT_EQ(offer(src_of(0), 2, 0, again).rc, 0);
    Kept k = offer(src_of(100), 1, 0, half(3));
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.entry, nullptr);
    ASSERT_NE(k.evicted, nullptr);
    EXPECT_EQ(k.evicted->psSkb, first[1]);
    EXPECT_EQ(k.evicted->psNext, nullptr);
    release_evicted(k.evicted);
    EXPECT_EQ(used_buckets(), 100);
    // Source 1 is gone: its partner now starts a new pair, which takes
    // source 2's bucket.
    k = offer(src_of(1), 1, 1, half(4));
    EXPECT_EQ(k.entry, nullptr);
    ASSERT_NE(k.evicted, nullptr);
    EXPECT_EQ(k.evicted->psSkb, first[2]);
    release_evicted(k.evicted);
    // Source 0 is the least recent now but for its second half: a new
    // source takes it back to... source 3, and source 0's two halves stay.
    k = offer(src_of(101), 1, 0, half(5));
    ASSERT_NE(k.evicted, nullptr);
    EXPECT_EQ(k.evicted->psSkb, first[3]);
    release_evicted(k.evicted);
    fragEntry* ev = nullptr;
    ASSERT_TRUE(joins(src_of(0), 2, 1, again, &ev));
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(kept_halves(), 100);
}

// Guards the whole bucket giving way: a source whose newest half is the
// oldest newest of all loses every half it keeps, oldest first.
TEST(FragDb, LeastRecentSourceGivesAllItsHalves)
{
    FpWorld w;
    for (u16 id = 1; id <= 6; ++id)
        ASSERT_EQ(offer(kPeerA, id, 0, half(static_cast<u8>(id))).rc, 0);
    for (int i = 1; i < FRAG_DB_BUCKETS; ++i)
        ASSERT_EQ(offer(src_of(i), 1, 0, half(1)).rc, 0);
    Kept k = offer(kPeerB, 1, 0, half(9));
    ASSERT_EQ(k.rc, 0);
    u16 want = 1;
    for (const fragEntry* e = k.evicted; e; e = e->psNext)
        EXPECT_EQ(e->u16FragID, want++);
    EXPECT_EQ(want, 7);
    release_evicted(k.evicted);
    EXPECT_EQ(kept_halves(), 100);
    EXPECT_EQ(used_buckets(), 100);
}

// Guards the search for a source's bucket: buckets freed below and above
// a used one (by a match, or by the timer) never hide it, and a new source
// takes the lowest free bucket.
TEST(FragDb, BucketsFreedAroundAUsedOneNeverHideIt)
{
    FpWorld w;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(offer(src_of(i), 1, 0, half(1)).rc, 0);
    auto match = [](int i, u16 id) {
        sk_buff* p = half(2);
        Kept k = offer(src_of(i), id, 1, p);
        kfree_skb(p);
        if (!k.entry)
            return false;
        release(k.entry);
        return true;
    };
    EXPECT_TRUE(match(0, 1));
    EXPECT_TRUE(match(5, 1)); // the top bucket
    EXPECT_TRUE(match(3, 1));
    EXPECT_TRUE(match(4, 1));
    EXPECT_TRUE(match(2, 1)) << "behind free buckets";
    // Source 1 stays alone in bucket 1; a new source takes bucket 0.
    ASSERT_EQ(offer(src_of(7), 1, 0, half(3)).rc, 0);
    EXPECT_EQ(bucket_of(src_of(7)), 0);
    // An older half of source 1 expires by the timer, a newer one stays.
    w.sim.advance(FRAG_DB_LIFETIME / 2);
    ASSERT_EQ(offer(src_of(1), 2, 0, half(4)).rc, 0);
    w.sim.advance(FRAG_DB_LIFETIME);
    EXPECT_EQ(kept_halves(), 1);
    ASSERT_EQ(offer(src_of(8), 1, 0, half(5)).rc, 0);
    EXPECT_EQ(bucket_of(src_of(8)), 0);
    EXPECT_TRUE(match(1, 2));
    EXPECT_TRUE(match(8, 1));
    EXPECT_EQ(used_buckets(), 0);
}

// Guards the bound per source: the source's oldest half gives way, other
// sources lose nothing, and the bound holds under many more halves.
TEST(FragDb, SourceKeepsAtMostItsBound)
{
    FpWorld w;
    ASSERT_EQ(offer(kPeerB, 1, 0, half(0)).rc, 0);
    for (u32 id = 1; id <= FRAG_DB_MAX_PER_SRC; ++id) {
        Kept k = offer(kPeerA, static_cast<u16>(id), 0, half(1));
        ASSERT_EQ(k.rc, 0);
        EXPECT_EQ(k.evicted, nullptr);
    }
    Kept k = offer(kPeerA, 1000, 0, half(2));
    ASSERT_NE(k.evicted, nullptr);
    EXPECT_EQ(k.evicted->u16FragID, 1);
    EXPECT_EQ(k.evicted->psNext, nullptr);
    release_evicted(k.evicted);
    int dropped = 1;
    for (u16 id = 1001; id < 3000; ++id)
        dropped += release_evicted(offer(kPeerA, id, 0, half(3)).evicted);
    EXPECT_EQ(dropped, 2000); // one for each half past the bound
    EXPECT_EQ(kept_halves(), static_cast<int>(FRAG_DB_MAX_PER_SRC) + 1);
    // The newest are kept and still match (each match is one more half from
    // the source, so the older one first); the other source's half too.
    for (auto [src, id] : {std::pair{kPeerA, u16{2936}}, std::pair{kPeerA, u16{2999}}, std::pair{kPeerB, u16{1}}}) {
        sk_buff* p = half(4);
        Kept m = offer(src, id, 1, p);
        ASSERT_NE(m.entry, nullptr) << id;
        release(m.entry);
        kfree_skb(p);
    }
    EXPECT_EQ(offer(kPeerA, 2935, 1, half(5)).entry, nullptr) << "given way: a new pair";
}

// Guards the same part twice under a waiting ID: the newer half takes the
// waiting one's place as one arrival of its source (counted twice, the
// source's other halves went stale one half early), also when the waiting
// half was all its source had kept.
TEST(FragDb, SamePartTakesTheWaitingPlaceAsOneArrival)
{
    FpWorld w;
    sk_buff* a = half(1);
    ASSERT_EQ(offer(kPeerA, 1, 0, a).rc, 0);
    sk_buff* b = half(2);
    ASSERT_EQ(offer(kPeerA, 7, 0, b).rc, 0);
    sk_buff* b2 = half(3);
    Kept k = offer(kPeerA, 7, 0, b2);
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.entry, nullptr);
    ASSERT_NE(k.evicted, nullptr);
    EXPECT_EQ(k.evicted->psSkb, b);
    EXPECT_EQ(k.evicted->u8Gone, FRAG_GONE_SAME);
    EXPECT_EQ(k.evicted->psNext, nullptr);
    EXPECT_EQ(release_evicted(k.evicted), 1);
    // Three arrivals so far; a's distance reaches the bound with its
    // partner's arrival, and does not pass it.
    for (u32 i = 0; i < FRAG_DB_MAX_DIST - 2; ++i)
        ASSERT_EQ(offer(kPeerA, static_cast<u16>(100 + i), 0, half(4)).evicted, nullptr) << i;
    for (auto [id, kept] : {std::pair{u16{1}, a}, std::pair{u16{7}, b2}}) {
        fragEntry* ev = nullptr;
        ASSERT_TRUE(joins(kPeerA, id, 1, kept, &ev));
        EXPECT_EQ(ev, nullptr);
    }

    sk_buff* c = half(6);
    ASSERT_EQ(offer(kPeerB, 9, 1, c).rc, 0);
    sk_buff* c2 = half(7);
    k = offer(kPeerB, 9, 1, c2);
    ASSERT_NE(k.evicted, nullptr);
    EXPECT_EQ(k.evicted->psSkb, c);
    EXPECT_EQ(release_evicted(k.evicted), 1);
    const fragBucket* psB = nullptr;
    for (const fragBucket& sBucket : frag_DB)
        if (sBucket.psEntries && memcmp(sBucket.au8SrcAddr, kPeerB.data(), 6) == 0)
            psB = &sBucket;
    ASSERT_NE(psB, nullptr) << "the source keeps its bucket";
    EXPECT_EQ(psB->u32Arrivals, 2u);
    ASSERT_TRUE(joins(kPeerB, 9, 0, c2));
    EXPECT_EQ(kernel_get_counts().skbs, FRAG_DB_MAX_DIST - 2);
}

// Guards the bound in bytes: large halves from a few sources fill it, and
// then the oldest half of all gives way, whichever source it is from.
TEST(FragDb, StoreKeepsAtMostItsBytes)
{
    FpWorld w;
    const Bytes big = filled(60000, 0x33);
    std::vector<sk_buff*> order;
    int dropped = 0;
    for (int i = 0; i < 300; ++i) {
        order.push_back(make_skb(big, 16, 0));
        Kept k = offer(src_of(i % 7), static_cast<u16>(i + 1), 0, order.back());
        ASSERT_EQ(k.rc, 0);
        for (const fragEntry* e = k.evicted; e; e = e->psNext)
            EXPECT_EQ(e->psSkb, order[static_cast<size_t>(dropped++)]) << "not the oldest of all";
        release_evicted(k.evicted);
        ASSERT_LE(gu32FragDBBytes, FRAG_DB_MAX_BYTES);
    }
    const int kept = kept_halves();
    EXPECT_EQ(kept + dropped, 300);
    EXPECT_GT(static_cast<u64>(gu32FragDBBytes) + 60000 + 16 + 2000, FRAG_DB_MAX_BYTES) << "the bound is used";
    EXPECT_EQ(kernel_get_counts().skbs, kept);
}

// Guards the store's bytes through every way out: a match, expiry and
// shutdown each give back what the half counted.
TEST(FragDb, BytesComeBackOnEveryWayOut)
{
    FpWorld w;
    ASSERT_EQ(offer(kPeerA, 1, 0, half(1)).rc, 0);
    ASSERT_EQ(offer(kPeerA, 2, 0, half(1)).rc, 0);
    EXPECT_GT(gu32FragDBBytes, 200u);
    sk_buff* p = half(2);
    Kept k = offer(kPeerA, 1, 1, p);
    release(k.entry);
    kfree_skb(p);
    EXPECT_EQ(kept_halves(), 1);
    w.sim.advance(2 * FRAG_DB_LIFETIME);
    EXPECT_EQ(kept_halves(), 0);
    EXPECT_EQ(gu32FragDBBytes, 0u);
    ASSERT_EQ(offer(kPeerA, 3, 0, half(1)).rc, 0);
    deinit_frag_DB();
    EXPECT_EQ(gu32FragDBBytes, 0u);
    init_frag_DB();
}

// Through the receive path: a half that gives way is released, counted in
// quv0's rx_dropped and logged at level 7 (one line each); a half the store
// cannot take for want of memory is counted as well.
TEST(FragDb, GivenWayHalvesAreCountedAndLogged)
{
    FpWorld w;
    ASSERT_NE(gpsQuvDev, nullptr);
    const unsigned long before = gpsQuvDev->sStats.rx_dropped;
    for (int i = 0; i < FRAG_DB_BUCKETS; ++i)
        ASSERT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, src_of(i), static_cast<u16>(i + 1), 0}, pattern(50))), 0);
    w.sim.clear_log();
    EXPECT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, src_of(200), 5, 1}, pattern(50))), 0);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: No room, dropping waiting frag...ID = 1, part 1\n"));
    EXPECT_TRUE(w.sim.logged("frameproc_rx: NEW FRAG in...ID = 5, part 2\n"));
    EXPECT_EQ(gpsQuvDev->sStats.rx_dropped, before + 1);
    EXPECT_EQ(kernel_get_counts().skbs, 100);
    // Gated like the receive path's other lines.
    w.sim.set_level(QUV_DBG_FRAMEPROC, 6);
    w.sim.clear_log();
    EXPECT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, src_of(201), 5, 1}, pattern(50))), 0);
    EXPECT_TRUE(w.sim.log().empty());
    EXPECT_EQ(gpsQuvDev->sStats.rx_dropped, before + 2);
    // No memory for the entry: dropped with its line, and counted.
    w.sim.set_level(QUV_DBG_FRAMEPROC, 7);
    const Bytes lone = tunnel_frame(TunnelHdr{kPeerB, src_of(202), 6, 0}, pattern(50));
    unsigned long n = 1;
    for (;; ++n) { // the allocation that makes the entry
        w.sim.clear_log();
        sk_buff* skb = make_skb(lone, 32, 0);
        skb->dev = kernel_find_netdev("eth1");
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        kernel_reset_alloc_count();
        kernel_fail_alloc_nth(n);
        kernel_softirq_enter();
        const int rc = frameproc_rx(skb, skb->dev, &psFpCfg->sPktType, skb->dev);
        kernel_softirq_exit();
        kernel_fail_alloc_nth(0);
        if (w.sim.logged("frameproc_rx: Error adding frag...ID = 6, part 1\n")) {
            EXPECT_EQ(rc, -1);
            break;
        }
        ASSERT_LT(n, 5u) << "no allocation failure reached the store";
    }
    EXPECT_EQ(gpsQuvDev->sStats.rx_dropped, before + 3);
    EXPECT_EQ(kernel_get_counts().skbs, 100) << "store unchanged, the half released";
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
    for (u16 id : {20, 1, 40, 7})
        ASSERT_TRUE(joins(kPeerA, id, 1, kept[id - 1]));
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

namespace {

// A flood of lone halves through the receive path, with a real split
// stream woven in: every real frame must be joined and delivered whole, and
// every half the flood loses must be counted and logged once.
struct FloodCase {
    const char* name;
    int sources;      // the flood's sources, taken in turn; 0: a new one each time
    size_t halfBytes; // payload of each lone half
    int lone;         // lone halves to send (at least)
    int between;      // lone halves between the two halves of a real frame
};

class FragDbFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FragDbFlood, EveryRealFrameIsJoinedAndEveryLossCounted)
{
    const FloodCase& c = GetParam();
    FpWorld w;
    const unsigned long before = gpsQuvDev->sStats.rx_dropped;
    const Bytes body = random_bytes(c.halfBytes, 3);
    int sent = 0;
    u32 realFrames = 0;
    long peakSkbs = 0;
    auto lone = [&] {
        const int i = c.sources ? sent % c.sources : sent;
        const Mac src{0x02, 0x10, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i), 0x01};
        // IDs never repeat while a source could still keep one.
        const u16 id = static_cast<u16>(1 + sent % 65535);
        ASSERT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, src, id, static_cast<u8>(sent & 1)}, body)), 0);
        ++sent;
        peakSkbs = std::max(peakSkbs, kernel_get_counts().skbs);
    };
    while (sent < c.lone) {
        for (int k = 0; k < 7 && sent < c.lone; ++k)
            lone();
        // A real frame of 1514 bytes, split as the transmit path splits it.
        const Bytes inner = plain_frame(1514, kPeerB, kPeerA, realFrames);
        const u16 id = static_cast<u16>(1 + realFrames % 65535);
        ASSERT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, kPeerA, id, 0}, slice(inner, 0, 1450))), 0);
        for (int k = 0; k < c.between; ++k)
            lone();
        delivered().clear();
        ASSERT_EQ(rx_direct(tunnel_frame(TunnelHdr{kPeerB, kPeerA, id, 1}, slice(inner, 1450))), 0);
        ASSERT_EQ(delivered().size(), 1u) << "real frame " << realFrames << " lost";
        ASSERT_EQ(delivered()[0], inner);
        ++realFrames;
    }
    int kept = 0;
    for (const fragBucket& b : frag_DB)
        kept += static_cast<int>(b.u32Count);
    const unsigned long dropped = gpsQuvDev->sStats.rx_dropped - before;
    EXPECT_EQ(dropped + static_cast<unsigned long>(kept), static_cast<unsigned long>(sent))
        << "every lone half is kept or counted";
    EXPECT_EQ(w.sim.lines_with("frameproc_rx: No room, dropping waiting frag").size(), dropped);
    EXPECT_LE(gu32FragDBBytes, FRAG_DB_MAX_BYTES);
    EXPECT_LE(kept, FRAG_DB_BUCKETS * static_cast<int>(FRAG_DB_MAX_PER_SRC));
    EXPECT_EQ(kernel_get_counts().skbs, kept);
    EXPECT_LE(peakSkbs, kept + 2) << "nothing but the store holds buffers";
    RecordProperty("kept", kept);
}

const FloodCase kFloods[] = {
    {"NewSourceEachHalf", 0, 1400, 20000, 30},        {"From256Sources", 256, 1400, 20000, 30},
    {"From150Sources", 150, 1400, 20000, 90},         {"FromOneSource", 1, 1400, 5000, 30},
    {"LargeHalvesFrom40Sources", 40, 60000, 2000, 5},
};
INSTANTIATE_TEST_SUITE_P(FragDb, FragDbFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });

} // namespace
