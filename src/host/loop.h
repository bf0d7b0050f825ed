// The softirq poll loop: one thread that sleeps on every source of softirq
// work at once and runs whichever is ready, with a budget, round after
// round, until none has work left (loop.cpp says who runs what).
#pragma once

#include <atomic>

// A source of softirq work: an interface's receive, a TAP's transmit
// input, the tick.
struct LoopSource {
    const char* name;
    // Watched for input, edge-triggered: a source is polled after its fd
    // became readable until its poll says it has drained it. -1: woken by
    // loop_wake only.
    int fd;
    // Runs one budget of the work, in softirq context on the loop thread.
    // True when work may remain (the budget ran out); false when the fd
    // is drained, or when the source cannot go on until something calls
    // loop_wake (a stopped queue).
    bool (*poll)(void* ctx);
    void* ctx;

    // The loop's own.
    bool ready = false;
    bool waits_for_room = false;
    std::atomic<bool> woken{false};
};

// Makes the loop's epoll set, its tick and its wake-up. 0, or -1 with the
// reason reported. The tick follows CLOCK_MONOTONIC at HZ; the environment
// variable QUVD_TICK_MS sets another period (tests set it far away to show
// that no frame waits for the tick).
int loop_init();
// Watches s from now on; any thread, before or after loop_start. s must
// stay valid until loop_stop has returned. 0 or -errno.
int loop_add(LoopSource* s);
// Starts the loop's thread.
void loop_start();
// Ends the loop: once it returns no poll runs, and nothing is watched.
void loop_stop();
// True on the loop's thread.
bool loop_on_thread();
// Marks s as having work (a stopped queue was woken, an output queue has
// room again): it is polled in the loop's next round. Any thread.
void loop_wake(LoopSource* s);
// Asks the loop to put out what other threads sent meanwhile. Any thread.
void loop_kick();
