// What the three frame devices (quvmgmt, quvsec, quvhmb) have in common,
// as one parameterised suite: the open limit, frames dropped while closed,
// the queue limit, arrival order, the size rule of a read, blocking reads
// ended by a frame or by a signal, poll and fasync. Each device's test
// file describes its device in a FrameDevCase (with its own exact lines
// and levels) and instantiates the suite.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "frameproc.h"
#include "frames.h"
#include "genquv.h"
#include "quvchr.h"
#include "simhost.h"

struct FrameDevCase {
    const char* name;
    unsigned int major;
    int dbg; // its entry of dbgModuleLevels
    // Gets the host ready for frames to arrive (binding eth1 and the like).
    void (*prepare)(SimHost& sim);
    // Makes frame number i arrive as the tunnel delivers it; returns what a
    // read of it hands over.
    Bytes (*arrive)(SimHost& sim, int i);
    // The buffer that a read of 'expected' needs at least.
    std::size_t (*read_need)(const Bytes& expected);
    const char* open_line; // for minor 3
    int open_level;
    const char* full_line;
    int full_level;
    const char* small_line;
    int small_level;
    const char* closed_line; // null: dropped without a line
    int closed_level;
    const char* wait_line; // the read ended by a signal
    // Start-up and shutdown, and their failure lines.
    int (*drvinit)(void* pvParent);
    void (*drvcleanup)(void);
    const char* busy_line; // registration finds the major taken
    const char* parent_line;
    const char* noqueue_line;
    const char* noqueue_read_line;
    int noqueue_read_level;
    const char* noqueue_poll_line;
    // The level of "<name>_drvinit: ENTER".
    int enter_level;
    // A write of write_count bytes logs "<name>_write : writing
    // <written_len> bytes" (the frame's length, padding included).
    std::size_t write_count;
    std::size_t written_len;
    // The length of the queued frame whose read gives 'expected'.
    std::size_t (*body_len)(const Bytes& expected);
};

// Loads the module with the allocation of the frame processor
// configuration failing (each allocation of the load is tried in turn), so
// that psFpCfg is missing while the devices exist. False if no load ends so.
inline bool load_without_fpcfg(SimHost& sim)
{
    for (unsigned long n = 1; n < 64; ++n) {
        kernel_reset_alloc_count();
        kernel_fail_alloc_nth(n);
        sim.load();
        kernel_fail_alloc_nth(0);
        if (!psFpCfg && gpsQuvDev)
            return true;
        sim.unload();
    }
    return false;
}

inline void PrintTo(const FrameDevCase& c, std::ostream* os) { *os << c.name; }

// Instantiates the suite for one device, named after it.
#define FRAMEDEV_SUITE(prefix, devcase)                                                                                \
    INSTANTIATE_TEST_SUITE_P(                                                                                          \
        prefix, FrameDev, ::testing::Values(devcase),                                                                  \
        [](const ::testing::TestParamInfo<FrameDevCase>& i) { return std::string(i.param.name); })

class FrameDev : public ::testing::TestWithParam<FrameDevCase> {
protected:
    void SetUp() override { GetParam().prepare(sim); }
    const FrameDevCase& c() const { return GetParam(); }
    Bytes arrive(int i) { return c().arrive(sim, i); }
    std::size_t need(const Bytes& expected) const { return c().read_need(expected); }
    bool logged(const char* line) const { return sim.logged(line); }
    // Whether 'act' writes 'line' with the device's entry at level - 1 (it
    // must not) and at level (it must).
    template <class F>
    void expect_gated(const char* line, int level, F&& act)
    {
        sim.set_level(c().dbg, level - 1);
        sim.clear_log();
        act();
        EXPECT_FALSE(logged(line)) << line << " written below level " << level;
        sim.set_level(c().dbg, level);
        sim.clear_log();
        act();
        EXPECT_TRUE(logged(line)) << line << " missing at level " << level;
    }
    SimHost sim;
};

