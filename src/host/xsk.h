// The wire's AF_XDP path: quvd's XDP program on the interface sends tunnel
// frames addressed to this unit to one AF_XDP socket per receive queue, in
// copy mode; everything else goes on to the host's stack. Used by the
// packet I/O (packet_io.cpp) beside its packet socket, which the operator
// chose it for (quvd --wire xdp) and which stays the fallback.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "packet_io.h"

struct Xsk;

// Attaches the program to the interface (natively where its driver has
// XDP, else in generic mode; a program an earlier quvd left behind is
// removed first) and opens a socket on each receive queue, each watched by
// epfd. They take nothing until xsk_set_receiving. NULL with *why set to
// a reason for the log when the host refuses any of it.
Xsk* xsk_open(int ifindex, int epfd, std::string* why);
// Detaches the program and closes the sockets.
void xsk_close(Xsk* x);
// How the interface is run, for the log: "native XDP, 2 receive queues".
std::string xsk_describe(const Xsk* x);

// Starts or stops taking the tunnel frames (stopped, they go to the host's
// stack). 0 or -errno.
int xsk_set_receiving(Xsk* x, bool on);

// Hands up to max of the frames waiting on the sockets to fn, as pio_take
// does (never outgoing ones); a frame that waited longer than max_wait_ns
// (by the stamp the program puts in front of it) is dropped and counted
// instead. The number taken, dropped ones included.
size_t xsk_take(Xsk* x, size_t max, int64_t max_wait_ns, pio_deliver fn, void* ctx);

// Puts frames[0..n) on the wire through the first queue's socket, in
// order; false for a frame it cannot take (longer than a buffer), which
// the caller sends another way. Sent and refused frames are counted. One
// thread at a time. 0 or the -errno of the first failure.
int xsk_send(Xsk* x, const iovec* frames, size_t n);
// Whether xsk_send takes a frame of len bytes.
bool xsk_fits(size_t len);

struct XskStats {
    unsigned long rx_frames;
    unsigned long rx_bad; // without the program's stamp, or cut
    unsigned long rx_late;
    unsigned long rx_kernel_drops; // refused by the host kernel (no room, too long)
    unsigned long rx_waiting;
    unsigned long tx_frames;
    unsigned long tx_bytes; // of the frames sent
    unsigned long tx_errors;
};
XskStats xsk_stats(Xsk* x);

// The frame a receive descriptor (addr, len) names in a UMEM of umem_size
// bytes whose buffers are chunk bytes each; false when any of it lies
// outside the descriptor's buffer. The host kernel writes descriptors,
// but every one is checked before a byte behind it is read.
bool xsk_desc_frame(const uint8_t* umem, size_t umem_size, size_t chunk, uint64_t addr, uint32_t len, PioFrame* f);
