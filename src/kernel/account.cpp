// Accounting over every source: the live counts, the leak report, the reset
// between tests and the reclaim after a leak. It calls each source's part;
// no source calls it.
#include "kernel_internal.h"

namespace {
long load(const long& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
} // namespace

kernel_counts kernel_get_counts()
{
    const kernel_live& live = kernel_live_counts();
    kernel_counts c{};
    c.skbs = load(live.skbs);
    c.skb_data = load(live.skb_data);
    c.kmalloc_blocks = load(live.kmalloc_blocks);
    c.kmalloc_bytes = load(live.kmalloc_bytes);
    c.dev_refs = netdev_count_refs();
    c.netdevs = netdev_count_registered(true);
    c.chrdevs = chrdev_count();
    c.ptypes = netdev_count_ptypes();
    c.timers = timer_count_armed();
    c.files = load(live.files);
    c.fasync = load(live.fasync);
    c.bugs = load(live.bugs);
    c.netdev_allocs = netdev_count_allocs();
    c.proc_entries = proc_count_entries();
    return c;
}

std::string kernel_leak_report()
{
    const kernel_live& live = kernel_live_counts();
    std::string out;
    skb_leak_report(out);
    slab_leak_report(out);
    ptype_leak_report(out);
    netdev_leak_report(out);
    chrdev_leak_report(out);
    proc_leak_report(out);
    if (long n = timer_count_armed())
        report_add(out, plural(n, "armed timer", "armed timers"));
    if (long n = load(live.files))
        report_add(out, plural(n, "open file", "open files"));
    if (long n = load(live.fasync))
        report_add(out, plural(n, "fasync entry", "fasync entries"));
    if (long n = load(live.bugs))
        report_add(out, plural(n, "kernel bug", "kernel bugs"));
    return out;
}

void kernel_reset()
{
    timer_reset();
    fault_reset();
    uaccess_reset();
    sched_reset();
    live_set(kernel_live_counts().bugs, 0);
}

// After a test leaked: give back everything the module left behind, so
// that the next test starts from a clean kernel.
void kernel_reclaim()
{
    chrdev_reclaim();
    proc_reclaim();
    ptype_reclaim();
    netdev_reclaim();
    timer_reset();
    skb_reclaim();
    slab_reclaim();
    kernel_live& live = kernel_live_counts();
    live_set(live.files, 0);
    live_set(live.fasync, 0);
    live_set(live.bugs, 0);
}
