// Wait queues. A sleeper waits on the caller's thread until its condition
// holds or a signal arrives. Sleeping in softirq context, or while holding
// the processor lock, is reported as a bug.
#pragma once

#include "kernel/types.h"

struct wait_queue_entry;
using wait_queue_func_t = void (*)(wait_queue_entry* entry);

// A hook on a wait queue, called by every wake-up (poll front ends use it to
// learn that a queue was woken). Hooks are called under the kernel's hook
// lock only (never with a sleeper's lock held), so that remove_wait_queue,
// which takes it, returns when no call of the removed hook is in progress.
// A hook must not take a lock that its owner holds around add_wait_queue or
// remove_wait_queue.
struct wait_queue_entry {
    wait_queue_func_t func;
    void* private_data;
    wait_queue_entry* next;
    wait_queue_entry* prev;
};

// Plain data, so that a zeroed head is a valid empty queue and nothing is
// allocated for it: a wake-up counter that sleepers watch, and the hooks.
struct wait_queue_head_t {
    u64 generation;
    wait_queue_entry* hooks;
};

#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {0, nullptr}
void init_waitqueue_head(wait_queue_head_t* q);
void add_wait_queue(wait_queue_head_t* q, wait_queue_entry* e);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_entry* e);
void wake_up_interruptible(wait_queue_head_t* q);

// The generic sleep: evaluates cond (any context may change what it reads)
// and sleeps on q until it is true or a signal is pending.
// Returns 0 or -ERESTARTSYS.
using kernel_wait_cond = bool (*)(void* ctx);
int kernel_wait_event_interruptible(wait_queue_head_t* q, kernel_wait_cond cond, void* ctx);

template <class F>
inline int kernel_wait_event_interruptible_fn(wait_queue_head_t* q, F&& f)
{
    return kernel_wait_event_interruptible(
        q, [](void* ctx) { return static_cast<bool>((*static_cast<F*>(ctx))()); }, &f);
}

#define wait_event_interruptible(wq, condition) kernel_wait_event_interruptible_fn(&(wq), [&]() { return (condition); })
