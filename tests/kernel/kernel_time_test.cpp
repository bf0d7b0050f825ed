// Jiffies and timers: the fragment store's and the endpoint table's
// time-outs depend on timers that fire at exactly their tick, across the
// 32-bit wrap, and that stay quiet once deleted.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/host.h"
#include "simkernel.h"

namespace {

struct Fired {
    u32 at;
    unsigned long data;
    bool softirq;
};
std::vector<Fired> gFired;
timer_list gT1, gT2, gT3;

void record(unsigned long data) { gFired.push_back({jiffies, data, in_softirq()}); }

// Re-arms itself every 10 ticks, three times in all.
void rearm(unsigned long data)
{
    record(data);
    if (gFired.size() < 3)
        mod_timer(&gT1, jiffies + 10);
}

// Re-arms for the current tick: must wait for the next one, not loop.
void rearm_now(unsigned long data)
{
    record(data);
    if (gFired.size() < 2)
        mod_timer(&gT1, jiffies);
}

void setup(timer_list* t, void (*fn)(unsigned long), unsigned long data)
{
    init_timer(t);
    t->function = fn;
    t->data = data;
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { gFired.clear(); }
    void TearDown() override
    {
        del_timer(&gT1);
        del_timer(&gT2);
        del_timer(&gT3);
    }
    SimKernel sim{SimOptions{.eth1 = false}};
};

TEST_F(TimeTest, JiffiesStartFiveMinutesBeforeTheWrap)
{
    EXPECT_EQ(jiffies, static_cast<u32>(-30000));
    sim.advance(30000);
    EXPECT_EQ(jiffies, 0u);
}

// Armed 50 ticks before the wrap for 100 ticks: due at 50 after it.
TEST_F(TimeTest, TimerAcrossTheWrapFiresExactlyOnTime)
{
    sim.advance(static_cast<u32>(0u - INITIAL_JIFFIES) - 50);
    ASSERT_EQ(jiffies, 0xFFFFFFCEu);
    setup(&gT1, record, 1);
    EXPECT_EQ(mod_timer(&gT1, jiffies + 100), 0);
    EXPECT_EQ(kernel_get_counts().timers, 1);
    sim.advance(99);
    EXPECT_TRUE(gFired.empty());
    EXPECT_TRUE(timer_pending(&gT1));
    sim.advance(1);
    ASSERT_EQ(gFired.size(), 1u);
    EXPECT_EQ(gFired[0].at, 50u);
    EXPECT_TRUE(gFired[0].softirq);
    EXPECT_FALSE(timer_pending(&gT1));
    EXPECT_EQ(kernel_get_counts().timers, 0);
    sim.advance(1000);
    EXPECT_EQ(gFired.size(), 1u);
}

TEST_F(TimeTest, TimersFireInExpiryOrderAtTheirOwnTicks)
{
    const u32 start = jiffies;
    setup(&gT1, record, 1);
    setup(&gT2, record, 2);
    setup(&gT3, record, 3);
    mod_timer(&gT1, start + 30);
    mod_timer(&gT2, start + 10);
    mod_timer(&gT3, start + 20);
    sim.advance(100);
    ASSERT_EQ(gFired.size(), 3u);
    EXPECT_EQ(gFired[0].data, 2u);
    EXPECT_EQ(gFired[0].at, start + 10);
    EXPECT_EQ(gFired[1].data, 3u);
    EXPECT_EQ(gFired[1].at, start + 20);
    EXPECT_EQ(gFired[2].data, 1u);
    EXPECT_EQ(gFired[2].at, start + 30);
}

TEST_F(TimeTest, HandlerMayReArmItsOwnTimer)
{
    const u32 start = jiffies;
    setup(&gT1, rearm, 1);
    mod_timer(&gT1, start + 10);
    sim.advance(100);
    ASSERT_EQ(gFired.size(), 3u);
    EXPECT_EQ(gFired[0].at, start + 10);
    EXPECT_EQ(gFired[1].at, start + 20);
    EXPECT_EQ(gFired[2].at, start + 30);
}

TEST_F(TimeTest, ReArmingForTheCurrentTickWaitsForTheNext)
{
    const u32 start = jiffies;
    setup(&gT1, rearm_now, 1);
    mod_timer(&gT1, start + 5);
    sim.advance(5);
    EXPECT_EQ(gFired.size(), 1u);
    sim.advance(1);
    ASSERT_EQ(gFired.size(), 2u);
    EXPECT_EQ(gFired[1].at, start + 6);
}

TEST_F(TimeTest, ModAndDelReportWhetherTheTimerWasPending)
{
    setup(&gT1, record, 1);
    EXPECT_EQ(del_timer(&gT1), 0);
    EXPECT_EQ(mod_timer(&gT1, jiffies + 10), 0);
    EXPECT_EQ(mod_timer(&gT1, jiffies + 20), 1);
    sim.advance(15);
    EXPECT_TRUE(gFired.empty());
    EXPECT_EQ(del_timer(&gT1), 1);
    EXPECT_EQ(del_timer(&gT1), 0);
    sim.advance(100);
    EXPECT_TRUE(gFired.empty());
    EXPECT_EQ(kernel_get_counts().timers, 0);
}

// A timer armed for the current tick (or one already past) runs at the
// next tick, as in Linux; without a tick nothing runs.
TEST_F(TimeTest, TimerAlreadyDueRunsAtTheNextTick)
{
    const u32 start = jiffies;
    setup(&gT1, record, 1);
    setup(&gT2, record, 2);
    mod_timer(&gT1, start);
    mod_timer(&gT2, start - 5);
    sim.advance(0);
    EXPECT_TRUE(gFired.empty());
    sim.advance(1);
    ASSERT_EQ(gFired.size(), 2u);
    EXPECT_EQ(gFired[0].data, 2u);
    EXPECT_EQ(gFired[0].at, start + 1);
    EXPECT_EQ(gFired[1].at, start + 1);
}

} // namespace