// Guards against a third simultaneous open, and against a count that a
// release does not give back.
TEST_P(FrameDev, AtMostTwoFilesOpen)
{
    SimFile a(c().major), b(c().major);
    ASSERT_EQ(a.open_result(), 0);
    ASSERT_EQ(b.open_result(), 0);
    SimFile third(c().major);
    EXPECT_EQ(third.open_result(), -EBUSY);
    EXPECT_FALSE(third.is_open());
    a.close();
    SimFile again(c().major);
    EXPECT_EQ(again.open_result(), 0);
}

// Guards against the open and release lines at the wrong level or with the
// wrong minor number.
TEST_P(FrameDev, OpenAndReleaseLines)
{
    std::string release = c().open_line;
    release.replace(release.find("_open: "), 7, "_release: ");
    release.replace(release.find("opened"), 6, "closed");
    expect_gated(c().open_line, c().open_level, [&] { SimFile f(c().major, 3); });
    EXPECT_TRUE(logged(release.c_str())) << release;
}

// Guards against frames kept for a reader that had not opened the device.
TEST_P(FrameDev, FramesArrivingWhileClosedAreDropped)
{
    if (c().closed_line) {
        expect_gated(c().closed_line, c().closed_level, [&] { arrive(1); });
    } else {
        sim.clear_log();
        arrive(1);
    }
    EXPECT_EQ(kernel_get_counts().skbs, 0) << "the dropped frame is released";
    SimFile f(c().major);
    EXPECT_EQ(f.poll(), 0u);
    const Bytes second = arrive(2);
    Bytes got;
    EXPECT_EQ(f.read(need(second), &got), static_cast<long>(need(second)));
    EXPECT_EQ(got.size(), need(second));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(second.size())), second);
}

// Guards against an unbounded queue, a full queue that loses a queued
// frame, and the full line at the wrong level.
TEST_P(FrameDev, ThirtyFramesWaitTheThirtyFirstIsDropped)
{
    SimFile f(c().major);
    std::vector<Bytes> expected;
    sim.clear_log();
    for (int i = 1; i <= 30; ++i)
        expected.push_back(arrive(i));
    EXPECT_FALSE(logged(c().full_line));
    int i = 31;
    expect_gated(c().full_line, c().full_level, [&] { arrive(i++); });
    EXPECT_EQ(kernel_get_counts().skbs, 30) << "the dropped frames are released";
    for (int k = 0; k < 30; ++k) {
        Bytes got;
        ASSERT_EQ(f.read(need(expected[k]), &got), static_cast<long>(need(expected[k]))) << k;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(expected[k].size())), expected[k]) << k;
    }
    EXPECT_EQ(f.poll(), 0u);
}

// Guards against a read that overruns a small buffer or keeps a frame that
// it could not hand over (the next read must get the next frame).
TEST_P(FrameDev, TooSmallBufferLosesExactlyThatFrame)
{
    SimFile f(c().major);
    const std::vector<Bytes> e = {arrive(1), arrive(2), arrive(3)};
    std::size_t k = 0;
    expect_gated(c().small_line, c().small_level, [&] {
        EXPECT_EQ(f.read(need(e[k]) - 1), 0) << k;
        ++k;
    });
    Bytes got;
    EXPECT_EQ(f.read(need(e[2]), &got), static_cast<long>(need(e[2])));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(e[2].size())), e[2]);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against a read that fails instead of waiting on an empty queue
// (even for a non-blocking file), and a wake-up that does not reach it.
TEST_P(FrameDev, BlockedReaderIsWokenByAnArrivingFrame)
{
    SimFile f(c().major, 0, O_NONBLOCK);
    BlockingRead r(f, 4096);
    ASSERT_TRUE(r.wait_blocked());
    EXPECT_FALSE(r.done());
    const Bytes e = arrive(7);
    EXPECT_EQ(r.result(), static_cast<long>(need(e)));
    EXPECT_EQ(Bytes(r.data().begin(), r.data().begin() + static_cast<long>(e.size())), e);
}

