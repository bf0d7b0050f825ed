// The softirq poll loop: the one thread that runs quvd's softirq work, as a
// kernel's network receive does. It sleeps in epoll_wait on every source at
// once and, when woken, runs each ready source's poll with a budget, round
// after round, until none has work left; then it sleeps again.
//
// Contexts, as on the unit:
//   - the loop, quvd-poll: softirq context, one section per source poll:
//       an interface's receive (wire.cpp): frames from the packet ring to
//           the packet taps, that is the module's receive, up to 64 frames;
//       a TAP's transmit input (tap.cpp): the stack's frames into the
//           driver, large TCP sends cut into segments on the way (gennet
//           through the kernel layer's skb_gso_xmit), up to 32 KiB; a
//           stopped queue holds the rest until the driver wakes it;
//       the tick: a timerfd at HZ; jiffies follow CLOCK_MONOTONIC and the
//           timers that fall due run;
//     after each section the frames the module sent in it leave (egress.cpp,
//     through loop_set_after): the loop writes the TAP itself, and the
//     wire when its writer is idle;
//   - FUSE worker threads (fusedev.cpp): file operations, process context;
//     the frames they make the module send leave through the loop, which
//     they wake for it;
//   - the link thread (link.cpp): quv0 up or down opens or closes the
//     driver, an interface made again is taken again; process context;
//   - a writer thread per real interface (quvd-wr-eth1, egress.cpp), which
//     runs no module code and touches no kernel object: under load it puts
//     out the frames the loop hands it while the loop goes on, as a card's
//     DMA runs beside the processor;
//   - the main thread: start-up, signals, shutdown.
//
// A lone frame wakes the loop through its fd (the packet ring hands over
// each frame as it arrives; a TAP is readable as soon as its stack sends),
// runs through the module at once and, with nothing else waiting, is
// written out by the loop itself: it waits for no timer, no batch and no
// other thread. Under load every round takes one budget from each ready
// source in turn, so a flood from one side starves neither the other side
// nor the tick. The fds are watched edge-triggered: a source stays in the
// rounds until its poll says it has drained its fd, and a source that
// cannot go on (a stopped queue, a full writer queue) leaves them until
// loop_wake brings it back. The wire's ring is busy-polled while it has
// frames (out of the epoll set, as a kernel masks a card's interrupt while
// it polls), and the loop polls for a moment before it sleeps: under load
// the next frame comes within microseconds, and a frame that finds its
// reader awake costs its sender no wake-up.
#include "loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "log.h"

namespace {

constexpr int MAX_EVENTS = 64;
constexpr s64 NS_PER_SEC = 1000000000;
constexpr s64 TICK_NS = NS_PER_SEC / HZ;
// Under load the loop polls its sources for SPIN_NS after its last work
// before it sleeps (and keeps the wire's ring out of the epoll set as
// long): the next frame comes within microseconds, and the sender of every
// frame that finds the loop asleep pays for its wake-up. Traffic counts as
// load when the loop's last sleep was shorter than LOAD_SLEEP_NS. Between
// lone frames it sleeps at once: a spinning thread holds the processor
// that the stack's side of a ping (the echo's sender, the peer) may be
// woken on, which made the idle round trip that make bench-e2e measures
// longer than a sleep does.
constexpr s64 SPIN_NS = 50000;
constexpr s64 LOAD_SLEEP_NS = 500000;

int gEpoll = -1;
int gKickFd = -1;  // loop_kick and loop_wake from other threads
int gTimerFd = -1; // the tick
s64 gTickPeriodNs = TICK_NS;
std::thread gThread;
std::atomic<bool> gStop{false};
thread_local bool tOnLoop;
thread_local LoopSource* tCurrent; // the source being polled

// Every source added, for loop_wake's flag.
std::mutex gSourcesLock;
std::vector<LoopSource*> gSources;
std::atomic<bool> gAnyWoken{false};

// The loop's own: the sources of the current rounds, in turn, and how long
// it polls on after its last work (SPIN_NS under load, else 0).
std::vector<LoopSource*> gReady;
s64 gSpinNs;
// The operator's busy poll: the loop never sleeps (loop_set_busy_poll).
bool gBusyPoll = false;

// What runs after each section (loop_set_after).
std::atomic<const LoopAfter*> gAfter{nullptr};

bool after_section(LoopSource* s, bool idle)
{
    const LoopAfter* a = gAfter.load(std::memory_order_acquire);
    return a && a->flush(s, idle);
}

// The clock: jiffies are gBase plus the ticks since gStartNs.
s64 gStartNs;
u32 gBase;

s64 now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<s64>(now.tv_sec) * NS_PER_SEC + now.tv_nsec;
}

