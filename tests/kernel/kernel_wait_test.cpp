// Waiting, signals, poll hooks, user copies and the character-device front
// end: what the control devices' blocking reads, polls and ioctls rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "frames.h"
#include "kernel/host.h"
#include "simkernel.h"

namespace {

constexpr unsigned int kMajor = 200;

// A small driver: read blocks until a byte is ready; ioctl echoes its
// arguments; open refuses minor 9.
DECLARE_WAIT_QUEUE_HEAD(gReadQ);
std::atomic<int> gReady{-1};
unsigned int gOpenMinor, gIoctlCmd;
unsigned long gIoctlArg;
int gReleases;
fasync_struct* gAsync;

int drv_open(inode* ino, file* filp)
{
    gOpenMinor = iminor(ino);
    filp->private_data = &gOpenMinor;
    return iminor(ino) == 9 ? -EBUSY : 0;
}

ssize_t drv_read(file* filp, char __user* buf, size_t count, loff_t*)
{
    if (count < 1)
        return -EINVAL;
    if (filp->f_flags & O_NONBLOCK && gReady.load() < 0)
        return -EAGAIN;
    const int rc = wait_event_interruptible(gReadQ, gReady.load() >= 0);
    if (rc)
        return rc;
    const u8 b = static_cast<u8>(gReady.exchange(-1));
    return copy_to_user(buf, &b, 1) ? -EFAULT : 1;
}

ssize_t drv_write(file*, const char __user* buf, size_t count, loff_t*)
{
    u8 tmp[64];
    if (count > sizeof tmp)
        return -EINVAL;
    return copy_from_user(tmp, buf, count) ? -EFAULT : static_cast<ssize_t>(count);
}

unsigned int drv_poll(file* filp, poll_table* pt)
{
    poll_wait(filp, &gReadQ, pt);
    return gReady.load() >= 0 ? (POLLIN | POLLRDNORM) : 0;
}

// Command kSlowIoctl stays in the driver a while and records how many
// ioctls ran at once.
constexpr unsigned int kSlowIoctl = 1;
std::atomic<int> gInIoctl;
std::atomic<int> gMaxInIoctl;

int drv_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    if (cmd == kSlowIoctl) {
        const int now = ++gInIoctl;
        gMaxInIoctl = std::max(gMaxInIoctl.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --gInIoctl;
        return 0;
    }
    gIoctlCmd = cmd;
    gIoctlArg = arg;
    return 106;
}

int drv_fasync(int fd, file* filp, int on) { return fasync_helper(fd, filp, on, &gAsync); }

int drv_release(inode*, file* filp)
{
    ++gReleases;
    drv_fasync(-1, filp, 0);
    return 0;
}

const file_operations kFops = {THIS_MODULE, drv_read, drv_write,   drv_poll,
                               drv_ioctl,   drv_open, drv_release, drv_fasync};

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_waitqueue_head(&gReadQ);
        gReady = -1;
        gReleases = 0;
        gAsync = nullptr;
        ASSERT_EQ(register_chrdev(kMajor, "testdev", &kFops), 0);
    }
    void TearDown() override { unregister_chrdev(kMajor, "testdev"); }
    SimKernel sim{SimOptions{.eth1 = false}};
};

TEST_F(WaitTest, RegisterChrdevChecksTheMajor)
{
    EXPECT_EQ(register_chrdev(kMajor, "again", &kFops), -EBUSY);
    EXPECT_EQ(register_chrdev(256, "big", &kFops), -EINVAL);
    EXPECT_EQ(unregister_chrdev(kMajor + 1, "none"), -EINVAL);
    EXPECT_EQ(kernel_get_counts().chrdevs, 1);
}

// The front end reaches the driver's operations with the file, the inode
// and the arguments as given.
TEST_F(WaitTest, FrontEndDispatchesToTheDriver)
{
    SimFile f(kMajor, 3);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(gOpenMinor, 3u);
    EXPECT_EQ(imajor(f.filp()->f_inode), kMajor);
    EXPECT_EQ(kernel_get_counts().files, 1);
    EXPECT_EQ(f.ioctl_raw(0x7388, 0x1234), 106);
    EXPECT_EQ(gIoctlCmd, 0x7388u);
    EXPECT_EQ(gIoctlArg, 0x1234u);
    EXPECT_EQ(f.write(pattern(10)), 10);
    EXPECT_EQ(f.poll(), 0u);
    gReady = 0x5a;
    EXPECT_EQ(f.poll(), static_cast<unsigned int>(POLLIN | POLLRDNORM));
    Bytes out;
    EXPECT_EQ(f.read(4, &out), 1);
    EXPECT_EQ(out, Bytes{0x5a});
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(gReleases, 1);
    EXPECT_EQ(kernel_get_counts().files, 0);
}

