// Kernel-private helpers shared by the kernel's sources; drivers and hosts
// never include this.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "kernel/host.h"

// Reports a bug when the caller may not sleep here (softirq context, or the
// processor lock held); 'what' names the operation.
void kernel_might_sleep(const char* what);
// Checks the allocation flags of an allocation made for a driver.
void kernel_check_gfp(gfp_t gfp, const char* what);

// ---- The bottom services (debug.cpp): every source may use them, and
// they call no source.

// Fault injection: numbers one driver allocation; true when it must fail.
bool kernel_alloc_should_fail();
// Disarms fault injection and restarts its numbering.
void fault_reset();

// Counters kept by the sources that own them (account.cpp reads them).
struct kernel_live {
    long skbs;
    long skb_data;
    long kmalloc_blocks;
    long kmalloc_bytes;
    long files;
    long fasync;
    long bugs;
};
kernel_live& kernel_live_counts();

// Appends "n thing(s)" to a report, comma-separated.
void report_add(std::string& out, const std::string& item);
std::string plural(long n, const char* one, const char* many);

// ---- Each source's part of the leak report and of the reclaim after a
// leak, which account.cpp, on top of every source, calls.
void skb_leak_report(std::string& out);
void skb_reclaim();
void slab_leak_report(std::string& out);
void slab_reclaim();
long netdev_count_refs();
long netdev_count_registered(bool include_host);
long netdev_count_allocs();
long netdev_count_ptypes();
void netdev_leak_report(std::string& out);
void netdev_reclaim();
void ptype_leak_report(std::string& out);
void ptype_reclaim();
long chrdev_count();
void chrdev_leak_report(std::string& out);
void chrdev_reclaim();
long proc_count_entries();
void proc_leak_report(std::string& out);
void proc_reclaim();
long timer_count_armed();
void timer_reset();
void uaccess_reset();
void sched_reset();

// ---- Shared by some sources.

// A clone made by the kernel itself (a tap's copy of a sent frame): like
// kernel_host_alloc_skb, neither counted by fault injection nor failed.
sk_buff* kernel_clone_skb_host(sk_buff* skb);

// Counter updates that the accounting reads without a lock.
inline void live_add(long& v, long d) { __atomic_add_fetch(&v, d, __ATOMIC_RELAXED); }
inline void live_set(long& v, long x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// Waiting in a spin loop.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The lock of a critical section a few dozen instructions long (the tables
// of live blocks, taken on every allocation and free): a test-and-set spin,
// cheaper than a mutex there. A holder that lost its processor is waited
// for by yielding. Usable with std::lock_guard.
class kernel_spin_mutex {
public:
    void lock()
    {
        for (int spins = 0; mLocked.exchange(true, std::memory_order_acquire);) {
            while (mLocked.load(std::memory_order_relaxed)) {
                if (++spins < 1000)
                    cpu_relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { mLocked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> mLocked{false};
};