void drain(int fd)
{
    u64 v;
    ssize_t rc = read(fd, &v, sizeof v);
    (void)rc;
}

// Moves jiffies to the tick the real clock has reached and runs the timers
// that fall due on the way; after a stall the missed ticks are caught up,
// as a tickless kernel would.
LoopPoll tick_poll(void*)
{
    drain(gTimerFd);
    kernel_run_timers_until(gBase + static_cast<u32>((now_ns() - gStartNs) / TICK_NS));
    return LoopPoll::done;
}

LoopSource gTick{"tick", -1, tick_poll, nullptr};
LoopSource gKick{"kick", -1, nullptr, nullptr};

void mark_ready(LoopSource* s)
{
    if (s->ready || s->waits_for_room)
        return;
    s->ready = true;
    gReady.push_back(s);
}

// Sources that loop_wake brought back.
void take_woken()
{
    if (!gAnyWoken.exchange(false))
        return;
    std::lock_guard<std::mutex> g(gSourcesLock);
    for (LoopSource* s : gSources) {
        if (s->woken.exchange(false)) {
            s->waits_for_room = false;
            mark_ready(s);
        }
    }
}

int watch(LoopSource* s, int fd);

// A busy-polled source leaves and rejoins the epoll set. Rejoining reports
// input that came meanwhile.
void unwatch(LoopSource* s)
{
    if (epoll_ctl(gEpoll, EPOLL_CTL_DEL, s->fd, nullptr) == 0)
        s->unwatched = true;
}
void rewatch(LoopSource* s)
{
    if (watch(s, s->fd) < 0)
        host_err("poll loop: cannot watch %s again: %s", s->name, strerror(errno));
    s->unwatched = false;
}

// Whether a source stays in the rounds after a poll that found r: while
// its budget runs out, and a busy-polled one also while it found work a
// moment ago (only those read the clock).
bool stays(LoopSource* s, LoopPoll r)
{
    if (!s->busy_poll)
        return r == LoopPoll::more;
    const s64 now = now_ns();
    if (r != LoopPoll::idle) {
        s->last_work = now;
        if (!s->unwatched)
            unwatch(s);
        return true;
    }
    if (s->unwatched && now - s->last_work < gSpinNs)
        return true;
    if (s->unwatched)
        rewatch(s);
    return false;
}

// One round: one budget of each ready source, in turn. A source that has
// drained its input, or whose output is full, leaves the rounds.
void run_round()
{
    for (size_t i = 0; i < gReady.size();) {
        LoopSource* s = gReady[i];
        kernel_softirq_enter();
        tCurrent = s;
        const LoopPoll r = s->poll(s->ctx);
        tCurrent = nullptr;
        kernel_softirq_exit();
        const bool idle = r != LoopPoll::more && gReady.size() == 1 && !gAnyWoken.load(std::memory_order_relaxed);
        const bool full = after_section(s, idle);
        if (full)
            s->waits_for_room = true;
        if (!full && stays(s, r)) {
            i++;
            continue;
        }
        s->ready = false;
        gReady.erase(gReady.begin() + static_cast<long>(i));
    }
}

