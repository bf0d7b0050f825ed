// The endpoint table: the bucket function, the 2048-entry limit and the
// sweep that makes room, stale entries, refresh, the listing's layout and
// the seconds left, also across the wrap of jiffies.
#include <vector>

#include "core_helpers.h"
#include "fragdb.h"
#include "kernel/host.h"
#include "quv_dbg.h"

using namespace core_test;

namespace {

// Counts the blocks the table hands back, and frees them.
int gFreed;
void counting_free(void* p)
{
    ++gFreed;
    kfree(p);
}

// The loaded module with the counting free callback installed on an empty
// table; the module's own callback comes back at the end.
struct Table {
    SimHost sim;
    Table()
    {
        gFreed = 0;
        hash_table_init(counting_free, HASH_DEFAULT_TIMEOUT);
    }
    ~Table()
    {
        table_cleanup();
        hash_table_init(free_entry_data, HASH_DEFAULT_TIMEOUT);
    }
};

u32* block(u32 v)
{
    auto* p = static_cast<u32*>(kmalloc(sizeof(u32), GFP_ATOMIC));
    *p = v;
    return p;
}

Mac nth_mac(u32 i)
{
    return Mac{0x02, 0x10, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i), 0x01};
}

// Distinct addresses that all fall into one bucket.
std::vector<Mac> macs_in_bucket(u32 bucket, std::size_t n)
{
    std::vector<Mac> out;
    for (u32 i = 0; out.size() < n; ++i) {
        const Mac m = nth_mac(i);
        if (create_hash(m.data()) == bucket)
            out.push_back(m);
    }
    return out;
}

bool all_zero(const entryInfo& e)
{
    const u8* p = reinterpret_cast<const u8*>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
        if (p[i])
            return false;
    return true;
}

} // namespace

