// Frames leaving quvd for a device (the wire through a packet socket, the
// host stack through a TAP). Each device has a writer thread that does its
// I/O, as a network card's DMA runs beside the processor: module code never
// waits for a system call that puts a frame out, and the host kernel's work
// behind that call (the peer's receive on a veth, the stack's TCP behind a
// TAP) runs on another processor.
//
// Inside a batch (one softirq section of a reader thread) the module's
// frames are copied to their device's pending chunk; at the end of the
// section, still under the processor lock, the chunks join their writers'
// queues. Outside a batch a frame joins the queue at once. Queue order is
// therefore the processor lock's order: every device's frames leave in the
// order the module sent them. After its section a reader waits while a
// queue is deep (the card's ring full), without the processor lock.
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/host.h"
#include "quvd.h"

namespace {

// Bytes a writer may have waiting before readers wait for it.
constexpr size_t QUEUE_MAX_BYTES = 2u << 20;
constexpr size_t MAX_DEVS = 8;
constexpr size_t IOV_MAX_BATCH = 64;
constexpr size_t SPARE_MAX = 8;

} // namespace

// Makes a vector's new bytes without zeroing them: the room for a frame is
// written whole as soon as it is made. (Outside the anonymous namespace:
// OutDev, which holds such vectors, is not in it either.)
template <typename T> struct UninitAlloc : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitAlloc<U>;
    };
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct OutDev {
    // Frames, frame i ending at ends[i].
    struct Chunk {
        std::vector<u8, UninitAlloc<u8>> bytes;
        std::vector<size_t> ends;
        void swap(Chunk& o)
        {
            bytes.swap(o.bytes);
            ends.swap(o.ends);
        }
    };

    batch_io_fn io = nullptr;
    void* ctx = nullptr;
    char name[16] = {}; // the writer thread's
    // Under the processor lock: the current batch's frames.
    Chunk pending;
    bool listed = false; // in this thread's tQueued
    // The writer's queue.
    std::mutex lock;
    std::condition_variable work, room;
    std::deque<Chunk> queue;
    std::vector<Chunk> spare; // emptied chunks, kept for their capacity
    size_t queued_bytes = 0;
    bool stop = false;
    std::thread writer;
    std::atomic<unsigned long> lost{0}; // frames that could not be copied
};

namespace {

using Chunk = OutDev::Chunk;

thread_local int tDepth;
thread_local OutDev* tQueued[MAX_DEVS];
thread_local size_t tNQueued;
thread_local OutDev* tPushed[MAX_DEVS]; // queues this section fed
thread_local size_t tNPushed;

// Hands a chunk's frames to the device's I/O, up to IOV_MAX_BATCH a call.
void write_out(OutDev* d, const Chunk& c)
{
    iovec iov[IOV_MAX_BATCH];
    size_t n = 0, start = 0;
    for (size_t end : c.ends) {
        iov[n++] = {const_cast<u8*>(c.bytes.data() + start), end - start};
        start = end;
        if (n == IOV_MAX_BATCH) {
            d->io(d->ctx, iov, n);
            n = 0;
        }
    }
    if (n)
        d->io(d->ctx, iov, n);
}

void writer_main(OutDev* d)
{
    host_thread_name(d->name);
    std::unique_lock<std::mutex> g(d->lock);
    for (;;) {
        d->work.wait(g, [d] { return d->stop || !d->queue.empty(); });
        if (d->queue.empty())
            return; // stopped, and everything written
        Chunk c;
        c.swap(d->queue.front());
        d->queue.pop_front();
        g.unlock();
        write_out(d, c);
        const size_t len = c.bytes.size();
        c.bytes.clear();
        c.ends.clear();
        g.lock();
        d->queued_bytes -= len;
        if (d->spare.size() < SPARE_MAX)
            d->spare.push_back(std::move(c));
        d->room.notify_all();
    }
}

// Moves c's frames to the end of d's queue (c is left empty).
void push(OutDev* d, Chunk& c)
{
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->queued_bytes += c.bytes.size();
        d->queue.emplace_back();
        if (!d->spare.empty()) {
            d->queue.back().swap(d->spare.back());
            d->spare.pop_back();
        }
        d->queue.back().swap(c);
    }
    // After the unlock: the woken writer does not find the lock still held.
    d->work.notify_one();
}

