// quvd's softirq poll loop: what it promises the module. A lone input is
// run as soon as its fd says so, not at the next tick; a source with an
// endless backlog takes one budget a round, so the others and the tick
// still run; a source that cannot go on comes back when it is woken.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kernel/host.h"
#include "kernel/timer.h"
#include "loop.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A source on an eventfd. Its poll counts, checks its context and, while
// backlog is set, says that work remains.
struct Fake {
    LoopSource src{};
    int fd = -1;
    std::atomic<int> polls{0};
    std::atomic<bool> backlog{false};
    std::atomic<bool> in_softirq{true};
    // Whether each poll gives the source new input (its fd readable again).
    std::atomic<bool> resignal{false};

    explicit Fake(const char* name, bool with_fd = true)
    {
        if (with_fd)
            fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        src.name = name;
        src.fd = fd;
        src.poll = poll;
        src.ctx = this;
    }
    ~Fake()
    {
        if (fd >= 0)
            close(fd);
    }
    void signal() const
    {
        const u64 one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    static LoopPoll poll(void* ctx)
    {
        Fake* f = static_cast<Fake*>(ctx);
        if (!::in_softirq() || !loop_on_thread())
            f->in_softirq = false;
        f->polls++;
        if (f->fd >= 0) {
            u64 v;
            (void)!read(f->fd, &v, sizeof v);
            if (f->resignal)
                f->signal();
        }
        return f->backlog ? LoopPoll::more : LoopPoll::done;
    }
};

class LoopTest : public ::testing::Test {
protected:
    void start(const char* tick_ms = nullptr)
    {
        if (tick_ms)
            setenv("QUVD_TICK_MS", tick_ms, 1);
        else
            unsetenv("QUVD_TICK_MS");
        ASSERT_EQ(loop_init(), 0);
        loop_start();
        started = true;
    }
    // Before the test's sources go.
    void stop()
    {
        if (started)
            loop_stop();
        started = false;
    }
    void TearDown() override
    {
        stop();
        unsetenv("QUVD_TICK_MS");
    }
    bool started = false;
};

TEST_F(LoopTest, LoneInputRunsAtOnceNotAtTheTick)
{
    start("3600000"); // the tick an hour away
    Fake a("a");
    ASSERT_EQ(loop_add(&a.src), 0);
    ASSERT_TRUE(eventually([&] { return a.polls > 0; })); // the first look after loop_add
    const u32 before = jiffies;
    const int seen = a.polls;
    a.signal();
    EXPECT_TRUE(eventually([&] { return a.polls > seen; })) << "input waited for the tick";
    EXPECT_EQ(jiffies, before) << "the tick ran";
    EXPECT_TRUE(a.in_softirq) << "a poll ran outside softirq context or off the loop's thread";
    stop();
}

TEST_F(LoopTest, BacklogTakesOneBudgetARoundSoOthersRun)
{
    start();
    Fake flood("flood"), lone("lone");
    flood.backlog = true;
    lone.resignal = true; // new input every time it has been polled
    ASSERT_EQ(loop_add(&flood.src), 0);
    ASSERT_EQ(loop_add(&lone.src), 0);
    flood.signal();
    lone.signal();
    ASSERT_TRUE(eventually([&] { return flood.polls > 10000; }));
    stop();
    // Each round takes one budget of the flood and looks at the fds once:
    // the other source, whose input comes back at once, runs in (nearly)
    // every round, however long the flood's backlog.
    EXPECT_GT(lone.polls * 3, flood.polls.load()) << lone.polls << " polls beside " << flood.polls;
}

TEST_F(LoopTest, TimersRunOnTimeUnderAFlood)
{
    start();
    Fake flood("flood");
    flood.backlog = true;
    ASSERT_EQ(loop_add(&flood.src), 0);
    flood.signal();
    ASSERT_TRUE(eventually([&] { return flood.polls > 1000; }));

    static std::atomic<int> fired;
    static std::atomic<bool> fired_in_softirq;
    fired = 0;
    fired_in_softirq = true;
    timer_list t;
    init_timer(&t);
    t.function = [](unsigned long) {
        fired_in_softirq = fired_in_softirq && in_softirq();
        fired++;
    };
    t.data = 0;
    const auto armed = Clock::now();
    mod_timer(&t, jiffies + 5); // 50 ms
    ASSERT_TRUE(eventually([&] { return fired > 0; }, 2000ms)) << "the timer never ran under the flood";
    const auto late = Clock::now() - armed;
    EXPECT_GE(late, 30ms);
    EXPECT_LT(late, 500ms) << "the tick fell behind under the flood";
    EXPECT_TRUE(fired_in_softirq);
    del_timer(&t);
    stop();
}

TEST_F(LoopTest, SourceThatCannotGoOnComesBackWhenWoken)
{
    start("3600000");
    Fake blocked("blocked", false); // no fd: only a wake brings it
    ASSERT_EQ(loop_add(&blocked.src), 0);
    ASSERT_TRUE(eventually([&] { return blocked.polls == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(blocked.polls, 1) << "polled without a reason";
    std::thread other([&] { loop_wake(&blocked.src); });
    other.join();
    EXPECT_TRUE(eventually([&] { return blocked.polls == 2; }));
    stop();
}

} // namespace
