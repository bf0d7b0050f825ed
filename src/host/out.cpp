// Frames leaving quvd for a device (the wire through a packet socket, the
// host stack through a TAP).
//
// The module sends inside softirq sections, under the processor lock: a
// frame joins its device's pending list there, buffer and all, in the
// order of the lock. After each section the loop puts the pending frames
// out (out_flush), straight from the buffers:
//   - itself, when nothing else waits for it and the device's writer has
//     nothing queued: a lone frame costs no thread wake-up;
//   - otherwise through the device's writer thread, as a card's DMA runs
//     beside the processor: the host kernel's work behind a send (the
//     peer's receive on a veth, the stack's TCP behind a TAP) then runs on
//     another processor while the loop goes on.
// A writer's queue is bounded in bytes, about a millisecond of a device
// that keeps the writer busy, as a driver's byte queue limit bounds what
// waits in the card: a source whose section left a queue full waits out of
// the loop's rounds until the writer has written half of it.
// Frames other threads make the module send (a FUSE write, an ioctl) join
// the same lists and wake the loop to put them out.
#include "out.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "log.h"
#include "loop.h"

namespace {

// A writer's queue: enough for the next sections while it writes one.
constexpr size_t QUEUE_LIMIT_BYTES = 256u << 10;
constexpr size_t IOV_BATCH = 64;
constexpr size_t SPARE_MAX = 8;

struct OutFrame {
    sk_buff* skb;
    size_t pre;
};
using Frames = std::vector<OutFrame>;

size_t frame_bytes(const OutFrame& f) { return f.pre + f.skb->len; }

} // namespace

struct OutDev {
    out_io_fn io = nullptr;
    void* ctx = nullptr;
    char name[16] = {}; // the writer thread's
    // Under the processor lock: what the module sent since the last flush.
    Frames pending;
    bool dirty = false; // listed in gDirty
    // The loop's: the frames taken for this flush.
    Frames taken;
    // The writer's queue.
    bool has_writer = false;
    std::mutex lock;
    std::condition_variable work;
    std::deque<Frames> queue;
    std::vector<Frames> spare; // emptied lists, kept for their capacity
    size_t queued_bytes = 0;
    bool writing = false;
    bool stop = false;
    std::vector<LoopSource*> waiters; // sources waiting for room
    std::thread writer;
    std::atomic<unsigned long> lost{0};
};