// Drivers may rely on two ioctls never running at once (the kernel holds
// its big lock around them): two management files binding at the same time
// must not register one tap twice.
TEST_F(WaitTest, IoctlsNeverRunAtOnce)
{
    gMaxInIoctl = 0;
    SimFile a(kMajor), b(kMajor);
    auto run = [](SimFile* f) {
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(f->ioctl_raw(kSlowIoctl, 0), 0);
    };
    std::thread ta(run, &a), tb(run, &b);
    ta.join();
    tb.join();
    EXPECT_EQ(gMaxInIoctl.load(), 1);
}

TEST_F(WaitTest, FailedOpenLeavesNoFile)
{
    SimFile f(kMajor, 9);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.open_result(), -EBUSY);
    EXPECT_EQ(kernel_get_counts().files, 0);
    SimFile none(kMajor + 1);
    EXPECT_EQ(none.open_result(), -ENODEV);
}

// A file kept open across the driver's unregistration must not call into
// the gone driver.
TEST_F(WaitTest, FileOfAnUnregisteredDeviceGetsNoDevice)
{
    SimFile f(kMajor);
    ASSERT_TRUE(f.is_open());
    unregister_chrdev(kMajor, "testdev");
    EXPECT_EQ(f.read(1), -ENODEV);
    EXPECT_EQ(f.write(pattern(1)), -ENODEV);
    EXPECT_EQ(f.ioctl(1), -ENODEV);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(gReleases, 0);
    ASSERT_EQ(register_chrdev(kMajor, "testdev", &kFops), 0);
}

TEST_F(WaitTest, BlockedReadEndsOnWakeUp)
{
    SimFile f(kMajor);
    BlockingRead r(f, 1);
    ASSERT_TRUE(r.wait_blocked());
    EXPECT_FALSE(r.done());
    gReady = 7;
    wake_up_interruptible(&gReadQ);
    EXPECT_EQ(r.result(), 1);
    EXPECT_EQ(r.data(), Bytes{7});
}

// A wake-up with the condition still false must not end the wait.
TEST_F(WaitTest, WakeUpWithoutTheConditionKeepsSleeping)
{
    SimFile f(kMajor);
    BlockingRead r(f, 1);
    ASSERT_TRUE(r.wait_blocked());
    wake_up_interruptible(&gReadQ);
    ASSERT_TRUE(r.wait_blocked());
    EXPECT_FALSE(r.done());
    r.signal();
    EXPECT_EQ(r.result(), -ERESTARTSYS);
}

TEST_F(WaitTest, SignalEndsABlockedReadWithRestart)
{
    SimFile f(kMajor);
    BlockingRead r(f, 1);
    ASSERT_TRUE(r.wait_blocked());
    r.signal();
    EXPECT_EQ(r.result(), -512);
}

// A signal raised before the wait starts must not be lost; a condition
// that already holds still wins, as in Linux.
TEST_F(WaitTest, SignalPendingBeforeTheWait)
{
    wait_queue_head_t q;
    init_waitqueue_head(&q);
    task_struct* me = kernel_current();
    kernel_signal_task(me);
    EXPECT_TRUE(signal_pending(me));
    EXPECT_EQ(wait_event_interruptible(q, false), -ERESTARTSYS);
    EXPECT_EQ(wait_event_interruptible(q, true), 0);
    kernel_clear_signal(me);
    EXPECT_FALSE(signal_pending(me));
}

struct Hook {
    wait_queue_entry e{};
    int calls = 0;
};
void count_hook(wait_queue_entry* e) { ++static_cast<Hook*>(e->private_data)->calls; }

// The FUSE front end learns of readiness through a hook on the queue.
TEST_F(WaitTest, PollHookIsCalledOnEveryWakeUpUntilRemoved)
{
    Hook h;
    h.e.func = count_hook;
    h.e.private_data = &h;
    poll_table pt{[](file*, wait_queue_head_t* q, poll_table_struct* p) {
                      add_wait_queue(q, static_cast<wait_queue_entry*>(p->private_data));
                  },
                  &h.e};
    SimFile f(kMajor);
    EXPECT_EQ(kernel_chrdev_poll(f.filp(), &pt), 0u);
    wake_up_interruptible(&gReadQ);
    wake_up_interruptible(&gReadQ);
    EXPECT_EQ(h.calls, 2);
    remove_wait_queue(&gReadQ, &h.e);
    wake_up_interruptible(&gReadQ);
    EXPECT_EQ(h.calls, 2);
}

