// Frames leaving quvd for a device: the wire through a packet socket, the
// host stack through a TAP (out.cpp says how they leave and who waits).
#pragma once

#include <sys/uio.h>

#include <cstddef>

struct sk_buff;
struct LoopSource;

// A device's way out: writes n whole frames in this order, counting its own
// failures.
using out_io_fn = void (*)(void* ctx, const iovec* frames, size_t n);
struct OutDev;

// A device's output. With a writer, a thread named after the device takes
// the frames the loop hands it while the loop goes on; without, the loop
// writes them itself.
OutDev* out_dev_new(out_io_fn io, void* ctx, const char* dev_name, bool writer);
// Writes out what still waits, stops the writer and frees the output.
// Returns the frames that could not be written (unreadable buffers).
unsigned long out_dev_free(OutDev* d);

// A frame for the device: pre bytes before skb->data and the frame. Takes
// skb. Under the processor lock (the module sends in a softirq section);
// the frame leaves with the next out_flush, in the order of the calls.
void out_frame(OutDev* d, sk_buff* skb, size_t pre);

// On the loop's thread, after a section, without the processor lock: every
// frame sent since the last flush leaves, or goes to its device's writer.
// idle: nothing else is waiting for the loop, so a device whose writer has
// nothing to do is written at once by the loop (one wake-up less for a lone
// frame). True when a writer's queue that got frames is now full: src (may
// be null) is then woken with loop_wake once there is room.
bool out_flush(LoopSource* src, bool idle);

// Once the loop has stopped: no writer wakes a source any more (the
// sources go before the outputs do).
void out_forget_waiters();