namespace {

// Under the processor lock: the devices with pending frames.
std::vector<OutDev*> gDirty;
// Every output, for out_forget_waiters.
std::mutex gDevsLock;
std::vector<OutDev*> gDevs;

// Writes frames in order, IOV_BATCH to a call, and gives their buffers
// back. A frame with a non-linear part is copied into one piece first.
void write_frames(OutDev* d, const Frames& frames)
{
    iovec iov[IOV_BATCH];
    std::vector<u8> flat;
    size_t n = 0;
    for (const OutFrame& f : frames) {
        sk_buff* skb = f.skb;
        if (skb_is_nonlinear(skb)) {
            if (n)
                d->io(d->ctx, iov, n);
            n = 0;
            flat.resize(frame_bytes(f));
            std::memcpy(flat.data(), skb->data - f.pre, f.pre);
            if (skb_copy_bits(skb, 0, flat.data() + f.pre, static_cast<int>(skb->len)) == 0) {
                iovec one = {flat.data(), flat.size()};
                d->io(d->ctx, &one, 1);
            } else {
                d->lost.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        iov[n++] = {skb->data - f.pre, frame_bytes(f)};
        if (n == IOV_BATCH) {
            d->io(d->ctx, iov, n);
            n = 0;
        }
    }
    if (n)
        d->io(d->ctx, iov, n);
    for (const OutFrame& f : frames)
        kfree_skb(f.skb);
}

size_t bytes_of(const Frames& frames)
{
    size_t n = 0;
    for (const OutFrame& f : frames)
        n += frame_bytes(f);
    return n;
}

void writer_main(OutDev* d)
{
    host_thread_name(d->name);
    std::unique_lock<std::mutex> g(d->lock);
    for (;;) {
        d->work.wait(g, [d] { return d->stop || !d->queue.empty(); });
        if (d->queue.empty())
            return; // stopped, and everything written
        Frames frames;
        frames.swap(d->queue.front());
        d->queue.pop_front();
        d->writing = true;
        g.unlock();
        const size_t len = bytes_of(frames);
        write_frames(d, frames);
        frames.clear();
        g.lock();
        d->writing = false;
        d->queued_bytes -= len;
        if (d->spare.size() < SPARE_MAX)
            d->spare.push_back(std::move(frames));
        if (!d->waiters.empty() && d->queued_bytes <= QUEUE_LIMIT_BYTES / 2) {
            for (LoopSource* s : d->waiters)
                loop_wake(s);
            d->waiters.clear();
        }
    }
}

// Hands the taken frames to the writer; true when its queue is full now.
bool hand_over(OutDev* d, LoopSource* src)
{
    bool wake, full;
    {
        std::lock_guard<std::mutex> g(d->lock);
        wake = !d->writing && d->queue.empty();
        d->queued_bytes += bytes_of(d->taken);
        d->queue.emplace_back();
        if (!d->spare.empty()) {
            d->queue.back().swap(d->spare.back());
            d->spare.pop_back();
        }
        d->queue.back().swap(d->taken);
        full = d->queued_bytes > QUEUE_LIMIT_BYTES;
        if (full && src)
            d->waiters.push_back(src);
    }
    // After the unlock: the woken writer does not find the lock still held.
    if (wake)
        d->work.notify_one();
    return full && src;
}

bool writer_idle(OutDev* d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return !d->writing && d->queue.empty();
}

// Takes every device's pending frames into its taken list; the devices
// that had some, in the order they first got one.
void take_pending(std::vector<OutDev*>& devs)
{
    kernel_cpu_lock();
    devs.swap(gDirty);
    for (OutDev* d : devs) {
        d->taken.swap(d->pending);
        d->dirty = false;
    }
    kernel_cpu_unlock();
}

thread_local std::vector<OutDev*> tFlushing;

} // namespace

OutDev* out_dev_new(out_io_fn io, void* ctx, const char* dev_name, bool writer)
{
    OutDev* d = new OutDev;
    d->io = io;
    d->ctx = ctx;
    std::snprintf(d->name, sizeof d->name, "quvd-wr-%s", dev_name);
    d->has_writer = writer;
    if (writer)
        d->writer = std::thread(writer_main, d);
    std::lock_guard<std::mutex> g(gDevsLock);
    gDevs.push_back(d);
    return d;
}

unsigned long out_dev_free(OutDev* d)
{
    if (!d)
        return 0;
    {
        std::lock_guard<std::mutex> g(gDevsLock);
        gDevs.erase(std::find(gDevs.begin(), gDevs.end(), d));
    }
    // What the module sent last (at its unload, say) still goes out.
    kernel_cpu_lock();
    d->taken.swap(d->pending);
    if (d->dirty) {
        for (size_t i = 0; i < gDirty.size(); i++)
            if (gDirty[i] == d)
                gDirty.erase(gDirty.begin() + static_cast<long>(i));
        d->dirty = false;
    }
    kernel_cpu_unlock();
    if (d->has_writer) {
        if (!d->taken.empty())
            (void)hand_over(d, nullptr);
        {
            std::lock_guard<std::mutex> g(d->lock);
            d->stop = true;
        }
        d->work.notify_one();
        d->writer.join();
    } else {
        write_frames(d, d->taken);
    }
    const unsigned long lost = d->lost.load();
    delete d;
    return lost;
}

void out_frame(OutDev* d, sk_buff* skb, size_t pre)
{
    if (!kernel_cpu_lock_held())
        kernel_bug("out_frame outside a softirq section");
    d->pending.push_back({skb, pre});
    if (!d->dirty) {
        d->dirty = true;
        gDirty.push_back(d);
        // Another thread's frame: the loop puts it out.
        if (!loop_on_thread())
            loop_kick();
    }
}

bool out_flush(LoopSource* src, bool idle)
{
    std::vector<OutDev*>& devs = tFlushing;
    take_pending(devs);
    bool full = false;
    for (OutDev* d : devs) {
        if (!d->has_writer || (idle && writer_idle(d))) {
            write_frames(d, d->taken);
            d->taken.clear();
        } else {
            full = hand_over(d, src) || full;
        }
    }
    devs.clear();
    return full;
}

void out_forget_waiters()
{
    std::lock_guard<std::mutex> g(gDevsLock);
    for (OutDev* d : gDevs) {
        std::lock_guard<std::mutex> dg(d->lock);
        d->waiters.clear();
    }
}
