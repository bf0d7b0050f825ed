// Accounting, fault injection and the log: what makes leaks and failure
// paths of the module visible to its tests.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frames.h"
#include "kernel/host.h"
#include "simkernel.h"

namespace {

class AccountTest : public ::testing::Test {
protected:
    SimKernel sim;
};

// Every allocation a driver asks for is numbered and can be failed; the
// table names each kind so a miss shows which one.
TEST_F(AccountTest, EveryDriverAllocationCanBeFailed)
{
    sk_buff* base = alloc_skb(64, GFP_ATOMIC);
    skb_put(base, 40);
    fasync_struct* fa = nullptr;
    file f{};
    struct Case {
        const char* what;
        std::function<bool()> fails; // true when the allocation failed
    };
    const std::vector<Case> cases = {
        {"kmalloc",
         [] {
             void* p = kmalloc(8, GFP_ATOMIC);
             kfree(p);
             return p == nullptr;
         }},
        {"kzalloc",
         [] {
             void* p = kzalloc(8, GFP_ATOMIC);
             kfree(p);
             return p == nullptr;
         }},
        {"alloc_skb",
         [] {
             sk_buff* s = alloc_skb(8, GFP_ATOMIC);
             kfree_skb(s);
             return s == nullptr;
         }},
        {"dev_alloc_skb",
         [] {
             sk_buff* s = dev_alloc_skb(8);
             kfree_skb(s);
             return s == nullptr;
         }},
        {"skb_clone",
         [&] {
             sk_buff* s = skb_clone(base, GFP_ATOMIC);
             kfree_skb(s);
             return s == nullptr;
         }},
        {"skb_copy",
         [&] {
             sk_buff* s = skb_copy(base, GFP_ATOMIC);
             kfree_skb(s);
             return s == nullptr;
         }},
        {"skb_copy_expand",
         [&] {
             sk_buff* s = skb_copy_expand(base, 42, 8, GFP_ATOMIC);
             kfree_skb(s);
             return s == nullptr;
         }},
        {"fasync_helper",
         [&] {
             int rc = fasync_helper(1, &f, 1, &fa);
             fasync_helper(-1, &f, 0, &fa);
             return rc < 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_reset_alloc_count();
        kernel_fail_alloc_nth(1);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(kernel_alloc_count(), 1u);
        kernel_fail_alloc_nth(0);
        EXPECT_FALSE(c.fails());
    }
    kfree_skb(base);
}

// skb_unshare: failing the copy releases the clone and gives NULL.
TEST_F(AccountTest, FailedUnshareReleasesTheBuffer)
{
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(skb_unshare(c, GFP_ATOMIC), nullptr);
    EXPECT_EQ(kernel_get_counts().skbs, 1);
    kfree_skb(skb);
}

TEST_F(AccountTest, NthFailsOnceFromFailsFromThereOn)
{
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(2);
    std::vector<bool> ok;
    for (int i = 0; i < 4; ++i) {
        void* p = kmalloc(4, GFP_ATOMIC);
        ok.push_back(p != nullptr);
        kfree(p);
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(kernel_failed_allocs(), 1u);
    kernel_fail_alloc_nth(0);
    kernel_reset_alloc_count();
    kernel_fail_alloc_from(3);
    ok.clear();
    for (int i = 0; i < 5; ++i) {
        void* p = kmalloc(4, GFP_ATOMIC);
        ok.push_back(p != nullptr);
        kfree(p);
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(kernel_alloc_count(), 5u);
}

int drop_tap(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    kfree_skb(skb);
    return 0;
}

// The host's own buffers (received frames, tap copies, the stack's
// transmit) are neither numbered nor failed: a module test counting its
// allocations must see only its own.
TEST_F(AccountTest, HostAllocationsAreNotCountedOrFailed)
{
    packet_type pt{htons(ETH_P_ALL), sim.eth1(), drop_tap, nullptr, nullptr};
    dev_add_pack(&pt);
    kernel_reset_alloc_count();
    kernel_fail_alloc_from(1);
    const Bytes frame = eth_frame(mac("02:00:00:00:00:e1"), mac("02:00:00:00:00:01"), 0x0800, pattern(40));
    EXPECT_EQ(sim.inject_rx(frame), 1);
    EXPECT_EQ(kernel_netif_outgoing(sim.eth1(), frame.data(), frame.size()), 1);
    EXPECT_EQ(kernel_alloc_count(), 0u);
    kernel_fail_alloc_from(0);
    sk_buff* skb = alloc_skb(100, GFP_ATOMIC);
    memcpy(skb_put(skb, static_cast<unsigned int>(frame.size())), frame.data(), frame.size());
    skb->dev = sim.eth1();
    kernel_reset_alloc_count();
    kernel_fail_alloc_from(1);
    dev_queue_xmit(skb); // the tap copy is the host's
    EXPECT_EQ(kernel_alloc_count(), 0u);
    EXPECT_EQ(sim.take_tx().size(), 1u);
    dev_remove_pack(&pt);
}

// Leaks are described in words, in allocation order.
TEST_F(AccountTest, LeakReportSaysWhatLeaked)
{
    sk_buff* a = alloc_skb(262, GFP_ATOMIC);
    sk_buff* b = alloc_skb(60, GFP_ATOMIC);
    void* p = kmalloc(4, GFP_ATOMIC);
    net_device* dev = dev_get_by_name("eth1");
    EXPECT_EQ(kernel_leak_report(),
              "2 socket buffers (sizes 262, 60), 1 kmalloc block (4 bytes), 1 device reference on eth1");
    kernel_counts c = kernel_get_counts();
    EXPECT_EQ(c.skbs, 2);
    EXPECT_EQ(c.skb_data, 2);
    EXPECT_EQ(c.kmalloc_blocks, 1);
    EXPECT_EQ(c.kmalloc_bytes, 4);
    EXPECT_EQ(c.dev_refs, 1);
    EXPECT_EQ(c.netdevs, 1); // eth1, the host's
    kfree_skb(a);
    kfree_skb(b);
    kfree(p);
    dev_put(dev);
    EXPECT_EQ(kernel_leak_report(), "");
}

// The harness must fail a test whose module leaves something behind, and
// say what. Each case leaks one kind of resource inside its own SimKernel.
timer_list gLeakTimer;
packet_type gLeakTap;
const file_operations kNoOps = {};

struct LeakCase {
    const char* expect;
    void (*leak)();
};
const LeakCase kLeaks[] = {
    {"leaked after unload: 1 socket buffer (sizes 60)",
     [] {
         SimKernel s(SimOptions{.eth1 = false});
         alloc_skb(60, GFP_ATOMIC);
     }},
    {"1 kmalloc block (12 bytes)",
     [] {
         SimKernel s(SimOptions{.eth1 = false});
         kmalloc(12, GFP_ATOMIC);
     }},
    {"1 device reference on eth1",
     [] {
         SimKernel s;
         dev_get_by_name("eth1");
     }},
    {"1 character device (55 quvmgmt)",
     [] {
         SimKernel s(SimOptions{.eth1 = false});
         register_chrdev(55, "quvmgmt", &kNoOps);
     }},
    {"1 armed timer",
     [] {
         SimKernel s(SimOptions{.eth1 = false});
         init_timer(&gLeakTimer);
         mod_timer(&gLeakTimer, jiffies + 10);
     }},
    {"1 packet tap",
     [] {
         SimKernel s;
         gLeakTap = packet_type{htons(ETH_P_ALL), s.eth1(), drop_tap, nullptr, nullptr};
         dev_add_pack(&gLeakTap);
     }},
};
size_t gLeakIndex;

TEST(SimHostLeakCheck, FailsTheTestAndSaysWhatLeaked)
{
    for (gLeakIndex = 0; gLeakIndex < std::size(kLeaks); ++gLeakIndex) {
        SCOPED_TRACE(kLeaks[gLeakIndex].expect);
        EXPECT_NONFATAL_FAILURE(kLeaks[gLeakIndex].leak(), kLeaks[gLeakIndex].expect);
    }
    // Each leak was reclaimed: the next host starts clean.
    SimKernel s;
    EXPECT_EQ(s.leaks(), "");
}

struct Line {
    int level;
    std::string text;
};
std::vector<Line> gLines;
void capture(int level, const char* text, size_t len, void*) { gLines.push_back({level, std::string(text, len)}); }

// The sink gets the text exactly as formatted, prefix included, with the
// prefix's level (4 without one).
TEST_F(AccountTest, PrintkPassesTheLevelAndTheExactText)
{
    gLines.clear();
    kernel_set_log_sink(capture, nullptr);
    printk("<6>%s() added '%s' to frameproc\n", "frameproc_set_if", "eth1");
    printk("plain %d\n", 42);
    printk(KERN_ERR "err\n");
    printk("<9>not a level\n");
    printk("%s", std::string(2000, 'x').c_str());
    ASSERT_EQ(gLines.size(), 5u);
    EXPECT_EQ(gLines[0].level, 6);
    EXPECT_EQ(gLines[0].text, "<6>frameproc_set_if() added 'eth1' to frameproc\n");
    EXPECT_EQ(gLines[1].level, 4);
    EXPECT_EQ(gLines[1].text, "plain 42\n");
    EXPECT_EQ(gLines[2].level, 3);
    EXPECT_EQ(gLines[2].text, "<3>err\n");
    EXPECT_EQ(gLines[3].level, 4);
    EXPECT_EQ(gLines[4].text.size(), 1023u);
}

// A bare %p prints as the kernel prints it: zero-padded hex, no "0x" (the
// lines that want one write it themselves); %% and other conversions stay.
TEST_F(AccountTest, PrintkPrintsPointersAsTheKernelDoes)
{
    gLines.clear();
    kernel_set_log_sink(capture, nullptr);
    printk("ptr = 0x%p, %d%% %s\n", reinterpret_cast<void*>(0xc0ffee), 5, "%p");
    printk("%p %p\n", nullptr, reinterpret_cast<void*>(0x1234567890abcdefUL));
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[0].text, "ptr = 0x0000000000c0ffee, 5% %p\n");
    EXPECT_EQ(gLines[1].text, "0000000000000000 1234567890abcdef\n");
}

// The harness's own capture keeps each printk as one entry.
TEST_F(AccountTest, SimHostCapturesTheLog)
{
    printk("<6>one\n");
    printk("two\n");
    EXPECT_EQ(sim.log(), (std::vector<std::string>{"<6>one\n", "two\n"}));
    EXPECT_TRUE(sim.logged("two\n"));
    EXPECT_FALSE(sim.logged("two"));
    EXPECT_EQ(sim.log_text(), "<6>one\ntwo\n");
    sim.clear_log();
    EXPECT_TRUE(sim.log().empty());
}

} // namespace
