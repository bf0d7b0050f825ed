// The processor: one lock, taken recursively, stands for "interrupts off" on
// the uniprocessor target, and a per-thread depth says whether the thread
// runs softirq work.
#include <mutex>

#include "kernel_internal.h"

namespace {
std::mutex gCpuLock; // held by one thread; its nesting is tCpuDepth
thread_local int tCpuDepth;
thread_local int tSoftirqDepth;
} // namespace

// A thread that holds the lock already only counts (the nested sections of
// one softirq run); the mutex is touched at the outermost level.
void kernel_cpu_lock()
{
    if (tCpuDepth > 0) {
        ++tCpuDepth;
        return;
    }
    gCpuLock.lock();
    ++tCpuDepth;
}

void kernel_cpu_unlock()
{
    if (tCpuDepth <= 0)
        kernel_bug("processor lock released without being held");
    if (--tCpuDepth == 0)
        gCpuLock.unlock();
}

bool kernel_cpu_lock_held() { return tCpuDepth > 0; }

void kernel_assert_cpu_lock_held(const char* what)
{
    if (tCpuDepth <= 0)
        kernel_bug("%s not held (processor lock free)", what);
}

// Softirq work holds the processor lock for its whole run; nesting (a tap
// handler that transmits) is counted.
void kernel_softirq_enter()
{
    kernel_cpu_lock();
    ++tSoftirqDepth;
}

void kernel_softirq_exit()
{
    if (tSoftirqDepth <= 0)
        kernel_bug("softirq exit outside softirq context");
    --tSoftirqDepth;
    kernel_cpu_unlock();
}

bool in_softirq() { return tSoftirqDepth > 0; }

void kernel_might_sleep(const char* what)
{
    if (in_softirq())
        kernel_bug("%s: sleeping in softirq context", what);
    if (kernel_cpu_lock_held())
        kernel_bug("%s: sleeping with interrupts off (processor lock held)", what);
}

void kernel_check_gfp(gfp_t gfp, const char* what)
{
    if (gfp != GFP_ATOMIC)
        kernel_might_sleep(what);
}
