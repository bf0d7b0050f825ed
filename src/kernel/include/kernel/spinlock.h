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

// Lock annotations, checked by Clang's thread-safety analysis in its
// builds (-Wthread-safety): a lock record is a capability, the lock calls
// take and give it, a helper that runs under a lock says so with
// __must_hold and data that a lock guards with __guarded_by, so a caller
// or an access that does not hold it fails to compile.
#if defined(__clang__)
#define __lock_capability __attribute__((capability("spinlock")))
#define __acquires(lock) __attribute__((acquire_capability(lock)))
#define __releases(lock) __attribute__((release_capability(lock)))
#define __must_hold(lock) __attribute__((requires_capability(lock)))
#define __asserts_held(lock) __attribute__((assert_capability(lock)))
#define __no_lock_analysis __attribute__((no_thread_safety_analysis))
#define __guarded_by(lock) __attribute__((guarded_by(lock)))
#else
#define __lock_capability
#define __acquires(lock)
#define __releases(lock)
#define __must_hold(lock)
#define __asserts_held(lock)
#define __no_lock_analysis
#define __guarded_by(lock)
#endif

// Lock records exist for readability: on one processor the lock is the
// processor itself.
struct __lock_capability spinlock_t {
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
inline void kernel_spin_assert_held(const spinlock_t* lock, const char* what) __asserts_held(lock)
{
    (void)lock;
    kernel_assert_cpu_lock_held(what);
}
#define lockdep_assert_held(lock) kernel_spin_assert_held(lock, #lock)

// Every lock is the processor lock: the records only name it.
inline void kernel_spin_lock(spinlock_t* lock) __acquires(lock) __no_lock_analysis
{
    (void)lock;
    kernel_cpu_lock();
}
inline void kernel_spin_unlock(spinlock_t* lock) __releases(lock) __no_lock_analysis
{
    (void)lock;
    kernel_cpu_unlock();
}

#define local_irq_save(flags) ((flags) = 0, kernel_cpu_lock())
#define local_irq_restore(flags) ((void)(flags), kernel_cpu_unlock())
#define local_irq_disable() kernel_cpu_lock()
#define local_irq_enable() kernel_cpu_unlock()
#define spin_lock_irqsave(lock, flags) ((flags) = 0, kernel_spin_lock(lock))
#define spin_unlock_irqrestore(lock, flags) ((void)(flags), kernel_spin_unlock(lock))
#define spin_lock_irq(lock) kernel_spin_lock(lock)
#define spin_unlock_irq(lock) kernel_spin_unlock(lock)
#define spin_lock_bh(lock) kernel_spin_lock(lock)
#define spin_unlock_bh(lock) kernel_spin_unlock(lock)
#define spin_lock(lock) kernel_spin_lock(lock)
#define spin_unlock(lock) kernel_spin_unlock(lock)
#define local_bh_disable() kernel_cpu_lock()
#define local_bh_enable() kernel_cpu_unlock()
#define preempt_disable() kernel_cpu_lock()
#define preempt_enable() kernel_cpu_unlock()

// Softirq context: the host enters it (taking the processor lock) to run a
// tap delivery, a timer or a virtual device's transmit.
void kernel_softirq_enter();
void kernel_softirq_exit();
bool in_softirq();
