// The kernel's table of live blocks (socket buffers, kmalloc blocks) and
// the reuse of freed socket buffers: a lost or phantom entry would hide a
// leak or report a double free that did not happen; a reused buffer that
// kept anything of its last life would corrupt the next frame.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../../src/kernel/live_table.h"
#include "kernel/host.h"
#include "kernel/skbuff.h"

namespace {

const void* key(std::uintptr_t n) { return reinterpret_cast<const void*>(n * 16); }

// Keys that share one home slot, then keys homed on the next slot: the
// layout where an erase inside a run must move later entries up.
TEST(LiveTable, EraseInsideACollisionRunKeepsTheRestFindable)
{
    live_table t;
    const std::size_t home = live_table::hash(key(1)) & t.mask();
    std::vector<const void*> same, next;
    for (std::uintptr_t n = 1; same.size() < 5 || next.size() < 3; ++n) {
        const std::size_t h = live_table::hash(key(n)) & t.mask();
        if (h == home && same.size() < 5)
            same.push_back(key(n));
        else if (h == ((home + 1) & t.mask()) && next.size() < 3)
            next.push_back(key(n));
    }
    for (const void* k : same)
        t.insert(k, 1);
    for (const void* k : next)
        t.insert(k, 2);
    t.erase(same[1]);
    t.erase(next[0]);
    EXPECT_EQ(t.find(same[1]), nullptr);
    EXPECT_EQ(t.find(next[0]), nullptr);
    for (const void* k : {same[0], same[2], same[3], same[4]}) {
        ASSERT_NE(t.find(k), nullptr);
        EXPECT_EQ(t.find(k)->value, 1u);
    }
    for (const void* k : {next[1], next[2]}) {
        ASSERT_NE(t.find(k), nullptr);
        EXPECT_EQ(t.find(k)->value, 2u);
    }
    EXPECT_EQ(t.count, 6u);
}

// Random inserts and erases across several growths, against std::map.
TEST(LiveTable, AgreesWithAMapThroughGrowthAndErases)
{
    live_table t;
    std::map<const void*, std::uint64_t> oracle;
    std::mt19937 rng(3);
    for (int step = 0; step < 20000; ++step) {
        const void* k = key(1 + rng() % 3000);
        if (rng() % 3 != 0) {
            t.insert(k, static_cast<std::uint64_t>(step));
            oracle[k] = static_cast<std::uint64_t>(step);
        } else {
            t.erase(k);
            oracle.erase(k);
        }
    }
    EXPECT_EQ(t.count, oracle.size());
    for (std::uintptr_t n = 1; n <= 3000; ++n) {
        auto it = oracle.find(key(n));
        const live_slot* s = t.find(key(n));
        if (it == oracle.end()) {
            EXPECT_EQ(s, nullptr) << n;
        } else {
            ASSERT_NE(s, nullptr) << n;
            EXPECT_EQ(s->value, it->second) << n;
        }
    }
}

// A socket buffer handed out again after a free starts from nothing: no
// length, no positions, one user, a private data area.
TEST(SkbReuse, AReusedBufferKeepsNothingOfItsLastFrame)
{
    kernel_reset();
    for (unsigned int size : {100u, 2115u, 9000u}) {
        sk_buff* a = alloc_skb(size, GFP_ATOMIC);
        ASSERT_NE(a, nullptr);
        skb_reserve(a, 16);
        memset(skb_put(a, 40), 0xab, 40);
        a->protocol = 0x1234;
        a->priority = 7;
        a->mac_header = a->data;
        sk_buff* clone = skb_clone(a, GFP_ATOMIC);
        kfree_skb(clone);
        kfree_skb(a);

        sk_buff* b = alloc_skb(size, GFP_ATOMIC);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->len, 0u);
        EXPECT_EQ(b->data_len, 0u);
        EXPECT_EQ(b->data, b->head);
        EXPECT_EQ(b->tail, b->head);
        EXPECT_EQ(b->end - b->head, static_cast<long>(size));
        EXPECT_EQ(b->protocol, 0);
        EXPECT_EQ(b->priority, 0u);
        EXPECT_EQ(b->mac_header, nullptr);
        EXPECT_EQ(b->users, 1);
        EXPECT_FALSE(skb_cloned(b));
        kfree_skb(b);
    }
    EXPECT_EQ(kernel_leak_report(), "");
}

} // namespace