// Guards against a signal that leaves the reader asleep or returns the
// wrong code.
TEST_P(FrameDev, SignalEndsTheWaitWithRestartCode)
{
    SimFile f(c().major);
    sim.set_level(c().dbg, 7);
    BlockingRead r(f, 4096);
    ASSERT_TRUE(r.wait_blocked());
    r.signal();
    EXPECT_EQ(r.result(), -ERESTARTSYS);
    EXPECT_TRUE(logged(c().wait_line));
    // The device still works afterwards.
    const Bytes e = arrive(1);
    EXPECT_EQ(f.read(need(e)), static_cast<long>(need(e)));
}

// Guards against poll reporting an empty queue readable, and a poller that
// is not told when a frame arrives.
TEST_P(FrameDev, PollReadableOnlyWhileQueuedAndWokenOnArrival)
{
    struct Hook {
        wait_queue_entry entry{};
        wait_queue_head_t* queue = nullptr;
        std::atomic<int> woken{0};
    } hook;
    poll_table pt{};
    pt.private_data = &hook;
    pt.qproc = [](file*, wait_queue_head_t* q, poll_table* p) {
        auto* h = static_cast<Hook*>(p->private_data);
        if (h->queue)
            return;
        h->queue = q;
        h->entry.private_data = h;
        h->entry.func = [](wait_queue_entry* e) { static_cast<Hook*>(e->private_data)->woken++; };
        add_wait_queue(q, &h->entry);
    };

    SimFile f(c().major);
    EXPECT_EQ(kernel_chrdev_poll(f.filp(), &pt), 0u);
    ASSERT_NE(hook.queue, nullptr) << "poll registers the caller";
    const Bytes e = arrive(1);
    EXPECT_GE(hook.woken.load(), 1);
    EXPECT_EQ(kernel_chrdev_poll(f.filp(), &pt), static_cast<unsigned>(POLLIN | POLLRDNORM));
    EXPECT_EQ(f.read(need(e)), static_cast<long>(need(e)));
    EXPECT_EQ(f.poll(), 0u);
    remove_wait_queue(hook.queue, &hook.entry);
}

