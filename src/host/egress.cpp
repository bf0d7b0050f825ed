// The per-device egress queue: frames leaving quvd for a device (the wire
// through a packet socket, the host stack through a TAP).
//
// The module sends inside softirq sections, under the processor lock: a
// frame is copied to the end of a pending chunk of its device and flow
// (see below) there, in the order of the lock, and its buffer is freed at
// once. A chunk is one run of memory that the writer streams through and
// that is used again and again, which costs the writer's send less than
// frames read from buffers all over the heap, and keeps every kernel
// object on the loop's side. After each section the loop puts the pending
// frames out (egress_flush):
//   - itself, when nothing else waits for it and the device's writer has
//     nothing queued: a lone frame costs no thread wake-up;
//   - otherwise through the device's writer thread, if it has one, as a
//     card's DMA runs beside the processor: the host kernel's work behind a
//     send (the peer's receive on a veth) then runs on another processor
//     while the loop goes on.
// Frames other threads make the module send (a FUSE write, an ioctl) join
// the same lists and wake the loop to put them out.
//
// A writer's queue is bounded in bytes, a millisecond or two of a device
// that keeps the writer busy, as a driver's byte queue limit bounds what
// waits in the card: a source whose section left a queue full, with a
// quantum of its own in it, waits out of the loop's rounds until the writer
// has written half of it.
//
// What waits for the writer is kept by flow, the flow being the source
// whose section sent it (a TAP queue, onto which the host's stack hashed
// its flows; the wire's receive; the tick; other threads together), and
// the writer takes the flows in turn, a quantum of bytes each (deficit
// round robin), with flows that had nothing queued first (the new flows
// of fq_codel): a ping or an acknowledgement waits for the chunk being
// written (CHUNK_FRAMES at most), not behind the backlog a bulk stream
// keeps in the queue. The frames of one flow leave in the order they were
// sent; a frame split in two is one section's, so its halves stay in order
// too, and they share a chunk (the first is sent with_next): the receiver
// keeps a waiting half only while a bounded number of its source's later
// halves pass, and a turn of other flows between the two could outlast it.
#include "egress.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/host.h"
#include "log.h"
#include "loop.h"

namespace {

// A writer's queue: enough that the loop's next sections reach it before it
// runs dry under a stream (half of it left the wire's writer idle at
// times), and little enough that what waits in it stays short. A change of
// it is judged by the streams of make bench-e2e.
constexpr size_t QUEUE_LIMIT_BYTES = 512u << 10;
// A flow's share of a turn of the writer: about two of a TAP queue's
// sections (its quantum of the stack's bytes, and the tunnel's headers on
// them).
constexpr long FLOW_QUANTUM = 64 << 10;
// Flows told apart; more sources share flows (never reordering either).
constexpr size_t FLOWS_MAX = 32;
constexpr size_t IOV_BATCH = 64;
// Frames of a chunk at most: the writer chooses the next flow after each
// chunk, so that a new flow waits for at most this many frames of another.
constexpr size_t CHUNK_FRAMES = 32;
constexpr size_t SPARE_MAX = 32;

} // namespace

// Makes a vector's new bytes without zeroing them: a frame's room is written
// whole as soon as it is made. (Outside the anonymous namespace: Egress,
// which holds such vectors, is not in it either.)
template <typename T>
struct UninitAlloc : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAlloc<U>;
    };
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Frames one after the other, frame i ending at ends[i].
struct Chunk {
    std::vector<u8, UninitAlloc<u8>> bytes;
    std::vector<size_t> ends;
    void swap(Chunk& o)
    {
        bytes.swap(o.bytes);
        ends.swap(o.ends);
    }
    void clear()
    {
        bytes.clear();
        ends.clear();
    }
    bool empty() const { return ends.empty(); }
};

// Frames of one flow sent one after the other: a section's, or another
// thread's.
struct Run {
    const void* flow = nullptr;
    Chunk c;
    bool held = false; // its last frame keeps the next in its chunk
};

// Runs in the order their frames were sent. The first n are in use; the
// others are kept for their capacity.
struct Runs {
    std::vector<Run> runs;
    size_t n = 0;
    void swap(Runs& o)
    {
        runs.swap(o.runs);
        std::swap(n, o.n);
    }
    bool empty() const { return n == 0; }
    // The run a frame of flow goes to: the last one if it is flow's and
    // its chunk has fewer than max frames, or its last frame holds on to
    // the next.
    Run& tail_for(const void* flow, size_t max)
    {
        if (n && runs[n - 1].flow == flow && (runs[n - 1].c.ends.size() < max || runs[n - 1].held))
            return runs[n - 1];
        if (n == runs.size())
            runs.emplace_back();
        runs[n].flow = flow;
        runs[n].c.clear();
        return runs[n++];
    }
};

