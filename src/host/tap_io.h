// The TAP device's own system calls: the fds of its queues, the reads and
// writes of frames behind their virtio-net header, and the calls that set
// its address, MTU, link and carrier. It knows nothing of the kernel layer:
// tap.cpp joins it to the driver's device and its socket buffers.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct TapIo;

// Makes the TAP named name, one Ethernet frame behind a virtio-net header a
// read or write (IFF_TAP|IFF_NO_PI|IFF_VNET_HDR), with up to queues queues
// (IFF_MULTI_QUEUE; one on a kernel without multiqueue TAPs), and offers
// its stack checksum and TCP segmentation offload (without them, reported,
// the stack sums and segments itself). Only when no device of that name is
// there (IFF_TUN_EXCL: else a second quvd would join its queues). NULL with
// *err set (an errno) on failure.
TapIo* tapio_open(const char* name, unsigned int queues, int* err);
// Closes every queue: the device goes with its last one.
void tapio_close(TapIo* io);
unsigned int tapio_queues(const TapIo* io);
// Queue q's fd, non-blocking: readable when the stack sent a frame.
int tapio_fd(const TapIo* io, unsigned int q);

// Reads the next frame the stack sent on queue q: its header's first
// hdr_len bytes into hdr, the frame into buf (cap bytes). The bytes read,
// header included, or -errno: -EAGAIN when nothing waits, -EBADFD once the
// device was removed (`ip link del`).
ssize_t tapio_read(TapIo* io, unsigned int q, void* hdr, size_t hdr_len, void* buf, size_t cap);
// Writes one frame, its header first, gathered from iov[0..n), to queue q
// (a TAP takes one frame a write). 0 or -errno.
int tapio_write(TapIo* io, unsigned int q, const iovec* iov, int n);
// The queue of n that a frame from the tunnel is written to: a hash of its
// flow (IP addresses, protocol and, for TCP and UDP, ports; the same both
// ways), so that the TAP, which sends a flow out of the queue its frames
// last came in by, spreads the stack's flows over the queues. Other
// frames, and frames too short to tell, go to queue 0. Reads stay inside
// frame[0..len).
unsigned int tapio_flow_queue(const uint8_t* frame, size_t len, unsigned int n);

// The queues quvd has given the flows from the tunnel. The hash alone often
// puts two of a few flows in one queue (a ping and one of four streams, two
// times in five), and the ping then waits behind the stream's backlog in
// the TAP. Instead each new flow gets the queue that the fewest active
// flows use (frames of them came in the last TAP_FLOW_ACTIVE_NS), and keeps
// it while it is live (frames of it came in the last TAP_FLOW_IDLE_NS). A
// flow is kept in one of TAP_FLOW_PROBES slots from the one its hash names;
// one that finds them all held by live flows keeps to its hashed queue.
constexpr unsigned int TAP_FLOW_SLOTS = 1024;
constexpr unsigned int TAP_FLOW_PROBES = 8;
constexpr unsigned int TAP_FLOW_QUEUES_MAX = 64;
constexpr int64_t TAP_FLOW_ACTIVE_NS = 1'000'000'000;
constexpr int64_t TAP_FLOW_IDLE_NS = 10'000'000'000;
struct TapFlowSlot {
    uint32_t key;
    uint8_t queue;
    bool used;
    int64_t last_ns;
};
struct TapFlowMap {
    TapFlowSlot slots[TAP_FLOW_SLOTS] = {};
};
// The queue of n (at most TAP_FLOW_QUEUES_MAX count) that a frame from the
// tunnel is written to, at now_ns (a monotonic clock): as tapio_flow_queue
// for a frame it cannot tell (queue 0), else the flow's queue in m, given
// to it now if it has none. One thread at a time. Reads stay inside
// frame[0..len).
unsigned int tapio_map_queue(TapFlowMap* m, const uint8_t* frame, size_t len, unsigned int n, int64_t now_ns);
// Sets the carrier the stack sees (TUNSETCARRIER, since Linux 5.0). 0 or
// -errno.
int tapio_set_carrier(TapIo* io, bool on);

// The device named name, as `ip link set` would: its hardware address, its
// MTU, up. 0 or -errno.
int tapio_set_hwaddr(const char* name, const uint8_t mac[6]);
int tapio_set_mtu(const char* name, unsigned int mtu);
int tapio_set_up(const char* name);
// Its interface index, 0 when there is none.
int tapio_ifindex(const char* name);