// Guards against reads with a null buffer touching the queue, and a failed
// copy keeping the frame.
TEST_P(FrameDev, NullBufferAndFailedCopy)
{
    SimFile f(c().major);
    const Bytes e = arrive(1);
    EXPECT_EQ(f.read_into(nullptr, 4096), -EFAULT);
    EXPECT_EQ(f.poll(), static_cast<unsigned>(POLLIN | POLLRDNORM)) << "a null buffer takes nothing";
    Bytes buf(4096);
    kernel_mark_user_bad(buf.data(), buf.size());
    EXPECT_EQ(f.read_into(buf.data(), buf.size()), -EFAULT);
    kernel_clear_user_bad();
    EXPECT_EQ(f.poll(), 0u) << "the frame is released all the same";
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against a closed file left on the notification list (a dangling
// entry), whichever device it is.
TEST_P(FrameDev, FasyncEntryGoesWithTheFile)
{
    SimFile f(c().major);
    EXPECT_GE(kernel_chrdev_fasync(f.filp(), 5, 1), 0);
    EXPECT_EQ(kernel_get_counts().fasync, 1);
    f.close();
    EXPECT_EQ(kernel_get_counts().fasync, 0);
}

// Guards against frames still queued at unload leaking, and against state
// kept from one load to the next.
TEST_P(FrameDev, UnloadReleasesQueuedFramesAndReloadStartsFresh)
{
    {
        SimFile a(c().major), b(c().major);
        arrive(1);
        arrive(2);
        EXPECT_EQ(kernel_get_counts().skbs, 2);
        sim.unload();
        EXPECT_EQ(sim.leaks(), "");
    }
    sim.load();
    c().prepare(sim);
    SimFile a(c().major), b(c().major);
    EXPECT_EQ(a.open_result(), 0);
    EXPECT_EQ(b.open_result(), 0);
    EXPECT_EQ(a.poll(), 0u) << "nothing from before the reload";
    const Bytes e = arrive(3);
    Bytes got;
    EXPECT_EQ(a.read(need(e), &got), static_cast<long>(need(e)));
}

// Guards against a failed start-up step leaving a half-made device: a major
// already taken (and not unregistered at shutdown, since it is not ours),
// no parent (nothing stays registered), no memory for the queue (reads -11,
// poll nothing, arriving frames released).
TEST_P(FrameDev, StartUpFailures)
{
    static const file_operations squatter = {};
    sim.unload();
    ASSERT_EQ(register_chrdev(c().major, "squatter", &squatter), 0);
    sim.clear_log();
    sim.load();
    EXPECT_TRUE(logged(c().busy_line)) << c().busy_line;
    sim.unload();
    EXPECT_EQ(register_chrdev(c().major, "again", &squatter), -EBUSY) << "shutdown left the squatter alone";
    ASSERT_EQ(unregister_chrdev(c().major, "squatter"), 0);
    sim.load();
    c().prepare(sim);

    c().drvcleanup();
    sim.clear_log();
    EXPECT_EQ(c().drvinit(nullptr), -1);
    EXPECT_TRUE(logged(c().parent_line)) << c().parent_line;
    SimFile none(c().major);
    EXPECT_EQ(none.open_result(), -ENODEV);

    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    sim.clear_log();
    EXPECT_EQ(c().drvinit(gpsQuvDev), -1);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(logged(c().noqueue_line)) << c().noqueue_line;
    SimFile f(c().major);
    ASSERT_EQ(f.open_result(), 0);
    arrive(1);
    EXPECT_EQ(kernel_get_counts().skbs, 0) << "released without a queue";
    EXPECT_EQ(f.poll(), 0u);
    EXPECT_TRUE(logged(c().noqueue_poll_line)) << c().noqueue_poll_line;
    sim.set_level(c().dbg, c().noqueue_read_level);
    EXPECT_EQ(f.read(4096), -EAGAIN);
    EXPECT_TRUE(logged(c().noqueue_read_line)) << c().noqueue_read_line;
}

// Guards against the start-up lines at the wrong level, or naming another
// major or configuration pointer than the device's.
TEST_P(FrameDev, StartUpLines)
{
    const std::string name = c().name;
    char registered[128];
    snprintf(registered, sizeof registered, "%s_drvinit: dev registred: major = %u, FP ptr = %016lx\n", c().name,
             c().major, reinterpret_cast<unsigned long>(psFpCfg));
    const auto reinit = [&] {
        c().drvcleanup();
        EXPECT_EQ(c().drvinit(gpsQuvDev), 0);
    };
    expect_gated((name + "_drvinit: ENTER\n").c_str(), c().enter_level, reinit);
    expect_gated(registered, 6, reinit);
}

// Guards against the entry and tracing lines of a write, an ioctl, a read
// that waited and a release at any level but 7, with other values than
// the frame's own lengths, or in another order.
TEST_P(FrameDev, TraceLinesAtLevel7InOrder)
{
    const std::string name = c().name;
    Bytes arrived;
    const auto act = [&] {
        SimFile f(c().major);
        f.write(pattern(c().write_count));
        f.ioctl(0);
        BlockingRead r(f, 4096);
        ASSERT_TRUE(r.wait_blocked());
        arrived = arrive(1);
        EXPECT_EQ(r.result(), static_cast<long>(need(arrived)));
    };
    sim.set_level(c().dbg, 6);
    sim.clear_log();
    act();
    const std::vector<std::string> want = {
        name + "_write: ENTER\n",
        name + "_write : writing " + std::to_string(c().written_len) + " bytes\n",
        name + "_ioctl: ENTER\n",
        name + "_read: queue counts = 1\n",
        name + "_read: bodyLen " + std::to_string(c().body_len(arrived)) + "\n",
        name + "_fasync: ENTER\n",
    };
    for (const std::string& l : want)
        EXPECT_FALSE(logged(l.c_str())) << l << " written below level 7";

    sim.set_level(c().dbg, 7);
    sim.clear_log();
    act();
    std::size_t next = 0;
    for (const std::string& l : sim.log())
        if (next < want.size() && l == want[next])
            ++next;
    EXPECT_EQ(next, want.size()) << "missing or out of order: " << (next < want.size() ? want[next] : "") << "\n"
                                 << sim.log_text();
}
