// Socket buffers: room and ownership, clones and shared buffers, copies
// with room, and pulling a non-linear buffer.
#include <gtest/gtest.h>

#include "frames.h"
#include "kernel/host.h"
#include "sim.h"

namespace {

// The kernel must start and end every test clean; SimHost checks it.
class SkbTest : public ::testing::Test {
protected:
    SimHost sim{SimOptions{false, false}};
};

TEST_F(SkbTest, PutPushPullTrimMoveTheRightPointers)
{
    sk_buff* skb = alloc_skb(100, GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 20);
    EXPECT_EQ(skb_headroom(skb), 20u);
    u8* p = skb_put(skb, 30);
    EXPECT_EQ(p, skb->data);
    EXPECT_EQ(skb->len, 30u);
    EXPECT_EQ(skb_tailroom(skb), 50);
    EXPECT_EQ(skb_push(skb, 20), skb->head);
    EXPECT_EQ(skb->len, 50u);
    EXPECT_EQ(skb_pull(skb, 14), skb->head + 14);
    EXPECT_EQ(skb->len, 36u);
    // Pulling beyond the length fails and changes nothing.
    EXPECT_EQ(skb_pull(skb, 37), nullptr);
    EXPECT_EQ(skb->len, 36u);
    EXPECT_EQ(skb->data, skb->head + 14);
    // Trimming to a larger length changes nothing.
    skb_trim(skb, 40);
    EXPECT_EQ(skb->len, 36u);
    skb_trim(skb, 10);
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(skb->tail, skb->data + 10);
    kfree_skb(skb);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
    EXPECT_EQ(kernel_get_counts().skb_data, 0);
}

} // namespace

namespace {
TEST(SimSmoke, LoadsAndUnloadsCleanWithEth1)
{
    SimHost sim;
    EXPECT_TRUE(sim.loaded());
    ASSERT_NE(sim.eth1(), nullptr);
    EXPECT_EQ(sim.inject_rx(eth_frame(mac("02:00:00:00:00:e1"), mac("02:00:00:00:00:01"), 0x0800, pattern(50))), 0);
    EXPECT_TRUE(sim.take_tx().empty());
}
} // namespace
