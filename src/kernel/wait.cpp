// Tasks, signals and wait queues.
//
// Every thread that enters the kernel gets a task. A sleeper reads its
// queue's wake-up counter, evaluates its condition without any kernel lock
// held (the condition may take the processor lock), and sleeps until the
// counter moves or a signal arrives, so that no wake-up is lost. One mutex
// and one condition variable serve every queue: sleepers are few, and a
// spurious wake-up only costs a re-check.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_internal.h"

struct task_struct {
    bool pending;  // a signal is pending
    bool sleeping; // in an interruptible wait
    bool in_use;   // owned by a live thread
};

namespace {
std::mutex gWaitMutex;
std::condition_variable gWaitCv;
// Hooks are called under this (recursive: a hook may remove itself), never
// under gWaitMutex; remove_wait_queue takes it, so that no call of a removed
// hook is in progress when it returns.
std::recursive_mutex gHookMutex;

std::vector<task_struct*>& tasks()
{
    static auto* v = new std::vector<task_struct*>();
    return *v;
}

// Tasks are kept for reuse when their thread ends, so that a pointer kept
// by a front end never dangles.
struct task_slot {
    task_struct* t = nullptr;
    ~task_slot()
    {
        if (!t)
            return;
        std::lock_guard<std::mutex> g(gWaitMutex);
        t->in_use = false;
        t->pending = false;
        t->sleeping = false;
    }
};
thread_local task_slot tTask;

u64 load_gen(const wait_queue_head_t* q) { return __atomic_load_n(&q->generation, __ATOMIC_ACQUIRE); }
} // namespace

task_struct* kernel_current()
{
    if (tTask.t)
        return tTask.t;
    std::lock_guard<std::mutex> g(gWaitMutex);
    for (task_struct* t : tasks()) {
        if (!t->in_use) {
            t->in_use = true;
            tTask.t = t;
            return t;
        }
    }
    auto* t = new task_struct{false, false, true};
    tasks().push_back(t);
    tTask.t = t;
    return t;
}

bool signal_pending(task_struct* t)
{
    if (!t)
        return false;
    std::lock_guard<std::mutex> g(gWaitMutex);
    return t->pending;
}

void kernel_signal_task(task_struct* t)
{
    if (!t)
        return;
    {
        std::lock_guard<std::mutex> g(gWaitMutex);
        t->pending = true;
    }
    gWaitCv.notify_all();
}

void kernel_clear_signal(task_struct* t)
{
    if (!t)
        return;
    std::lock_guard<std::mutex> g(gWaitMutex);
    t->pending = false;
}

bool kernel_task_sleeping(task_struct* t)
{
    if (!t)
        return false;
    std::lock_guard<std::mutex> g(gWaitMutex);
    return t->sleeping;
}

void sched_reset()
{
    std::lock_guard<std::mutex> g(gWaitMutex);
    for (task_struct* t : tasks())
        t->pending = false;
}

void schedule()
{
    kernel_might_sleep("schedule");
    std::this_thread::yield();
}

void udelay(unsigned long usecs)
{
    // Short delays spin, as the kernel's do; long ones need not.
    if (usecs >= 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(usecs));
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(usecs);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void init_waitqueue_head(wait_queue_head_t* q)
{
    std::lock_guard<std::recursive_mutex> h(gHookMutex);
    std::lock_guard<std::mutex> g(gWaitMutex);
    __atomic_store_n(&q->generation, 0, __ATOMIC_RELEASE);
    q->hooks = nullptr;
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_entry* e)
{
    std::lock_guard<std::recursive_mutex> h(gHookMutex);
    e->prev = nullptr;
    e->next = q->hooks;
    if (q->hooks)
        q->hooks->prev = e;
    q->hooks = e;
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_entry* e)
{
    std::lock_guard<std::recursive_mutex> h(gHookMutex);
    for (wait_queue_entry* p = q->hooks; p; p = p->next) {
        if (p != e)
            continue;
        if (e->prev)
            e->prev->next = e->next;
        else
            q->hooks = e->next;
        if (e->next)
            e->next->prev = e->prev;
        e->next = e->prev = nullptr;
        return;
    }
}

void wake_up_interruptible(wait_queue_head_t* q)
{
    if (!q)
        return;
    {
        std::lock_guard<std::mutex> g(gWaitMutex);
        __atomic_add_fetch(&q->generation, 1, __ATOMIC_ACQ_REL);
    }
    gWaitCv.notify_all();
    std::lock_guard<std::recursive_mutex> h(gHookMutex);
    for (wait_queue_entry* e = q->hooks; e;) {
        wait_queue_entry* next = e->next;
        if (e->func)
            e->func(e);
        e = next;
    }
}

int kernel_wait_event_interruptible(wait_queue_head_t* q, kernel_wait_cond cond, void* ctx)
{
    kernel_might_sleep("wait_event_interruptible");
    task_struct* t = kernel_current();
    for (;;) {
        const u64 gen = load_gen(q);
        if (cond(ctx))
            return 0;
        std::unique_lock<std::mutex> lk(gWaitMutex);
        if (t->pending)
            return -ERESTARTSYS;
        t->sleeping = true;
        while (load_gen(q) == gen && !t->pending)
            gWaitCv.wait(lk);
        t->sleeping = false;
    }
}
