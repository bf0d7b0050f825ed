// The softirq poll loop: one thread that sleeps on every source of softirq
// work at once and runs whichever is ready, with a budget, round after
// round, until none has work left (loop.cpp says who runs what).
#pragma once

#include <atomic>

#include "kernel/types.h"

// What one poll of a source found.
enum class LoopPoll {
    idle, // nothing to do, or nothing it can do until loop_wake
    done, // did some work, and has drained its input
    more, // its budget ran out: work may remain
};

// A source of softirq work: an interface's receive, a TAP's transmit
// input, the tick.
struct LoopSource {
    const char* name;
    // Watched for input, edge-triggered: a source is polled after its fd
    // became readable until its poll says it has drained it. -1: woken by
    // loop_wake only.
    int fd;
    // Runs one budget of the work, in softirq context on the loop thread.
    LoopPoll (*poll)(void* ctx);
    void* ctx;
    // Polled without a system call (a ring in shared memory): while it
    // finds work the loop stops watching its fd and polls it every round
    // instead, until it has found nothing for a while, as a kernel masks a
    // card's interrupt while its poll runs. Meanwhile a frame that arrives
    // costs its sender no wake-up call.
    bool busy_poll = false;

    // The loop's own.
    bool ready = false;
    bool waits_for_room = false;
    bool unwatched = false; // busy polling: its fd is out of the epoll set
    s64 last_work = 0;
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
// Makes the loop spin instead of sleeping when it has nothing to do, a
// processor spent for the round trip of a lone frame (quvd --busy-poll:
// 0.05 ms instead of 0.13-0.15 through two units). Before loop_start.
void loop_set_busy_poll(bool on);
// Starts the loop's thread.
void loop_start();
// Ends the loop: once it returns no poll runs, and nothing is watched.
void loop_stop();
// True on the loop's thread.
bool loop_on_thread();
// The source whose poll runs on this thread now; null on other threads
// and on the loop between polls.
LoopSource* loop_current();
// Marks s as having work (a stopped queue was woken, an output queue has
// room again): it is polled in the loop's next round. Any thread.
void loop_wake(LoopSource* s);
// Asks the loop to put out what other threads sent meanwhile. Any thread.
void loop_kick();

// The work the loop runs after each section, as a kernel runs the transmit
// softirq that the receive raised: the output (egress.cpp) registers it when
// its first device is made, so that the loop knows nothing above it.
// flush(src, idle) puts out what the section sent and is true when src must
// wait for room (a loop_wake brings it back; src may be null); forget runs
// once the loop has stopped.
struct LoopAfter {
    bool (*flush)(LoopSource* src, bool idle);
    void (*forget)();
};
// Any thread; a is static.
void loop_set_after(const LoopAfter* a);
