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

// One batch of frames, in the order the wire gave them (at least one).
using pio_deliver = void (*)(void* ctx, const PioFrame* frames, size_t n);

// Waits until frames are there or stop_fd becomes readable, then hands the
// waiting frames to fn, one call per block of the ring. false when stop_fd
// ended the wait.
bool pio_receive(PacketIo* io, int stop_fd, pio_deliver fn, void* ctx);

struct PacketIoStats {
    unsigned long rx_frames;
    unsigned long rx_truncated; // longer than a block of the ring, dropped
    unsigned long rx_kernel_drops; // dropped by the host kernel (ring full)
    unsigned long tx_frames;
    unsigned long tx_errors;
};
PacketIoStats pio_stats(PacketIo* io);