// Sleeping where the kernel may not is reported loudly.
TEST_F(WaitTest, SleepingInSoftirqOrWithInterruptsOffDies)
{
    EXPECT_DEATH(
        {
            kernel_softirq_enter();
            wait_event_interruptible(gReadQ, false);
        },
        "BUG: wait_event_interruptible: sleeping in softirq");
    EXPECT_DEATH(
        {
            unsigned long flags;
            spinlock_t l;
            spin_lock_irqsave(&l, flags);
            (void)flags;
            wait_event_interruptible(gReadQ, false);
        },
        "BUG: wait_event_interruptible: sleeping with interrupts off");
    EXPECT_DEATH(
        {
            kernel_softirq_enter();
            kmalloc(10, GFP_KERNEL);
        },
        "BUG: kmalloc");
    EXPECT_DEATH(
        {
            u8 b = 0;
            kernel_cpu_lock();
            copy_to_user(&b, &b, 1);
        },
        "BUG: copy_to_user");
    // Atomic allocations are fine there.
    kernel_softirq_enter();
    void* p = kmalloc(10, GFP_ATOMIC);
    EXPECT_TRUE(in_softirq());
    kernel_softirq_exit();
    EXPECT_FALSE(in_softirq());
    kfree(p);
}

// A helper's stated lock rule is checked: without the lock it is a bug,
// with it (or inside softirq work, which holds the processor) nothing.
TEST_F(WaitTest, LockRuleAssertionsHold)
{
    static DEFINE_SPINLOCK(sLock);
    EXPECT_DEATH(lockdep_assert_held(&sLock), "BUG: &sLock not held");
    unsigned long flags;
    spin_lock_irqsave(&sLock, flags);
    lockdep_assert_held(&sLock);
    spin_unlock_irqrestore(&sLock, flags);
    kernel_softirq_enter();
    lockdep_assert_held(&sLock);
    kernel_softirq_exit();
}

// Copies from a bad or null user address fail whole and report every
// byte as not copied.
TEST_F(WaitTest, UserCopiesFailOnBadAddresses)
{
    u8 user[32] = {1, 2, 3};
    u8 k[32] = {};
    EXPECT_EQ(copy_from_user(k, user, 32), 0u);
    EXPECT_EQ(k[2], 3);
    EXPECT_EQ(copy_from_user(k, nullptr, 8), 8u);
    kernel_mark_user_bad(user + 16, 4);
    EXPECT_EQ(copy_from_user(k, user, 17), 17u);
    EXPECT_EQ(copy_to_user(user + 18, k, 1), 1u);
    EXPECT_EQ(copy_from_user(k, user, 16), 0u);
    EXPECT_EQ(access_ok(VERIFY_READ, user + 20, 4), 1);
    EXPECT_EQ(access_ok(VERIFY_READ, user + 10, 8), 0);
    SimFile f(kMajor);
    EXPECT_EQ(f.write_raw(user + 10, 10), -EFAULT);
    kernel_clear_user_bad();
    EXPECT_EQ(copy_from_user(k, user, 32), 0u);
}

// fasync_helper: one entry per file, removed on release, counted, and
// its allocation can fail.
TEST_F(WaitTest, FasyncEntriesAreAddedOnceAndRemoved)
{
    SimFile f(kMajor);
    EXPECT_EQ(kernel_chrdev_fasync(f.filp(), 5, 1), 1);
    EXPECT_EQ(kernel_chrdev_fasync(f.filp(), 6, 1), 0);
    ASSERT_NE(gAsync, nullptr);
    EXPECT_EQ(gAsync->fa_fd, 6);
    EXPECT_EQ(gAsync->fa_next, nullptr);
    EXPECT_EQ(kernel_get_counts().fasync, 1);
    kill_fasync(&gAsync, SIGIO, POLL_IN);
    EXPECT_EQ(kernel_chrdev_fasync(f.filp(), 5, 0), 1);
    EXPECT_EQ(kernel_chrdev_fasync(f.filp(), 5, 0), 0);
    EXPECT_EQ(gAsync, nullptr);
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(kernel_chrdev_fasync(f.filp(), 5, 1), -ENOMEM);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(kernel_chrdev_fasync(f.filp(), 5, 1), 1);
    f.close();
    EXPECT_EQ(kernel_get_counts().fasync, 0);
}

} // namespace
