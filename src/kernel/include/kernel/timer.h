// Time: a 32-bit tick counter at HZ 100 that starts five minutes before it
// wraps, and one-shot timers whose handlers run in softirq context.
#pragma once

#include "kernel/types.h"

#ifndef HZ
#define HZ 100
#endif
// Linux starts jiffies here so that wrap faults show within minutes.
constexpr u32 INITIAL_JIFFIES = static_cast<u32>(-300 * HZ);

u32 kernel_jiffies();
#define jiffies (kernel_jiffies())
// The whole tick count, which jiffies are the low 32 bits of: it does not
// wrap, so it tells two moments 2^32 ticks apart.
u64 get_jiffies_64();

inline bool time_after(u32 a, u32 b) { return static_cast<s32>(b - a) < 0; }
inline bool time_before(u32 a, u32 b) { return time_after(b, a); }
inline bool time_after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
inline bool time_before_eq(u32 a, u32 b) { return time_after_eq(b, a); }

struct timer_list {
    u32 expires;
    void (*function)(unsigned long);
    unsigned long data;
    // Kernel-private: whether the timer is armed, and its place in the list.
    bool pending;
    timer_list* next;
    timer_list* prev;
};

void init_timer(timer_list* t);
// Arms (or re-arms) the timer; returns 1 when it was pending before. Timers
// run when a tick arrives: one armed for the current tick, or an earlier
// one, runs at the next tick.
int mod_timer(timer_list* t, u32 expires);
// Disarms the timer; returns 1 when it was pending. On return no run of
// its handler is in progress.
int del_timer(timer_list* t);
inline int timer_pending(const timer_list* t) { return t->pending ? 1 : 0; }
