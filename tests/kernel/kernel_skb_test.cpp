// Socket buffers: room and ownership, clones and shared buffers, copies
// with room, and pulling a non-linear buffer. The module relies on each of
// these; a fault here would corrupt or lose frames everywhere.
#include <gtest/gtest.h>

#include "frames.h"
#include "kernel/host.h"
#include "simkernel.h"

namespace {

// A buffer holding 'body' with the given head and tail room.
sk_buff* make_skb(const Bytes& body, unsigned int headroom = 16, unsigned int tailroom = 16)
{
    return skb_from(body, headroom, tailroom);
}

// The kernel must start and end every test clean; SimKernel checks it.
class SkbTest : public ::testing::Test {
protected:
    SimKernel sim{SimOptions{.eth1 = false}};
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

// Writing past the buffer must stop the program, never corrupt memory.
TEST_F(SkbTest, PutOrPushBeyondTheRoomDies)
{
    EXPECT_DEATH(
        {
            sk_buff* skb = make_skb(pattern(10), 4, 6);
            skb_put(skb, 7);
        },
        "BUG: skb_over_panic");
    EXPECT_DEATH(
        {
            sk_buff* skb = make_skb(pattern(10), 4, 6);
            skb_push(skb, 5);
        },
        "BUG: skb_under_panic");
    // Exactly the room is fine.
    sk_buff* skb = make_skb(pattern(10), 4, 6);
    skb_put(skb, 6);
    skb_push(skb, 4);
    EXPECT_EQ(skb->len, 20u);
    kfree_skb(skb);
}

TEST_F(SkbTest, FreeingTwiceDies)
{
    EXPECT_DEATH(
        {
            sk_buff* skb = make_skb(pattern(10));
            kfree_skb(skb);
            kfree_skb(skb);
        },
        "BUG: kfree_skb");
    EXPECT_DEATH(
        {
            void* p = kmalloc(8, GFP_ATOMIC);
            kfree(p);
            kfree(p);
        },
        "BUG: kfree");
}

// A clone shares the data: both see a write; the data area lives until
// the last header goes.
TEST_F(SkbTest, CloneSharesTheDataArea)
{
    sk_buff* skb = make_skb(pattern(40));
    EXPECT_FALSE(skb_cloned(skb));
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(skb_cloned(skb));
    EXPECT_TRUE(skb_cloned(c));
    EXPECT_FALSE(skb_shared(c));
    EXPECT_EQ(c->data, skb->data);
    skb->data[0] = 0xAB;
    EXPECT_EQ(c->data[0], 0xAB);
    EXPECT_EQ(kernel_get_counts().skbs, 2);
    EXPECT_EQ(kernel_get_counts().skb_data, 1);
    kfree_skb(skb);
    EXPECT_FALSE(skb_cloned(c));
    EXPECT_EQ(c->data[0], 0xAB);
    kfree_skb(c);
    EXPECT_EQ(kernel_get_counts().skb_data, 0);
}

// A shared buffer (users > 1) must be cloned before it is changed;
// skb_share_check gives a private header and drops the shared reference.
TEST_F(SkbTest, ShareCheckGivesAPrivateHeader)
{
    sk_buff* skb = make_skb(pattern(40));
    skb_get(skb);
    EXPECT_TRUE(skb_shared(skb));
    sk_buff* mine = skb_share_check(skb, GFP_ATOMIC);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, skb);
    EXPECT_FALSE(skb_shared(skb));
    EXPECT_FALSE(skb_shared(mine));
    skb_pull(mine, 14);
    EXPECT_EQ(skb->len, 40u);
    kfree_skb(mine);
    // Not shared: the same buffer comes back.
    EXPECT_EQ(skb_share_check(skb, GFP_ATOMIC), skb);
    kfree_skb(skb);
}

// skb_unshare gives a clone its own data, so that changing it leaves the
// other holder's bytes alone.
TEST_F(SkbTest, UnshareCopiesAClonesData)
{
    sk_buff* skb = make_skb(pattern(40));
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    sk_buff* u = skb_unshare(c, GFP_ATOMIC);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(skb_cloned(u));
    EXPECT_FALSE(skb_cloned(skb));
    u->data[0] = 0xEE;
    EXPECT_EQ(skb->data[0], 0);
    kfree_skb(u);
    kfree_skb(skb);
}

struct CopyCase {
    const char* fault;
    int headroom;
    int tailroom;
};

// The transmit path asks for 42 bytes of head room and 8 of tail room;
// the copy must have at least that, and keep the frame and its fields.
TEST_F(SkbTest, CopyExpandGivesAPrivateCopyWithTheRoomAskedFor)
{
    const CopyCase cases[] = {
        {"more head and tail room than the original", 42, 8},
        {"less room than the original", 0, 0},
        {"a negative room is no room", -5, -5},
        {"large room", 300, 300},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.fault);
        const Bytes body = pattern(60, 7);
        sk_buff* skb = make_skb(body, 16, 4);
        skb->protocol = htons(ETH_P_IP);
        skb->priority = 5;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->pkt_type = PACKET_OTHERHOST;
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        sk_buff* n = skb_copy_expand(skb, c.headroom, c.tailroom, GFP_ATOMIC);
        ASSERT_NE(n, nullptr);
        EXPECT_GE(skb_headroom(n), static_cast<unsigned int>(std::max(c.headroom, 0)));
        EXPECT_GE(skb_tailroom(n), std::max(c.tailroom, 0));
        EXPECT_EQ(skb_contents(n), body);
        EXPECT_FALSE(skb_cloned(n));
        EXPECT_NE(n->data, skb->data);
        EXPECT_EQ(n->protocol, skb->protocol);
        EXPECT_EQ(n->priority, 5u);
        EXPECT_EQ(n->ip_summed, CHECKSUM_UNNECESSARY);
        EXPECT_EQ(n->pkt_type, PACKET_OTHERHOST);
        EXPECT_EQ(n->mac_header, n->data);
        EXPECT_EQ(n->network_header, n->data + 14);
        kfree_skb(skb);
        kfree_skb(n);
    }
}

