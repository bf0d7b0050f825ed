// The packet queue: bounded FIFO of pointers, refusing or overwriting when
// full, releasing through its callback. Each test runs on the simulation
// host so that every block the queue allocates is accounted for.
#include "ptrqueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "simhost.h"

namespace {

// What the release callback was handed, in order.
std::vector<void*> gReleased;
void record_release(void* p) { gReleased.push_back(p); }

// Distinct non-null entries.
int gItems[64];
void* item(int i) { return &gItems[i]; }

class PtrQueue : public ::testing::Test {
protected:
    void SetUp() override { gReleased.clear(); }
    SimHost sim{SimOptions{.load = false, .eth1 = false}};
};

// Guards against losing or reordering entries at the limit, and against a
// refusing queue that still changes on a refused add.
TEST_F(PtrQueue, RefusingQueueKeepsFirstThirtyInOrder)
{
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 30, 0, record_release), 0);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(ptrQueue_add_entry(q, item(i)), 0) << i;
    EXPECT_EQ(ptrQueue_add_entry(q, item(30)), -1);
    EXPECT_EQ(ptrQueue_get_count(q), 30);
    EXPECT_TRUE(gReleased.empty()) << "a refusing queue drops nothing";
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(ptrQueue_remove_entry(q), item(i)) << i;
    EXPECT_EQ(ptrQueue_get_count(q), 0);
    ptrQueue_destroy(q);
}

// Guards against an overwrite that leaks the oldest entry or drops the
// wrong one.
TEST_F(PtrQueue, OverwritingQueueReleasesOldest)
{
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 30, 1, record_release), 0);
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(ptrQueue_add_entry(q, item(i)), 0) << i;
    ASSERT_EQ(gReleased.size(), 1u);
    EXPECT_EQ(gReleased[0], item(0));
    EXPECT_EQ(ptrQueue_get_count(q), 30);
    for (int i = 1; i < 31; ++i)
        EXPECT_EQ(ptrQueue_remove_entry(q), item(i)) << i;
    ptrQueue_destroy(q);
    EXPECT_EQ(gReleased.size(), 1u);
}

// Guards against an underflowing count or a stale slot read from an empty
// queue.
TEST_F(PtrQueue, RemoveFromEmptyGivesNone)
{
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 30, 0, nullptr), 0);
    EXPECT_EQ(ptrQueue_remove_entry(q), nullptr);
    EXPECT_EQ(ptrQueue_get_count(q), 0);
    ASSERT_EQ(ptrQueue_add_entry(q, item(1)), 0);
    EXPECT_EQ(ptrQueue_remove_entry(q), item(1));
    EXPECT_EQ(ptrQueue_remove_entry(q), nullptr);
    EXPECT_EQ(ptrQueue_get_count(q), 0);
    ptrQueue_destroy(q);
}

// Guards against wrap faults: after 45 adds and 40 removes in alternation
// both positions have passed the end of the ring.
TEST_F(PtrQueue, PositionsWrapAndOrderHolds)
{
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 30, 0, nullptr), 0);
    int next_out = 0;
    for (int i = 0; i < 45; ++i) {
        ASSERT_EQ(ptrQueue_add_entry(q, item(i)), 0);
        if (i < 40) {
            ASSERT_EQ(ptrQueue_remove_entry(q), item(next_out++));
        }
    }
    EXPECT_EQ(ptrQueue_get_count(q), 5);
    EXPECT_EQ(q->ppvRead - q->ppvSlots, 40 % 30);
    EXPECT_EQ(q->ppvWrite - q->ppvSlots, 45 % 30);
    // Fill to the limit across the wrap and drain in order.
    for (int i = 45; i < 45 + 25; ++i)
        ASSERT_EQ(ptrQueue_add_entry(q, item(i % 64)), 0);
    EXPECT_EQ(ptrQueue_add_entry(q, item(0)), -1);
    for (int i = 40; i < 70; ++i)
        EXPECT_EQ(ptrQueue_remove_entry(q), item(i % 64)) << i;
    EXPECT_EQ(ptrQueue_remove_entry(q), nullptr);
    ptrQueue_destroy(q);
}

// Guards against entries leaking at destroy, or being released in the
// wrong order or without a callback to take them.
TEST_F(PtrQueue, DestroyReleasesRemainingOldestFirst)
{
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 30, 0, record_release), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ptrQueue_add_entry(q, item(10 + i)), 0);
    ptrQueue_destroy(q);
    EXPECT_EQ(gReleased, (std::vector<void*>{item(10), item(11), item(12)}));

    gReleased.clear();
    ASSERT_EQ(ptrQueue_create(&q, 30, 0, nullptr), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ptrQueue_add_entry(q, item(i)), 0);
    ptrQueue_destroy(q);
    EXPECT_TRUE(gReleased.empty());
    ptrQueue_destroy(nullptr);
}

// Guards against a ring without slots (capacity below one), whose positions
// could never move: creation refuses it and stores none.
TEST_F(PtrQueue, CapacityBelowOneIsRefused)
{
    for (s32 cap : {0, -1, -30}) {
        ptrQueue* q = reinterpret_cast<ptrQueue*>(item(0));
        EXPECT_EQ(ptrQueue_create(&q, cap, 0, nullptr), -1) << cap;
        EXPECT_EQ(q, nullptr) << cap;
    }
    // The smallest ring works.
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 1, 0, nullptr), 0);
    EXPECT_EQ(ptrQueue_add_entry(q, item(1)), 0);
    EXPECT_EQ(ptrQueue_add_entry(q, item(2)), -1);
    EXPECT_EQ(ptrQueue_remove_entry(q), item(1));
    EXPECT_EQ(ptrQueue_add_entry(q, item(2)), 0);
    EXPECT_EQ(ptrQueue_remove_entry(q), item(2));
    ptrQueue_destroy(q);
}

// Guards against a half-made queue leaking or being stored when either of
// its two allocations fails.
TEST_F(PtrQueue, AllocationFailureStoresNoneAndLeaksNothing)
{
    for (unsigned long n : {1ul, 2ul}) {
        kernel_reset_alloc_count();
        kernel_fail_alloc_nth(n);
        ptrQueue* q = reinterpret_cast<ptrQueue*>(item(0));
        EXPECT_EQ(ptrQueue_create(&q, 30, 0, nullptr), -1) << n;
        EXPECT_EQ(q, nullptr) << n;
        kernel_fail_alloc_nth(0);
        EXPECT_EQ(kernel_get_counts().kmalloc_blocks, 0) << n;
    }
}

// Guards against a null entry, which an empty slot could not be told from.
TEST_F(PtrQueue, NullEntryIsRefused)
{
    ptrQueue* q = nullptr;
    ASSERT_EQ(ptrQueue_create(&q, 2, 0, nullptr), 0);
    EXPECT_EQ(ptrQueue_add_entry(q, nullptr), -1);
    EXPECT_EQ(ptrQueue_get_count(q), 0);
    ptrQueue_destroy(q);
}

} // namespace
