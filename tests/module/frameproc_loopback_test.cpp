// Loopback through the whole tunnel: a frame the stack sends through quv0
// goes out on eth1, is fed back in as received, and comes up quv0
// byte-identical, for every combination of the tunnel settings. Then every
// allocation on those paths is made to fail in turn.
#include "fp_fixture.h"
#include "quv/quv_ioctl.h"
#include "quvchr.h"

using namespace fptest;

namespace {

struct Settings {
    bool compress;
    bool encrypt;
};

// Sets the tunnel up through the control devices, as user space does.
void configure(SimHost& sim, Settings s)
{
    ASSERT_NE(sim.quv0(), nullptr);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF), 0);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON), 0);
    u8 on = s.compress;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_COMPRESS, &on), 0);
    on = s.encrypt;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &on), 0);
    if (s.encrypt) {
        SimFile sec(QUVSEC_MAJOR_NUM);
        quvsec_key rec{};
        memcpy(rec.key, kKey1, 16);
        ASSERT_EQ(sec.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
    }
}

// Everything sent on eth1, fed back in as received (padded as Ethernet
// hardware pads), optionally last first.
void loop_back(SimHost& sim, bool reverse)
{
    auto wire = sim.take_tx();
    if (reverse)
        std::reverse(wire.begin(), wire.end());
    for (const Bytes& f : wire)
        sim.inject_rx(pad60(f));
}

TEST(FrameprocLoopback, EverySettingAndSizeComesBackIdentical)
{
    const size_t sizes[] = {20, 60, 600, 1514};
    for (bool compress : {false, true}) {
        for (bool encrypt : {false, true}) {
            for (size_t n : sizes) {
                for (bool random : {false, true}) {
                    for (bool reverse : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "compress " << compress << " encrypt " << encrypt << " len "
                                                        << n << " random " << random << " reverse " << reverse);
                        SimHost sim;
                        configure(sim, {compress, encrypt});
                        const Bytes frame = random ? plain_frame(n) : compressible_frame(n);
                        ASSERT_EQ(sim.stack_xmit(frame), 0);
                        loop_back(sim, reverse);
                        auto up = sim.take_stack_rx();
                        ASSERT_EQ(up.size(), 1u);
                        EXPECT_EQ(up[0], frame);
                    }
                }
            }
        }
    }
}

// The wire form follows the settings: the split happens exactly for the
// sizes that do not fit after compression and protection.
TEST(FrameprocLoopback, WireFormFollowsTheSettings)
{
    struct Case {
        Settings s;
        bool random;
        size_t n;
        size_t frames;
        u8 type, sub;
    };
    const Case cases[] = {
        {{false, false}, true, 1514, 2, 0xC0, 0xE0}, {{false, true}, true, 1480, 1, 0xC0, 0xE1},
        {{false, true}, true, 1481, 2, 0xC0, 0xE1},  {{true, false}, false, 1514, 1, 0xC1, 0xE0},
        {{true, true}, false, 1514, 1, 0xC1, 0xE1},  {{true, true}, true, 1514, 2, 0xC0, 0xE1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        SimHost sim;
        configure(sim, c.s);
        ASSERT_EQ(sim.stack_xmit(c.random ? plain_frame(c.n) : compressible_frame(c.n)), 0);
        auto wire = sim.take_tx();
        ASSERT_EQ(wire.size(), c.frames);
        for (const Bytes& f : wire) {
            EXPECT_EQ(f[20], c.type);
            EXPECT_EQ(f[21], c.sub);
        }
    }
}

// One scenario of the failure sweep: settings, a frame, how it is received.
struct Scenario {
    const char* name;
    Settings s;
    Bytes frame;
    bool second_tap; // the received buffers are shared
    bool nonlinear;  // the received buffers are partly outside the main one
};

// Runs one scenario with allocation k failing (0: none). Returns the number
// of allocations that failed; the host checks for leaks when it goes.
unsigned long run(const Scenario& sc, unsigned long k)
{
    SimHost sim;
    configure(sim, sc.s);
    std::optional<SecondTap> oTap;
    if (sc.second_tap)
        oTap.emplace(sim.eth1());
    // The test's own buffers take allocation numbers too; the module's
    // allocation k is the one that fails.
    unsigned long offset = 0;
    auto arm = [&] { kernel_fail_alloc_nth(k ? k + offset : 0); };
    kernel_reset_alloc_count();
    arm();
    sim.stack_xmit(sc.frame);
    for (const Bytes& f : sim.take_tx()) {
        if (sc.nonlinear) {
            kernel_fail_alloc_nth(0);
            if (kernel_alloc_count() < k + offset)
                ++offset;
            sk_buff* skb = make_skb(pad60(f), 16, 0);
            arm();
            kernel_skb_make_nonlinear(skb, static_cast<unsigned int>(skb->len / 2));
            kernel_netif_receive_skb(sim.eth1(), skb);
        } else {
            sim.inject_rx(pad60(f));
        }
    }
    kernel_fail_alloc_nth(0);
    const unsigned long failed = kernel_failed_allocs();
    auto up = sim.take_stack_rx();
    if (!failed) {
        EXPECT_EQ(up.size(), 1u);
        if (!up.empty()) {
            EXPECT_EQ(up[0], sc.frame);
        }
    } else {
        // A failure loses the frame or leaves it whole, never changes it.
        for (const Bytes& u : up)
            EXPECT_EQ(u, sc.frame);
    }
    return failed;
}

TEST(FrameprocLoopback, EveryAllocationFailsInTurnWithoutLeakOrCrash)
{
    const Scenario scenarios[] = {
        {"clear split", {false, false}, plain_frame(1514), false, false},
        {"protected compressed split", {true, true}, plain_frame(1514), false, false},
        {"protected compressed", {true, true}, compressible_frame(1514), false, false},
        {"shared protected split", {false, true}, plain_frame(1514), true, false},
        {"non-linear compressed split", {true, false}, plain_frame(1600), false, true},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        unsigned long k = 1;
        for (; k < 200; ++k) {
            SCOPED_TRACE(k);
            if (run(sc, k) == 0)
                break;
            if (testing::Test::HasFailure())
                return;
        }
        EXPECT_GT(k, 1u) << "no allocation was made at all";
        EXPECT_LT(k, 200u);
    }
}

} // namespace