// The bytes in front of data (an Ethernet header already pulled) come
// with the copy, so the copy's mac header still points at them.
TEST_F(SkbTest, CopyKeepsTheLinkHeaderInFrontOfData)
{
    const Bytes frame = eth_frame(mac("02:00:00:00:00:02"), mac("02:00:00:00:00:01"), 0x0800, pattern(30));
    sk_buff* skb = make_skb(frame, 8, 0);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    sk_buff* n = skb_copy(skb, GFP_ATOMIC);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(skb_headroom(n), skb_headroom(skb));
    EXPECT_EQ(n->mac_header, n->data - 14);
    EXPECT_EQ(Bytes(n->mac_header, n->mac_header + 14), slice(frame, 0, 14));
    kfree_skb(skb);
    kfree_skb(n);
}

// Frames may arrive non-linear; the receive path linearises before
// reading. The bytes must come over in order, by tail room or by a new
// data area; a failed pull must leave the buffer as it was.
TEST_F(SkbTest, PullTailLinearisesInPlaceOrByReallocation)
{
    struct Case {
        const char* fault;
        unsigned int tailroom;
        unsigned int frag;
        int pull;
        bool clone;
    };
    const Case cases[] = {
        {"enough tail room: pulled in place", 64, 40, 40, false},
        {"part of the fragment", 64, 40, 10, false},
        {"no tail room: new data area", 0, 40, 40, false},
        {"cloned data: a private area, the other holder unchanged", 64, 40, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Bytes body = pattern(100, 3);
        sk_buff* skb = make_skb(body, 16, c.tailroom);
        skb_reset_mac_header(skb);
        kernel_skb_make_nonlinear(skb, c.frag);
        EXPECT_TRUE(skb_is_nonlinear(skb));
        EXPECT_EQ(skb_headlen(skb), 100 - c.frag);
        EXPECT_EQ(skb_contents(skb), body);
        sk_buff* other = c.clone ? skb_clone(skb, GFP_ATOMIC) : nullptr;
        u8* tail = __pskb_pull_tail(skb, c.pull);
        ASSERT_NE(tail, nullptr);
        EXPECT_EQ(tail, skb->tail);
        EXPECT_EQ(skb_headlen(skb), 100 - c.frag + static_cast<unsigned int>(c.pull));
        EXPECT_EQ(skb->len, 100u);
        EXPECT_EQ(skb_contents(skb), body);
        EXPECT_EQ(skb->mac_header, skb->data);
        if (other) {
            EXPECT_FALSE(skb_cloned(other));
            EXPECT_EQ(skb_contents(other), body);
            EXPECT_EQ(skb_headlen(other), 100 - c.frag);
            kfree_skb(other);
        }
        kfree_skb(skb);
    }
}

TEST_F(SkbTest, FailedPullLeavesTheBufferIntact)
{
    const Bytes body = pattern(100, 9);
    sk_buff* skb = make_skb(body, 16, 0);
    kernel_skb_make_nonlinear(skb, 50);
    const sk_buff before = *skb;
    // More than the fragment holds.
    EXPECT_EQ(__pskb_pull_tail(skb, 51), nullptr);
    // The reallocation fails.
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(__pskb_pull_tail(skb, 50), nullptr);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(skb->data, before.data);
    EXPECT_EQ(skb->tail, before.tail);
    EXPECT_EQ(skb->len, 100u);
    EXPECT_EQ(skb->data_len, 50u);
    EXPECT_EQ(skb_contents(skb), body);
    ASSERT_NE(__pskb_pull_tail(skb, 50), nullptr);
    EXPECT_FALSE(skb_is_nonlinear(skb));
    EXPECT_EQ(skb_contents(skb), body);
    kfree_skb(skb);
}

// Trimming a non-linear buffer cuts its end: the bytes kept, and a later
// pull, are the first ones.
TEST_F(SkbTest, TrimOfANonLinearBufferKeepsTheFirstBytes)
{
    const Bytes body = pattern(100, 1);
    for (unsigned int keep : {90u, 60u, 40u}) {
        SCOPED_TRACE(keep);
        sk_buff* skb = make_skb(body, 16, 64);
        kernel_skb_make_nonlinear(skb, 50);
        skb_trim(skb, keep);
        EXPECT_EQ(skb->len, keep);
        EXPECT_EQ(skb_contents(skb), slice(body, 0, keep));
        ASSERT_NE(__pskb_pull_tail(skb, static_cast<int>(skb->data_len)), nullptr);
        EXPECT_FALSE(skb_is_nonlinear(skb));
        EXPECT_EQ(skb_contents(skb), slice(body, 0, keep));
        kfree_skb(skb);
    }
}

// Reads through skb_copy_bits stay inside the buffer; an empty copy (of an
// empty frame into an empty vector's null data) touches nothing.
TEST_F(SkbTest, CopyBitsRefusesRangesOutsideTheBuffer)
{
    sk_buff* skb = make_skb(pattern(30));
    kernel_skb_make_nonlinear(skb, 10);
    u8 out[31];
    EXPECT_EQ(skb_copy_bits(skb, 0, out, 31), -EFAULT);
    EXPECT_EQ(skb_copy_bits(skb, 25, out, 6), -EFAULT);
    EXPECT_EQ(skb_copy_bits(skb, -1, out, 2), -EFAULT);
    ASSERT_EQ(skb_copy_bits(skb, 18, out, 4), 0);
    EXPECT_EQ(Bytes(out, out + 4), pattern(4, 18));
    EXPECT_EQ(skb_copy_bits(skb, 0, nullptr, 0), 0);
    kfree_skb(skb);
}

// Pulling into the fragment is not a linear pull: refused, unchanged.
TEST_F(SkbTest, PullDoesNotReachIntoTheFragment)
{
    sk_buff* skb = make_skb(pattern(30));
    kernel_skb_make_nonlinear(skb, 10);
    EXPECT_EQ(skb_pull(skb, 21), nullptr);
    EXPECT_EQ(skb->len, 30u);
    EXPECT_NE(skb_pull(skb, 20), nullptr);
    kfree_skb(skb);
}

} // namespace