// The writer's queue of one flow: its chunks in the order handed over.
struct EgressFlow {
    const void* key = nullptr; // the source whose sections sent them
    std::deque<Chunk> chunks;
    size_t bytes = 0;    // in chunks
    long deficit = 0;    // bytes it may still write in this turn
    bool listed = false; // in new_flows or old_flows
};

struct Egress {
    egress_io_fn io = nullptr;
    void* ctx = nullptr;
    char name[16] = {}; // the writer thread's
    // Under the processor lock: what the module sent since the last flush.
    Runs pending;
    bool dirty = false; // listed in gDirty
    // The loop's: the frames taken for this flush.
    Runs taken;
    // The writer's queue.
    bool has_writer = false;
    std::mutex lock;
    std::condition_variable work;
    // Flows with chunks come in new_flows (had nothing queued) or in
    // old_flows (the bulk); a flow is in at most one of them.
    std::array<EgressFlow, FLOWS_MAX> flows;
    size_t nflows = 0;
    std::deque<EgressFlow*> new_flows, old_flows;
    size_t queued_chunks = 0;
    std::vector<Chunk> spare; // emptied chunks, kept for their capacity
    size_t queued_bytes = 0;
    bool writing = false;
    bool stop = false;
    std::vector<LoopSource*> waiters; // sources waiting for room
    std::thread writer;
    std::atomic<unsigned long> lost{0};
};

namespace {

// Under the processor lock: the devices with pending frames.
std::vector<Egress*> gDirty;
// Every output, for egress_forget_waiters.
std::mutex gDevsLock;
std::vector<Egress*> gDevs;

// Writes a chunk's frames in order, IOV_BATCH to a call.
void write_chunk(Egress* d, const Chunk& c)
{
    iovec iov[IOV_BATCH];
    size_t n = 0, start = 0;
    for (size_t end : c.ends) {
        iov[n++] = {const_cast<u8*>(c.bytes.data() + start), end - start};
        start = end;
        if (n == IOV_BATCH) {
            d->io(d->ctx, iov, n);
            n = 0;
        }
    }
    if (n)
        d->io(d->ctx, iov, n);
}

// Copies pre bytes before skb->data and the frame to the end of c; a frame
// whose non-linear part cannot be read is counted in d->lost.
void append(Egress* d, Chunk& c, const sk_buff* skb, size_t pre)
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

// The flow of key, under d->lock; sources beyond FLOWS_MAX share the
// flows by a hash of their key.
EgressFlow* flow_of(Egress* d, const void* key)
{
    for (size_t i = 0; i < d->nflows; i++)
        if (d->flows[i].key == key)
            return &d->flows[i];
    if (d->nflows < FLOWS_MAX) {
        d->flows[d->nflows].key = key;
        return &d->flows[d->nflows++];
    }
    const auto h = static_cast<u64>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return &d->flows[(h >> 32) % FLOWS_MAX];
}

// The flow whose next chunk the writer takes, under d->lock, with at least
// one chunk queued: deficit round robin over the flows, new ones first. A
// flow whose turn is used up goes to the end of old_flows with another
// quantum; a new flow found empty waits there too while others have
// chunks (so that a flow cannot stay new by sending whenever it has just
// emptied), an old one found empty leaves.
EgressFlow* next_flow(Egress* d)
{
    for (;;) {
        std::deque<EgressFlow*>& head = d->new_flows.empty() ? d->old_flows : d->new_flows;
        EgressFlow* f = head.front();
        if (f->deficit <= 0) {
            f->deficit += FLOW_QUANTUM;
            head.pop_front();
            d->old_flows.push_back(f);
        } else if (f->chunks.empty()) {
            const bool was_new = &head == &d->new_flows;
            head.pop_front();
            if (was_new && !d->old_flows.empty())
                d->old_flows.push_back(f);
            else
                f->listed = false;
        } else {
            return f;
        }
    }
}

void writer_main(Egress* d)
{
    host_thread_name(d->name);
    std::unique_lock<std::mutex> g(d->lock);
    for (;;) {
        d->work.wait(g, [d] { return d->stop || d->queued_chunks; });
        if (!d->queued_chunks)
            return; // stopped, and everything written
        EgressFlow* f = next_flow(d);
        Chunk c;
        c.swap(f->chunks.front());
        f->chunks.pop_front();
        d->queued_chunks--;
        f->deficit -= static_cast<long>(c.bytes.size());
        f->bytes -= c.bytes.size();
        d->writing = true;
        g.unlock();
        write_chunk(d, c);
        const size_t len = c.bytes.size();
        c.clear();
        g.lock();
        d->writing = false;
        d->queued_bytes -= len;
        if (d->spare.size() < SPARE_MAX)
            d->spare.push_back(std::move(c));
        if (!d->waiters.empty() && d->queued_bytes <= QUEUE_LIMIT_BYTES / 2) {
            for (LoopSource* s : d->waiters)
                loop_wake(s);
            d->waiters.clear();
        }
    }
}

// Hands the taken frames to the writer, each run to its flow; true when
// the writer's queue is full now (src then waits for room).
bool hand_over(Egress* d, LoopSource* src)
{
    bool wake, full;
    {
        std::lock_guard<std::mutex> g(d->lock);
        wake = !d->writing && !d->queued_chunks;
        for (size_t i = 0; i < d->taken.n; i++) {
            Run& r = d->taken.runs[i];
            d->queued_bytes += r.c.bytes.size();
            EgressFlow* f = flow_of(d, r.flow);
            f->bytes += r.c.bytes.size();
            f->chunks.emplace_back();
            if (!d->spare.empty()) {
                f->chunks.back().swap(d->spare.back());
                d->spare.pop_back();
            }
            f->chunks.back().swap(r.c);
            d->queued_chunks++;
            if (!f->listed) {
                f->listed = true;
                f->deficit = FLOW_QUANTUM;
                d->new_flows.push_back(f);
            }
        }
        d->taken.n = 0;
        // Only a source whose own flow holds a quantum waits: the flows
        // that fill the queue, not one that sends now and then.
        full =
            src && d->queued_bytes > QUEUE_LIMIT_BYTES && flow_of(d, src)->bytes >= static_cast<size_t>(FLOW_QUANTUM);
        if (full)
            d->waiters.push_back(src);
    }
    // After the unlock: the woken writer does not find the lock still held.
    if (wake)
        d->work.notify_one();
    return full;
}

// The loop writes the taken frames itself.
void write_taken(Egress* d)
{
    for (size_t i = 0; i < d->taken.n; i++) {
        write_chunk(d, d->taken.runs[i].c);
        d->taken.runs[i].c.clear();
    }
    d->taken.n = 0;
}

bool writer_idle(Egress* d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return !d->writing && !d->queued_chunks;
}

// Takes every device's pending frames into its taken list; the devices
// that had some, in the order they first got one.
void take_pending(std::vector<Egress*>& devs)
{
    kernel_cpu_lock();
    devs.swap(gDirty);
    for (Egress* d : devs) {
        d->taken.swap(d->pending);
        d->dirty = false;
    }
    kernel_cpu_unlock();
}

thread_local std::vector<Egress*> tFlushing;

} // namespace