// Guards: a bucket function other than the shift-and-xor of the six bytes.
TEST(HashTable, CreateHashExamples)
{
    const struct {
        const char* mac;
        u32 bucket;
    } cases[] = {
        {"00:00:00:00:00:00", 0},
        {"00:00:00:00:00:01", 1},
        {"01:00:00:00:00:00", 4},
        {"ff:ff:ff:ff:ff:ff", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(create_hash(mac(c.mac).data()), c.bucket) << c.mac;
}

// Guards: more than 2048 entries, a refused block freed by the table, and
// a full table that does not sweep before it refuses.
TEST(HashTable, FullTableRefusesUntilASweepFreesRoom)
{
    Table t;
    ASSERT_EQ(add_entry(block(1), nth_mac(0).data()), 0);
    t.sim.advance(100);
    for (u32 i = 1; i < HASH_MAX_ENTRIES; ++i)
        ASSERT_EQ(add_entry(block(1), nth_mac(i).data()), 0) << i;
    ASSERT_EQ(numHashEntries, HASH_MAX_ENTRIES);

    const Mac extra = nth_mac(5000);
    u32* refused = block(2);
    t.sim.clear_log();
    EXPECT_EQ(add_entry(refused, extra.data()), -1);
    EXPECT_TRUE(t.sim.logged("link_entry: no room to add entry  " + mac_str(extra) + "\n"));
    EXPECT_TRUE(t.sim.logged("kadd_entry: ERROR: failed to link the entry\n"));
    EXPECT_EQ(numHashEntries, HASH_MAX_ENTRIES);
    EXPECT_EQ(gFreed, 0) << "the refused block stays the caller's";
    kfree(refused);

    // Only the first entry is now older than the time-out.
    t.sim.advance(HASH_DEFAULT_TIMEOUT - 100 + 1);
    EXPECT_EQ(add_entry(block(3), extra.data()), 0);
    EXPECT_EQ(numHashEntries, HASH_MAX_ENTRIES);
    EXPECT_EQ(gFreed, 1);
    EXPECT_FALSE(learned(nth_mac(0)));
    ASSERT_TRUE(learned(extra));
    EXPECT_EQ(learned(extra)->u32Ipv4, 3u);
}

// Mended fault: the sweep that a full table makes at most once a tick was
// marked with the 32-bit tick alone, so exactly 2^32 ticks later the table
// took the new tick for the old one and refused without sweeping, though
// entries refreshed since had gone stale.
TEST(HashTable, FullTableSweepsAgainAfterAWholeWrapOfTheTicks)
{
    Table t;
    for (u32 i = 0; i < HASH_MAX_ENTRIES; ++i)
        ASSERT_EQ(add_entry(block(1), nth_mac(i).data()), 0) << i;
    u32* refused = block(2);
    EXPECT_EQ(add_entry(refused, nth_mac(5000).data()), -1); // sweeps, finds nothing stale
    kfree(refused);
    // Every entry refreshed 10 ticks later, then time runs on to exactly
    // 2^32 ticks after the sweep (no timer in the way, so that the ticks
    // pass in a few steps): every entry is then 2^32 - 10 ticks old.
    t.sim.advance(10);
    for (u32 i = 0; i < HASH_MAX_ENTRIES; ++i)
        ASSERT_EQ(update_entry(nullptr, nth_mac(i).data()), 0);
    ASSERT_EQ(del_timer(&fragDB_timer), 1);
    t.sim.advance((1u << 30) - 10);
    for (int i = 0; i < 3; ++i)
        t.sim.advance(1u << 30);
    mod_timer(&fragDB_timer, jiffies + FRAG_DB_LIFETIME);
    EXPECT_EQ(add_entry(block(3), nth_mac(5001).data()), 0) << "the sweep makes room";
    EXPECT_EQ(numHashEntries, 1);
}

// Guards the full table under a flood of new addresses: however many
// arrive within a tick, the table takes exactly the room that the entries
// gone stale by then free (oldest first, one a tick here), refuses the
// rest, and never holds more than 2048 entries or their blocks.
TEST(HashTable, FloodOfNewAddressesGetsExactlyTheRoomThatFreesEachTick)
{
    Table t;
    constexpr u32 kStaggered = 5;
    for (u32 i = 0; i < kStaggered; ++i) {
        ASSERT_EQ(add_entry(block(1), nth_mac(i).data()), 0);
        t.sim.advance(1);
    }
    for (u32 i = kStaggered; i < HASH_MAX_ENTRIES; ++i)
        ASSERT_EQ(add_entry(block(1), nth_mac(i).data()), 0);
    const long blocks = kernel_get_counts().kmalloc_blocks;
    // Entry i goes stale at tick i + time-out + 1 (from the first).
    t.sim.advance(HASH_DEFAULT_TIMEOUT + 1 - kStaggered);
    u32 next = 100000;
    // The rest go stale together, the tick after these.
    for (u32 tick = 0; tick < kStaggered; ++tick) {
        SCOPED_TRACE(tick);
        int taken = 0;
        for (int k = 0; k < 500; ++k) {
            u32* b = block(2);
            if (add_entry(b, nth_mac(next++).data()) == 0)
                ++taken;
            else
                kfree(b);
            // The device's own sweeps change nothing either.
            if (k == 250)
                remove_stale_table_entries();
        }
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(numHashEntries, HASH_MAX_ENTRIES);
        EXPECT_EQ(kernel_get_counts().kmalloc_blocks, blocks);
        EXPECT_FALSE(learned(nth_mac(tick)));
        EXPECT_TRUE(learned(nth_mac(kStaggered)));
        t.sim.advance(1);
    }
    EXPECT_EQ(gFreed, static_cast<int>(kStaggered));
}

// Guards: a sweep that stops after the first stale entry of a bucket, or
// that removes an entry at exactly the time-out.
TEST(HashTable, SweepRemovesEveryStaleEntryAndOnlyThose)
{
    Table t;
    const auto same = macs_in_bucket(9, 3);
    ASSERT_EQ(add_entry(block(1), same[0].data()), 0);
    ASSERT_EQ(add_entry(block(2), same[1].data()), 0);
    t.sim.advance(10);
    ASSERT_EQ(add_entry(block(3), same[2].data()), 0);

    t.sim.advance(HASH_DEFAULT_TIMEOUT - 10);
    // The first two are exactly at the time-out: not stale yet, 0 seconds.
    ASSERT_TRUE(learned(same[0]));
    EXPECT_EQ(learned(same[0])->u32SecondsLeft, 0u);
    remove_stale_table_entries();
    EXPECT_EQ(numHashEntries, 3);

    t.sim.advance(1);
    ASSERT_TRUE(learned(same[1])) << "found until a sweep runs";
    remove_stale_table_entries();
    EXPECT_EQ(numHashEntries, 1);
    EXPECT_EQ(gFreed, 2);
    EXPECT_FALSE(learned(same[0]));
    EXPECT_FALSE(learned(same[1]));
    ASSERT_TRUE(learned(same[2]));
    EXPECT_EQ(learned(same[2])->u32SecondsLeft, 0u);
}

// Guards: update replacing (and freeing) the block it is handed again, not
// freeing the block it replaces, or not restarting the time-out.
TEST(HashTable, UpdateKeepsTheSameBlockAndReleasesAReplacedOne)
{
    Table t;
    const Mac m = mac("02:00:00:00:00:42");
    u32* first = block(11);
    ASSERT_EQ(update_entry(first, m.data()), 0) << "an unknown address is added";
    EXPECT_EQ(numHashEntries, 1);

    t.sim.advance(3000);
    EXPECT_EQ(learned(m)->u32SecondsLeft, 570u);
    EXPECT_EQ(update_entry(first, m.data()), 0);
    EXPECT_EQ(gFreed, 0);
    EXPECT_EQ(learned(m)->u32SecondsLeft, 600u);

    t.sim.advance(3000);
    EXPECT_EQ(update_entry(block(22), m.data()), 0);
    EXPECT_EQ(gFreed, 1);
    EXPECT_EQ(learned(m)->u32Ipv4, 22u);
    EXPECT_EQ(learned(m)->u32SecondsLeft, 600u);
    EXPECT_EQ(numHashEntries, 1);
}

// Guards: entries written in place of closing records, more than n records,
// the wrong order inside a bucket, or the value instead of the block lost.
TEST(HashTable, ListingKeepsRoomForEveryClosingRecord)
{
    Table t;
    const auto b7 = macs_in_bucket(7, 3);
    for (u32 i = 0; i < 3; ++i)
        ASSERT_EQ(add_entry(block(100 + i), b7[i].data()), 0);

    struct Case {
        int n;
        int result;
        int entries; // of bucket 7, newest first, from record 7
    };
    const Case cases[] = {{256, 256, 0}, {258, 258, 2}, {259, 259, 3}, {300, 259, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<entryInfo> recs(static_cast<size_t>(c.n) + 1);
        memset(recs.data(), 0xEE, recs.size() * sizeof(entryInfo));
        ASSERT_EQ(get_table_entries(recs.data(), c.n), c.result);
        for (int i = 0; i < c.result; ++i) {
            const int k = i - 7;
            if (k >= 0 && k < c.entries) {
                const u32 newest = 2 - static_cast<u32>(k);
                EXPECT_EQ(recs[i].data.u32Value, 100 + newest) << i;
                EXPECT_EQ(memcmp(recs[i].mac, b7[newest].data(), 6), 0) << i;
                EXPECT_EQ(recs[i].pad[0] | recs[i].pad[1], 0) << i;
                EXPECT_EQ(recs[i].secondsLeft, 600u) << i;
            } else {
                EXPECT_TRUE(all_zero(recs[i])) << "record " << i;
            }
        }
        EXPECT_FALSE(all_zero(recs[c.result])) << "nothing written past the result";
    }
}

// Guards: the empty table listed as anything but its closing records.
TEST(HashTable, EmptyTableListsClosingRecordsOnly)
{
    Table t;
    std::vector<entryInfo> recs(300);
    EXPECT_EQ(get_table_entries(recs.data(), 300), 256);
    EXPECT_EQ(get_table_entries(recs.data(), 100), 100);
    EXPECT_EQ(get_table_entries(recs.data(), 0), 0);
}

// Guards: seconds left computed with the wrong rounding or scale.
TEST(HashTable, SecondsLeftCountsDownAtOneHundredTicksASecond)
{
    Table t;
    const Mac m = mac("02:00:00:00:00:01");
    ASSERT_EQ(add_entry(block(0), m.data()), 0);
    EXPECT_EQ(learned(m)->u32SecondsLeft, 600u);
    t.sim.advance(150);
    EXPECT_EQ(learned(m)->u32SecondsLeft, 598u);
}

// Guards: ages taken as signed or as plain differences that break when
// jiffies wraps (the simulated counter starts five minutes before the wrap).
TEST(HashTable, AgesHoldAcrossTheWrapOfJiffies)
{
    Table t;
    const u32 start = jiffies;
    ASSERT_GT(start, 0xFFFF0000u) << "the counter starts just before the wrap";
    const Mac m = mac("02:00:00:00:00:07");
    ASSERT_EQ(add_entry(block(0), m.data()), 0);
    t.sim.advance(30100);
    ASSERT_LT(jiffies, start) << "wrapped";
    EXPECT_EQ(learned(m)->u32SecondsLeft, 299u);
    remove_stale_table_entries();
    EXPECT_EQ(numHashEntries, 1);
    t.sim.advance(HASH_DEFAULT_TIMEOUT - 30100 + 1);
    remove_stale_table_entries();
    EXPECT_EQ(numHashEntries, 0);
}

// Guards: cleanup that leaves entries, blocks or a count behind.
TEST(HashTable, CleanupReleasesEverything)
{
    Table t;
    const long before = kernel_get_counts().kmalloc_blocks;
    for (u32 i = 0; i < 50; ++i)
        ASSERT_EQ(add_entry(block(i), nth_mac(i).data()), 0);
    for (const Mac& m : macs_in_bucket(3, 4))
        ASSERT_EQ(add_entry(block(7), m.data()), 0);
    table_cleanup();
    EXPECT_EQ(numHashEntries, 0);
    EXPECT_EQ(gFreed, 54);
    for (hashEntry* head : hash_table)
        EXPECT_EQ(head, nullptr);
    EXPECT_EQ(kernel_get_counts().kmalloc_blocks, before);
}

// Guards: a count gone below zero passing without its line, the lines
// gated by a debug level, and cleanup leaving the count anywhere but 0.
TEST(HashTable, NegativeCountIsLoggedUngated)
{
    Table t;
    for (s32& l : dbgModuleLevels)
        l = 0;
    ASSERT_EQ(add_entry(block(1), kPeer.data()), 0);
    numHashEntries = 0;
    t.sim.advance(HASH_DEFAULT_TIMEOUT + 1);
    t.sim.clear_log();
    remove_stale_table_entries();
    EXPECT_TRUE(t.sim.logged("unlink_entry: ERROR: numHashEntries < 0(4294967295)!\n")) << t.sim.log_text();
    EXPECT_EQ(numHashEntries, -1);

    numHashEntries = 0;
    ASSERT_EQ(add_entry(block(2), kPeer.data()), 0);
    numHashEntries = 0;
    t.sim.clear_log();
    table_cleanup();
    EXPECT_TRUE(t.sim.logged("table_cleanup: ERROR: numHashEntries < 0 (4294967295)!\n")) << t.sim.log_text();
    EXPECT_EQ(numHashEntries, 0);
    EXPECT_EQ(gFreed, 2);
}

// Guards: absent arguments dereferenced or changing the table; and an
// entry allocation failure that keeps the block.
TEST(HashTable, AbsentArgumentsAndNoMemory)
{
    Table t;
    t.sim.clear_log();
    EXPECT_EQ(find_entry(nullptr, kPeer.data()), 0);
    EXPECT_TRUE(t.sim.logged("find_entry: ERROR: entry ptr NULL"));
    EXPECT_EQ(get_table_entries(nullptr, 10), 0);
    EXPECT_TRUE(t.sim.logged("get_table_entries: NULL entryPtr from caller"));
    u32* b = block(5);
    EXPECT_EQ(add_entry(b, nullptr), -1);
    EXPECT_TRUE(t.sim.logged("kadd_entry: ERROR: null address\n"));
    entryInfo info{};
    EXPECT_EQ(find_entry(&info, nullptr), 0);

    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(add_entry(b, kPeer.data()), -1);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(t.sim.logged("kadd_entry: ERROR: Could not get memory\n"));
    EXPECT_EQ(numHashEntries, 0);
    EXPECT_EQ(gFreed, 0);
    kfree(b);

    EXPECT_EQ(hash_table_init(nullptr, 1234), -1);
    EXPECT_EQ(giTimeout, 1234u) << "the time-out is stored without a callback";
}