// Copies pre bytes before skb->data and the frame to the end of c; a frame
// whose fragments cannot be read is counted in d->lost.
void append(OutDev* d, Chunk& c, sk_buff* skb, size_t pre)
{
    const size_t at = c.bytes.size();
    const size_t len = pre + skb->len;
    c.bytes.resize(at + len);
    std::memcpy(c.bytes.data() + at, skb->data - pre, pre);
    bool ok = true;
    if (!skb_is_nonlinear(skb))
        std::memcpy(c.bytes.data() + at + pre, skb->data, skb->len);
    else
        ok = skb_copy_bits(skb, 0, c.bytes.data() + at + pre, static_cast<int>(skb->len)) == 0;
    if (ok) {
        c.ends.push_back(at + len);
    } else {
        c.bytes.resize(at);
        d->lost.fetch_add(1, std::memory_order_relaxed);
    }
}

// This section's pending chunks join their queues.
void push_queued()
{
    for (size_t i = 0; i < tNQueued; i++) {
        OutDev* d = tQueued[i];
        d->listed = false;
        if (d->pending.ends.empty())
            continue;
        push(d, d->pending);
        bool seen = false;
        for (size_t k = 0; k < tNPushed; k++)
            seen = seen || tPushed[k] == d;
        if (!seen && tNPushed < MAX_DEVS)
            tPushed[tNPushed++] = d;
    }
    tNQueued = 0;
}

} // namespace

OutDev* batch_dev_new(batch_io_fn io, void* ctx, const char* dev_name)
{
    OutDev* d = new OutDev;
    d->io = io;
    d->ctx = ctx;
    std::snprintf(d->name, sizeof d->name, "quvd-wr-%s", dev_name);
    d->writer = std::thread(writer_main, d);
    return d;
}

unsigned long batch_dev_free(OutDev* d)
{
    if (!d)
        return 0;
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->stop = true;
        d->work.notify_one();
    }
    d->writer.join();
    const unsigned long lost = d->lost.load();
    delete d;
    return lost;
}

void batch_frame(OutDev* d, sk_buff* skb, size_t pre)
{
    if (tDepth > 0) {
        if (!d->listed) {
            if (tNQueued == MAX_DEVS)
                push_queued();
            tQueued[tNQueued++] = d;
            d->listed = true;
        }
        append(d, d->pending, skb, pre);
        return;
    }
    // Outside a batch the caller holds the processor lock (dev_queue_xmit
    // runs in a softirq section) or is the only sender: the frame joins
    // the queue behind everything sent before it.
    Chunk c;
    append(d, c, skb, pre);
    if (!c.ends.empty())
        push(d, c);
}

void batch_begin()
{
    if (!kernel_cpu_lock_held())
        kernel_bug("batch_begin outside a softirq section");
    ++tDepth;
}

void batch_end()
{
    if (--tDepth == 0)
        push_queued();
}

void batch_send()
{
    for (size_t i = 0; i < tNPushed; i++) {
        OutDev* d = tPushed[i];
        std::unique_lock<std::mutex> g(d->lock);
        d->room.wait(g, [d] { return d->queued_bytes <= QUEUE_MAX_BYTES; });
    }
    tNPushed = 0;
}

namespace {
constexpr size_t MAX_SOURCES = 8;
std::atomic<InputSource*> gSources[MAX_SOURCES];
} // namespace

bool input_source_add(InputSource* s)
{
    for (auto& slot : gSources) {
        InputSource* none = nullptr;
        if (slot.compare_exchange_strong(none, s))
            return true;
    }
    return false;
}

void input_source_remove(InputSource* s)
{
    for (auto& slot : gSources) {
        InputSource* self = s;
        slot.compare_exchange_strong(self, nullptr);
    }
    // A section that loaded s holds the processor until it is done with it.
    kernel_cpu_lock();
    kernel_cpu_unlock();
}

void input_run_waiting(const InputSource* self)
{
    for (auto& slot : gSources) {
        InputSource* s = slot.load(std::memory_order_acquire);
        if (s && s != self)
            s->run(s->ctx);
    }
}