void poll_loop_thread()
{
    host_thread_name("quvd-poll");
    tOnLoop = true;
    epoll_event ev[MAX_EVENTS];
    s64 spin_until = 0;
    gSpinNs = 0;
    while (!gStop.load(std::memory_order_relaxed)) {
        take_woken();
        const s64 now = gReady.empty() ? now_ns() : 0;
        const bool sleep = gReady.empty() && now >= spin_until && !gBusyPoll;
        const int n = epoll_wait(gEpoll, ev, MAX_EVENTS, sleep ? -1 : 0);
        if (sleep)
            gSpinNs = now_ns() - now < LOAD_SLEEP_NS ? SPIN_NS : 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            host_err("poll loop: epoll_wait failed: %s", strerror(errno));
            return;
        }
        bool kicked = false;
        for (int i = 0; i < n; i++) {
            LoopSource* s = static_cast<LoopSource*>(ev[i].data.ptr);
            if (s == &gKick)
                kicked = true;
            else
                mark_ready(s);
        }
        if (kicked) {
            // Frames other threads sent, and sources they woke.
            drain(gKickFd);
            take_woken();
            (void)after_section(nullptr, gReady.empty());
        }
        if (!gReady.empty()) {
            run_round();
            spin_until = now_ns() + gSpinNs;
        }
    }
}

int watch(LoopSource* s, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = s;
    return epoll_ctl(gEpoll, EPOLL_CTL_ADD, fd, &ev) < 0 ? -errno : 0;
}

// The tick's period: QUVD_TICK_MS when set, else 1/HZ.
s64 tick_period()
{
    const char* v = std::getenv("QUVD_TICK_MS");
    if (!v || !*v)
        return TICK_NS;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(v, &end, 10);
    if (*end || ms == 0) {
        host_err("QUVD_TICK_MS=%s is not a number of milliseconds; the tick stays at %d ms", v, 1000 / HZ);
        return TICK_NS;
    }
    host_info("the tick runs every %lu ms (QUVD_TICK_MS)", ms);
    return static_cast<s64>(ms) * 1000000;
}

} // namespace

int loop_init()
{
    for (int* fd : {&gEpoll, &gKickFd, &gTimerFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    gEpoll = epoll_create1(EPOLL_CLOEXEC);
    gKickFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    gTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (gEpoll < 0 || gKickFd < 0 || gTimerFd < 0) {
        host_err("poll loop: cannot make its epoll set, wake-up or tick: %s", strerror(errno));
        return -1;
    }
    gTickPeriodNs = tick_period();
    gTick.fd = gTimerFd;
    int rc = watch(&gKick, gKickFd);
    if (rc == 0)
        rc = watch(&gTick, gTimerFd);
    if (rc < 0) {
        host_err("poll loop: cannot watch its wake-up and tick: %s", strerror(-rc));
        return -1;
    }
    return 0;
}

int loop_add(LoopSource* s)
{
    {
        std::lock_guard<std::mutex> g(gSourcesLock);
        gSources.push_back(s);
    }
    const int rc = s->fd >= 0 ? watch(s, s->fd) : 0;
    // Polled once whatever its fd said before it was watched.
    loop_wake(s);
    return rc;
}

void loop_set_busy_poll(bool on) { gBusyPoll = on; }

void loop_start()
{
    gStartNs = now_ns();
    gBase = jiffies;
    itimerspec its{};
    its.it_interval.tv_sec = gTickPeriodNs / NS_PER_SEC;
    its.it_interval.tv_nsec = gTickPeriodNs % NS_PER_SEC;
    its.it_value = its.it_interval;
    if (timerfd_settime(gTimerFd, 0, &its, nullptr) < 0)
        host_err("poll loop: cannot start the tick: %s", strerror(errno));
    gStop = false;
    gThread = std::thread(poll_loop_thread);
}

void loop_stop()
{
    if (gThread.joinable()) {
        gStop = true;
        loop_kick();
        gThread.join();
        if (const LoopAfter* a = gAfter.load(std::memory_order_acquire))
            a->forget();
    }
    // The fds stay open until the next loop_init: a writer thread may still
    // wake a source, and must not find the fd's number given to another file.
    std::lock_guard<std::mutex> g(gSourcesLock);
    gSources.clear();
    gReady.clear();
}

bool loop_on_thread() { return tOnLoop; }

LoopSource* loop_current() { return tCurrent; }

void loop_set_after(const LoopAfter* a) { gAfter.store(a, std::memory_order_release); }

void loop_wake(LoopSource* s)
{
    s->woken.store(true);
    gAnyWoken.store(true);
    if (!tOnLoop)
        loop_kick();
}

void loop_kick()
{
    if (gKickFd < 0)
        return;
    const u64 one = 1;
    ssize_t rc = write(gKickFd, &one, sizeof one);
    (void)rc;
}