Egress* egress_new(egress_io_fn io, void* ctx, const char* dev_name, bool writer)
{
    static const LoopAfter after{egress_flush, egress_forget_waiters};
    loop_set_after(&after);
    Egress* d = new Egress;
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

unsigned long egress_free(Egress* d)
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
        write_taken(d);
    }
    const unsigned long lost = d->lost.load();
    delete d;
    return lost;
}

void egress_frame(Egress* d, sk_buff* skb, size_t pre, bool with_next)
{
    if (!kernel_cpu_lock_held())
        kernel_bug("egress_frame outside a softirq section");
    // The flow: the source whose section this is, or other threads.
    // Without a writer nothing waits to be overtaken: the loop writes a
    // section's frames in as few calls as it can.
    Run& r = d->pending.tail_for(loop_current(), d->has_writer ? CHUNK_FRAMES : SIZE_MAX);
    append(d, r.c, skb, pre);
    r.held = with_next;
    kfree_skb(skb);
    if (!d->dirty) {
        d->dirty = true;
        gDirty.push_back(d);
        // Another thread's frame: the loop puts it out.
        if (!loop_on_thread())
            loop_kick();
    }
}

bool egress_flush(LoopSource* src, bool idle)
{
    std::vector<Egress*>& devs = tFlushing;
    take_pending(devs);
    bool full = false;
    for (Egress* d : devs) {
        if (d->taken.empty())
            continue;
        if (!d->has_writer || (idle && writer_idle(d))) {
            write_taken(d);
        } else {
            full = hand_over(d, src) || full;
        }
    }
    devs.clear();
    return full;
}

void egress_forget_waiters()
{
    std::lock_guard<std::mutex> g(gDevsLock);
    for (Egress* d : gDevs) {
        std::lock_guard<std::mutex> dg(d->lock);
        d->waiters.clear();
    }
}
