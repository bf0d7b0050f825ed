// The per-device egress queue: frames leaving quvd for a device, the wire
// through a packet socket, the host stack through a TAP (egress.cpp says how
// they leave and who waits).
#pragma once

#include <sys/uio.h>

#include <cstddef>

struct sk_buff;
struct LoopSource;

// A device's way out: writes n whole frames in this order, counting its own
// failures.
using egress_io_fn = void (*)(void* ctx, const iovec* frames, size_t n);
struct Egress;

// A device's output. With a writer, a thread named after the device takes
// the frames the loop hands it while the loop goes on; without, the loop
// writes them itself.
Egress* egress_new(egress_io_fn io, void* ctx, const char* dev_name, bool writer);
// Writes out what still waits, stops the writer and frees the output.
// Returns the frames that could not be written (unreadable buffers).
unsigned long egress_free(Egress* d);

// A frame for the device: pre bytes before skb->data and the frame. Takes
// skb. Under the processor lock (the module sends in a softirq section);
// the frame leaves with the next egress_flush, in the order of the calls
// among the frames of its flow: the loop source whose poll sends it
// (loop_current), or other threads together.
// with_next: the frame's partner comes next in this section (the first half
// of a split frame), and no frame of another flow goes between them.
void egress_frame(Egress* d, sk_buff* skb, size_t pre, bool with_next = false);

// On the loop's thread, after a section, without the processor lock: every
// frame sent since the last flush leaves, or goes to its device's writer.
// idle: nothing else is waiting for the loop, so a device whose writer has
// nothing to do is written at once by the loop (one wake-up less for a lone
// frame). True when a writer's queue that got frames is now full: src (may
// be null) is then woken with loop_wake once there is room.
bool egress_flush(LoopSource* src, bool idle);

// Once the loop has stopped: no writer wakes a source any more (the
// sources go before the outputs do).
void egress_forget_waiters();
