// Raw frame I/O on one real interface: the one place that knows how frames
// reach the wire. Kept small so that a ring-based variant (TPACKET_V3,
// batched sends) can replace it without touching the rest of quvd.
#pragma once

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

// Puts one frame, Ethernet header first, on the wire. 0 or -errno.
int pio_send(PacketIo* io, const void* frame, size_t len);

// A frame taken from the interface: outgoing when another program sent it.
using pio_deliver = void (*)(void* ctx, const uint8_t* frame, size_t len, bool outgoing);

// Waits until frames are there or stop_fd becomes readable, then hands every
// waiting frame to fn. false when stop_fd ended the wait.
bool pio_receive(PacketIo* io, int stop_fd, pio_deliver fn, void* ctx);

struct PacketIoStats {
    unsigned long rx_frames;
    unsigned long rx_truncated; // longer than the receive buffer, dropped
    unsigned long rx_kernel_drops; // dropped by the host kernel (socket full)
    unsigned long tx_frames;
    unsigned long tx_errors;
};
PacketIoStats pio_stats(PacketIo* io);
