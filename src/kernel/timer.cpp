// The tick counter and one-shot timers.
//
// Timers run when a tick arrives: one that falls due at the current tick
// (or earlier) runs at the next one.
//
// Armed timers sit on one circular list guarded by the processor lock, so
// that del_timer (which takes it) returns only when no handler runs: the
// handlers run in softirq context, holding it. Each tick first moves the
// timers due at that tick to a list of their own, in expiry order; a
// handler that re-arms its timer puts it back on the armed list, where it
// waits for a later tick.
#include <atomic>

#include "kernel_internal.h"

namespace {
// jiffies are its low 32 bits; the whole count never wraps.
std::atomic<u64> gJiffies{INITIAL_JIFFIES};
timer_list gArmed; // sentinel of the armed list
long gArmedCount;

void list_init(timer_list* head)
{
    if (!head->next)
        head->next = head->prev = head;
}

void unlink(timer_list* t)
{
    t->prev->next = t->next;
    t->next->prev = t->prev;
    t->next = t->prev = nullptr;
}

void link_before(timer_list* pos, timer_list* t)
{
    t->next = pos;
    t->prev = pos->prev;
    pos->prev->next = t;
    pos->prev = t;
}

// Moves every timer due at 'now' from the armed list to 'due', ordered by
// expiry (the earliest first; equal expiries keep their arming order).
void collect_due(timer_list* due, u32 now)
{
    for (timer_list* t = gArmed.next; t != &gArmed;) {
        timer_list* next = t->next;
        if (time_after_eq(now, t->expires)) {
            unlink(t);
            timer_list* pos = due->next;
            while (pos != due && time_before_eq(pos->expires, t->expires))
                pos = pos->next;
            link_before(pos, t);
        }
        t = next;
    }
}

// Runs the timers due now; called in softirq context.
void run_due(u32 now)
{
    timer_list due{};
    list_init(&due);
    collect_due(&due, now);
    while (due.next != &due) {
        timer_list* t = due.next;
        unlink(t);
        t->pending = false;
        --gArmedCount;
        if (t->function)
            t->function(t->data);
    }
}

// Ticks from now until the next armed timer falls due, capped at 'limit'
// (a timer already due falls due at the next tick, as it would in Linux).
u32 ticks_to_next(u32 limit)
{
    const u32 now = static_cast<u32>(gJiffies.load());
    u32 best = limit;
    for (timer_list* t = gArmed.next; t != &gArmed; t = t->next) {
        const s32 d = static_cast<s32>(t->expires - now);
        const u32 ticks = d > 0 ? static_cast<u32>(d) : 1;
        if (ticks < best)
            best = ticks;
    }
    return best;
}
} // namespace

u32 kernel_jiffies() { return static_cast<u32>(gJiffies.load(std::memory_order_relaxed)); }

u64 get_jiffies_64() { return gJiffies.load(std::memory_order_relaxed); }

void init_timer(timer_list* t)
{
    t->pending = false;
    t->next = t->prev = nullptr;
}

int mod_timer(timer_list* t, u32 expires)
{
    kernel_cpu_lock();
    list_init(&gArmed);
    const int was = t->pending ? 1 : 0;
    if (t->pending)
        unlink(t);
    else
        ++gArmedCount;
    t->expires = expires;
    t->pending = true;
    link_before(&gArmed, t);
    kernel_cpu_unlock();
    return was;
}

int del_timer(timer_list* t)
{
    kernel_cpu_lock();
    int was = 0;
    if (t->pending) {
        unlink(t);
        t->pending = false;
        --gArmedCount;
        was = 1;
    }
    kernel_cpu_unlock();
    return was;
}

void kernel_run_timers_until(u32 now)
{
    for (;;) {
        kernel_softirq_enter();
        list_init(&gArmed);
        const u64 cur64 = gJiffies.load();
        const u32 cur = static_cast<u32>(cur64);
        const s32 left = static_cast<s32>(now - cur);
        if (left <= 0) {
            kernel_softirq_exit();
            return;
        }
        // Skipping ticks on which nothing falls due is the same as stepping
        // through them one by one.
        const u32 step = ticks_to_next(static_cast<u32>(left));
        gJiffies.store(cur64 + step);
        run_due(cur + step);
        kernel_softirq_exit();
    }
}

long timer_count_armed()
{
    kernel_cpu_lock();
    const long n = gArmedCount;
    kernel_cpu_unlock();
    return n;
}

// Back to boot time; timers left armed are forgotten (their records may
// be gone already, so they are not touched).
void timer_reset()
{
    kernel_cpu_lock();
    gArmed.next = gArmed.prev = &gArmed;
    gArmedCount = 0;
    gJiffies.store(INITIAL_JIFFIES);
    kernel_cpu_unlock();
}
