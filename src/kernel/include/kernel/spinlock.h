// Exclusion on a uniprocessor kernel.
//
// The target has one processor: turning interrupts off excludes everything
// else. The user-space kernel models that with one recursive processor lock.
// local_irq_save, spin_lock_irqsave, spin_lock_bh and preempt_disable take
// it; softirq work (packet-tap delivery, timer handlers, the stack's transmit
// into a virtual device) runs holding it for its whole run. Process-context
// code takes it only inside its exclusion sections.
#pragma once

#include "kernel/types.h"

void kernel_cpu_lock();
void kernel_cpu_unlock();
// True when the calling thread holds the processor lock.
bool kernel_cpu_lock_held();

// Lock records exist for readability: on one processor the lock is the
// processor itself.
struct spinlock_t {
    int unused;
};
#define DEFINE_SPINLOCK(x) spinlock_t x = {0}
#define SPIN_LOCK_UNLOCKED                                                                                             \
    {                                                                                                                  \
        0                                                                                                              \
    }
inline void spin_lock_init(spinlock_t*) {}

// A helper that runs under a lock says so: on one processor every lock is
// the processor lock, so holding it is what can be checked. A bug report
// when the caller does not hold it.
void kernel_assert_cpu_lock_held(const char* what);
#define lockdep_assert_held(lock) ((void)(lock), kernel_assert_cpu_lock_held(#lock))

#define local_irq_save(flags) ((flags) = 0, kernel_cpu_lock())
#define local_irq_restore(flags) ((void)(flags), kernel_cpu_unlock())
#define local_irq_disable() kernel_cpu_lock()
#define local_irq_enable() kernel_cpu_unlock()
#define spin_lock_irqsave(lock, flags) ((void)(lock), (flags) = 0, kernel_cpu_lock())
#define spin_unlock_irqrestore(lock, flags) ((void)(lock), (void)(flags), kernel_cpu_unlock())
#define spin_lock_irq(lock) ((void)(lock), kernel_cpu_lock())
#define spin_unlock_irq(lock) ((void)(lock), kernel_cpu_unlock())
#define spin_lock_bh(lock) ((void)(lock), kernel_cpu_lock())
#define spin_unlock_bh(lock) ((void)(lock), kernel_cpu_unlock())
#define spin_lock(lock) ((void)(lock), kernel_cpu_lock())
#define spin_unlock(lock) ((void)(lock), kernel_cpu_unlock())
#define local_bh_disable() kernel_cpu_lock()
#define local_bh_enable() kernel_cpu_unlock()
#define preempt_disable() kernel_cpu_lock()
#define preempt_enable() kernel_cpu_unlock()

// Softirq context: the host enters it (taking the processor lock) to run a
// tap delivery, a timer or a virtual device's transmit.
void kernel_softirq_enter();
void kernel_softirq_exit();
bool in_softirq();
