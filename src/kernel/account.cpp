// Accounting, the leak report, fault injection, bug reports and the reset
// between tests.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace {
kernel_live gLive;
std::atomic<unsigned long> gAllocCount;
std::atomic<unsigned long> gFailNth;
std::atomic<unsigned long> gFailFrom;
std::atomic<unsigned long> gFailed;
} // namespace

kernel_live& kernel_live_counts() { return gLive; }

static long load(const long& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

kernel_counts kernel_get_counts()
{
    kernel_counts c{};
    c.skbs = load(gLive.skbs);
    c.skb_data = load(gLive.skb_data);
    c.kmalloc_blocks = load(gLive.kmalloc_blocks);
    c.kmalloc_bytes = load(gLive.kmalloc_bytes);
    c.dev_refs = netdev_count_refs();
    c.netdevs = netdev_count_registered(true);
    c.chrdevs = chrdev_count();
    c.taps = netdev_count_taps();
    c.timers = timer_count_armed();
    c.files = load(gLive.files);
    c.fasync = load(gLive.fasync);
    c.bugs = load(gLive.bugs);
    c.netdev_allocs = netdev_count_allocs();
    c.proc_entries = proc_count_entries();
    return c;
}

std::string plural(long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void report_add(std::string& out, const std::string& item)
{
    if (!out.empty())
        out += ", ";
    out += item;
}

std::string kernel_leak_report()
{
    std::string out;
    skb_leak_report(out);
    slab_leak_report(out);
    netdev_leak_report(out);
    chrdev_leak_report(out);
    proc_leak_report(out);
    if (long n = timer_count_armed())
        report_add(out, plural(n, "armed timer", "armed timers"));
    if (long n = load(gLive.files))
        report_add(out, plural(n, "open file", "open files"));
    if (long n = load(gLive.fasync))
        report_add(out, plural(n, "fasync entry", "fasync entries"));
    if (long n = load(gLive.bugs))
        report_add(out, plural(n, "kernel bug", "kernel bugs"));
    return out;
}

void kernel_reset()
{
    timer_reset();
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(0);
    kernel_fail_alloc_from(0);
    gFailed = 0;
    uaccess_reset();
    sched_reset();
    live_set(gLive.bugs, 0);
}

// After a test leaked: give back everything the module left behind, so
// that the next test starts from a clean kernel.
void kernel_reclaim()
{
    chrdev_reclaim();
    proc_reclaim();
    netdev_reclaim();
    timer_reset();
    skb_reclaim();
    slab_reclaim();
    live_set(gLive.files, 0);
    live_set(gLive.fasync, 0);
    live_set(gLive.bugs, 0);
}

void kernel_reset_alloc_count() { gAllocCount = 0; }
unsigned long kernel_alloc_count() { return gAllocCount; }
void kernel_fail_alloc_nth(unsigned long n) { gFailNth = n; }
void kernel_fail_alloc_from(unsigned long n) { gFailFrom = n; }
unsigned long kernel_failed_allocs() { return gFailed; }

bool kernel_alloc_should_fail()
{
    const unsigned long n = ++gAllocCount;
    const unsigned long nth = gFailNth;
    const unsigned long from = gFailFrom;
    if ((nth && n == nth) || (from && n >= from)) {
        ++gFailed;
        return true;
    }
    return false;
}

void kernel_bug(const char* fmt, ...)
{
    live_add(gLive.bugs, 1);
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "BUG: %s\n", buf);
    fflush(stderr);
    abort();
}
