// The tick: jiffies follow CLOCK_MONOTONIC at HZ 100. A clock thread wakes
// every tick at an absolute time (so ticks do not drift) and moves jiffies to
// the tick the real clock has reached, running the timers that fall due in
// softirq context. After a stall (a suspended machine, a loaded host) the
// missed ticks are caught up one by one, as a tickless kernel would.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "kernel/host.h"
#include "quvd.h"

namespace {

constexpr long TICK_NS = 1000000000L / HZ;

std::thread gClock;
std::atomic<bool> gStop;

void add_ns(timespec& t, long ns)
{
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec += 1;
    }
}

s64 ns_between(const timespec& a, const timespec& b)
{
    return (static_cast<s64>(b.tv_sec) - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec);
}

void clock_main(timespec start, u32 base)
{
    host_thread_name("quvd-clock");
    timespec next = start;
    while (!gStop.load(std::memory_order_relaxed)) {
        add_ns(next, TICK_NS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // After a stall, sleep from now on instead of racing through the
        // missed wake-ups; the jiffies below catch up all the same.
        if (ns_between(next, now) > 2 * TICK_NS)
            next = now;
        u64 ticks = static_cast<u64>(ns_between(start, now) / TICK_NS);
        kernel_run_timers_until(base + static_cast<u32>(ticks));
    }
}

} // namespace

void clock_start()
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    gStop = false;
    gClock = std::thread(clock_main, start, jiffies);
}

void clock_stop()
{
    gStop = true;
    if (gClock.joinable())
        gClock.join();
}
