// Frames leaving quvd for a device (the wire through a packet socket, the
// host stack through a TAP). Inside a batch (one softirq section of a
// reader thread) the module's frames are copied to their device's queue;
// at the end of the section, still under the processor lock, the queues
// become this thread's in-flight batches, each holding its device's I/O
// lock, and once the section is over they are written out without the
// processor lock, as a network card's DMA runs beside the processor. The
// I/O lock, taken in the processor lock's order, keeps every device's
// frames in the order the module sent them; a thread sending outside a
// batch takes it too, so it waits for a batch still being written.
#include <sys/uio.h>

#include <mutex>
#include <vector>

#include "kernel/host.h"
#include "quvd.h"

struct OutDev {
    batch_io_fn io = nullptr;
    void* ctx = nullptr;
    std::mutex io_lock;
    // Queued frames: frame i ends at ends[i]; touched only under the
    // processor lock.
    std::vector<u8> bytes;
    std::vector<size_t> ends;
    bool listed = false; // in this thread's tQueued
};

namespace {

constexpr size_t MAX_DEVS = 8;
constexpr size_t IOV_MAX_BATCH = 64;

struct InFlight {
    OutDev* dev = nullptr;
    std::vector<u8> bytes;
    std::vector<size_t> ends;
};

thread_local int tDepth;
thread_local OutDev* tQueued[MAX_DEVS];
thread_local size_t tNQueued;
thread_local InFlight tFlight[MAX_DEVS];
thread_local size_t tNFlight;

// Hands frames to the device's I/O, up to IOV_MAX_BATCH a call; the
// caller holds d->io_lock.
void write_out(OutDev* d, const std::vector<u8>& bytes, const std::vector<size_t>& ends)
{
    iovec iov[IOV_MAX_BATCH];
    size_t n = 0, start = 0;
    for (size_t end : ends) {
        iov[n++] = {const_cast<u8*>(bytes.data() + start), end - start};
        start = end;
        if (n == IOV_MAX_BATCH) {
            d->io(d->ctx, iov, n);
            n = 0;
        }
    }
    if (n)
        d->io(d->ctx, iov, n);
}

// Copies pre bytes before skb->data and the frame into dst.
bool gather(sk_buff* skb, size_t pre, u8* dst)
{
    std::memcpy(dst, skb->data - pre, pre);
    if (!skb_is_nonlinear(skb)) {
        std::memcpy(dst + pre, skb->data, skb->len);
        return true;
    }
    return skb_copy_bits(skb, 0, dst + pre, static_cast<int>(skb->len)) == 0;
}

// Writes d's queued frames now, under the processor lock (this thread's
// list of queues is full).
void flush_now(OutDev* d)
{
    std::lock_guard<std::mutex> g(d->io_lock);
    write_out(d, d->bytes, d->ends);
    d->bytes.clear();
    d->ends.clear();
}

} // namespace

OutDev* batch_dev_new(batch_io_fn io, void* ctx)
{
    OutDev* d = new OutDev;
    d->io = io;
    d->ctx = ctx;
    return d;
}

void batch_dev_free(OutDev* d)
{
    if (!d)
        return;
    // A batch still being written by a reader thread ends first.
    d->io_lock.lock();
    d->io_lock.unlock();
    delete d;
}

void batch_frame(OutDev* d, sk_buff* skb, size_t pre)
{
    const size_t len = pre + skb->len;
    if (tDepth > 0) {
        if (!d->listed) {
            if (tNQueued == MAX_DEVS) {
                for (size_t i = 0; i < tNQueued; i++) {
                    flush_now(tQueued[i]);
                    tQueued[i]->listed = false;
                }
                tNQueued = 0;
            }
            tQueued[tNQueued++] = d;
            d->listed = true;
        }
        const size_t at = d->bytes.size();
        d->bytes.resize(at + len);
        if (gather(skb, pre, d->bytes.data() + at))
            d->ends.push_back(at + len);
        else
            d->bytes.resize(at);
        return;
    }
    std::lock_guard<std::mutex> g(d->io_lock);
    iovec iov;
    thread_local std::vector<u8> buf;
    if (!skb_is_nonlinear(skb)) {
        iov = {skb->data - pre, len};
    } else {
        buf.resize(len);
        if (!gather(skb, pre, buf.data()))
            return;
        iov = {buf.data(), len};
    }
    d->io(d->ctx, &iov, 1);
}

void batch_begin()
{
    if (!kernel_cpu_lock_held())
        kernel_bug("batch_begin outside a softirq section");
    ++tDepth;
}

void batch_end()
{
    if (--tDepth > 0)
        return;
    for (size_t i = 0; i < tNQueued; i++) {
        OutDev* d = tQueued[i];
        InFlight& f = tFlight[tNFlight++];
        d->io_lock.lock();
        f.dev = d;
        f.bytes.swap(d->bytes);
        f.ends.swap(d->ends);
        d->listed = false;
    }
    tNQueued = 0;
}

void batch_send()
{
    for (size_t i = 0; i < tNFlight; i++) {
        InFlight& f = tFlight[i];
        write_out(f.dev, f.bytes, f.ends);
        f.bytes.clear();
        f.ends.clear();
        f.dev->io_lock.unlock();
        f.dev = nullptr;
    }
    tNFlight = 0;
}
