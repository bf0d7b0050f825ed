// Raw frame I/O on one real interface: the one place that knows how frames
// reach the wire. Receiving runs through a TPACKET_V2 ring, whose frames the
// host kernel hands over one at a time as they arrive (a lone frame wakes
// its reader at once; under load one wake-up finds many); sending takes
// batches (one system call for many frames).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct PacketIo;

// Opens raw access to the interface with the given index; it receives
// nothing until pio_set_receiving. NULL with *err set (an errno) on failure.
PacketIo* pio_open(int ifindex, int* err);
void pio_close(PacketIo* io);
// Readable (edge-triggered) when a frame arrives.
int pio_fd(const PacketIo* io);

// Takes the tunnel frames addressed to this unit through AF_XDP sockets
// from now on (xsk.h), everything else through the packet socket as
// before; before pio_fd is first asked (it names another descriptor
// then). 0 with *what saying how the interface runs, or -1 with *what the
// reason the host refused it: the packet socket carries everything then.
int pio_start_xdp(PacketIo* io, std::string* what);

// Starts or stops taking every frame of the interface (received ones and
// copies of what other programs send; never our own sends). 0 or -errno.
int pio_set_receiving(PacketIo* io, bool on);

// Moves the socket to the interface that now has the given index (the
// interface was removed and made again), receiving as before. 0 or -errno.
// With AF_XDP its sockets move too; where the new interface refuses them,
// the packet socket carries everything and *xdp_refused (if given) says why.
int pio_rebind(PacketIo* io, int ifindex, std::string* xdp_refused = nullptr);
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
using pio_deliver = void (*)(void* ctx, const PioFrame& frame);

// The frame that a filled receive-ring slot of slot_size bytes holds (its
// tpacket2 header, address and data); false when the header places the
// frame even partly outside the slot, or says it was cut.
bool pio_slot_frame(const uint8_t* slot, size_t slot_size, PioFrame* f);

// Hands up to max of the waiting frames to fn, one by one in wire order,
// and gives each slot back to the host kernel once fn has returned. Only
// one thread takes at a time. The number of frames taken (dropped ones
// included): fewer than max when the ring is empty.
size_t pio_take(PacketIo* io, size_t max, pio_deliver fn, void* ctx);

struct PacketIoStats {
    unsigned long rx_frames;
    unsigned long rx_truncated;    // longer than the host kernel would keep, dropped
    unsigned long rx_late;         // waited in the ring too long, dropped
    unsigned long rx_kernel_drops; // dropped by the host kernel (ring full)
    unsigned long rx_waiting;      // in the ring, not taken yet
    unsigned long tx_frames;
    unsigned long tx_errors;
    unsigned long tx_bytes; // of the frames sent
};
PacketIoStats pio_stats(PacketIo* io);
