// Raw frame I/O on one real interface: the one place that knows how frames
// reach the wire. Receiving runs through a TPACKET_V3 ring (the host kernel
// fills blocks of frames, one wake-up per block) and sending takes batches
// (one system call for many frames).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct PacketIo;

// Opens raw access to the interface with the given index; it receives
// nothing until pio_set_receiving. NULL with *err set (an errno) on failure.
PacketIo* pio_open(int ifindex, int* err);
void pio_close(PacketIo* io);

// Starts or stops taking every frame of the interface (received ones and
// copies of what other programs send; never our own sends). 0 or -errno.
int pio_set_receiving(PacketIo* io, bool on);

// Moves the socket to the interface that now has the given index (the
// interface was removed and made again), receiving as before. 0 or -errno.
int pio_rebind(PacketIo* io, int ifindex);
int pio_ifindex(const PacketIo* io);

// Puts n frames on the wire in this order, frames[i] the whole of frame i,
// in as few system calls as the host allows. A frame the host refuses is
// counted (tx_errors) and the rest still go. 0 when all went, else the
// -errno of the first failure.
int pio_send_batch(PacketIo* io, const iovec* frames, size_t n);

// A frame taken from the interface: outgoing when another program sent it.
// The bytes stay valid only during the pio_deliver call.
struct PioFrame {
    const uint8_t* data;
    size_t len;
    bool outgoing;
};

// Frames in the order the wire gave them (at least one).
using pio_deliver = void (*)(void* ctx, const PioFrame* frames, size_t n);

// Waits until the ring has frames for pio_take or stop_fd becomes
// readable; false when stop_fd ended the wait. It may return with nothing
// to take (another thread took it first).
bool pio_wait(PacketIo* io, int stop_fd);

// Hands up to max of the waiting frames to fn, in one or more calls, and
// gives each block back to the host kernel once all of its frames are
// taken. Under the processor lock, which also orders the calls from
// different threads. The number of frames taken.
size_t pio_take(PacketIo* io, size_t max, pio_deliver fn, void* ctx);

struct PacketIoStats {
    unsigned long rx_frames;
    unsigned long rx_truncated; // longer than a block of the ring, dropped
    unsigned long rx_kernel_drops; // dropped by the host kernel (ring full)
    unsigned long tx_frames;
    unsigned long tx_errors;
};
PacketIoStats pio_stats(PacketIo* io);
