// quvd: the quv module on a Linux host. What the daemon's parts offer each
// other. Every part talks to the module only through the kernel layer's host
// side (kernel/host.h), as a real machine's hardware and system calls would.
//
// Contexts, as on the unit:
//   - TAP reader thread: the stack's transmits into quv0, up to 64 KiB of a
//     batch per softirq section (kernel_dev_stack_xmit enters it), large
//     TCP sends among them cut into segments there by gennet;
//   - packet reader thread per real interface: received frames and copies of
//     other programs' sends, up to 32 of a ring block per softirq section
//     (kernel_netif_*). Either reader, when it has a backlog, also runs the
//     other's waiting input at the end of its sections (InputSource, below);
//   - clock thread: timers, in softirq context (kernel_run_timers_until);
//   - FUSE worker threads: file operations, in process context;
//   - link thread: the host's link changes (quv0 up or down opens or closes
//     the driver), in process context.
// Beside them, as a machine's DMA engines, threads that run no module code
// and touch no kernel object: a TAP fetcher per TAP (reads ahead of its
// reader) and a writer per device (puts out the frames the module sent).
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <map>
#include <string>

#include "kernel/host.h"
#include "kernel/spinlock.h"

struct sk_buff;

// ---- log.cpp: the kernel log's sink, and quvd's own messages -------------

// Installs the printk sink: stderr with kernel-log timestamps, or syslog.
void log_init(bool use_syslog);
// Writes out a line still waiting for its "\n" (at exit).
void log_flush();
// One line of quvd's own ("quvd: " prefixed) to stderr, and to syslog when
// it is in use.
void host_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void host_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Names the calling thread (at most 15 characters are kept), so that top -H
// and perf tell quvd's threads apart.
inline void host_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- clock.cpp: jiffies from CLOCK_MONOTONIC, timers every tick ---------

void clock_start();
void clock_stop();

// ---- tap.cpp: quv0 as a TAP device --------------------------------------

// Installs the hook that gives every device the module registers a TAP.
void tap_install();
// After init_module: sets each TAP's address, MTU 1500, brings it up and
// starts its reader. 0, or -1 with the reason already reported.
int tap_finish();
// Before cleanup_module: stops the readers and takes the devices down.
void tap_stop();
// The host's link of interface ifindex went up or down: a TAP's driver is
// opened or closed to match (process context).
void tap_link_changed(int ifindex, bool up);

// ---- packet.cpp: real interfaces (eth1) through AF_PACKET --------------

// Installs the resolver that lets dev_get_by_name find real interfaces;
// names maps the module's interface names to the host's (absent: same name).
void packet_install(const std::map<std::string, std::string>& names);
// Before cleanup_module: no frame is delivered from the wire any more.
void packet_stop_readers();
// After cleanup_module: stops the readers and removes the interfaces.
void packet_shutdown();
// A host interface of that name has index ifindex now: one that was removed
// and made again is taken again.
void packet_link_changed(int ifindex, const char* host_name);

// ---- link.cpp: the host's link changes, from netlink -------------------

using link_change_fn = void (*)(int ifindex, const char* name, bool up);
// Starts a thread that hands every link change to fn. 0, or -1 (reported).
int link_watch_start(link_change_fn fn);
void link_watch_stop();

// ---- batch.cpp: frames to the devices, each through its writer thread --

// One device's way out: writes n whole frames in order, counting failures.
// Runs on the device's writer thread.
using batch_io_fn = void (*)(void* ctx, const iovec* frames, size_t n);
struct OutDev;
// Starts the device's writer, a thread named after the device.
OutDev* batch_dev_new(batch_io_fn io, void* ctx, const char* dev_name = "");
// Writes out what is still queued, stops the writer and frees the queue.
// The number of frames lost because they could not be copied.
unsigned long batch_dev_free(OutDev* d);
// A frame for the device: pre bytes before skb->data and the frame. A copy
// joins the device's queue: at the end of the batch when inside one,
// otherwise at once. The caller keeps skb.
void batch_frame(OutDev* d, sk_buff* skb, size_t pre);
// Inside a softirq section (nested calls count): frames are held until the
// outermost batch_end, which queues them, still in the section; batch_send,
// right after the section, waits while a queue it fed is deep.
void batch_begin();
void batch_end();
void batch_send();

// Input that waits for the processor: the wire's ring, a TAP's frames read
// ahead. Its thread runs it in sections of its own. A reader that still has
// a backlog after its section runs, before the section ends, one budget of
// each other source's waiting input, as a uniprocessor runs the pending
// softirq work whenever a section ends. Otherwise that reader runs section
// after section while the other waits for the processor, for milliseconds:
// the acknowledgements of a TCP stream wait with it. A reader without a
// backlog lets the others run their input in their own threads.
struct InputSource {
    // Runs up to one budget of the waiting input, under the processor lock
    // and inside the caller's batch.
    void (*run)(void* ctx);
    void* ctx;
};
// False when all slots are taken: s then runs in its own thread's sections
// only.
bool input_source_add(InputSource* s);
// Once it returns, no section runs s. Not under the processor lock.
void input_source_remove(InputSource* s);
// Inside a section: runs every source but self.
void input_run_waiting(const InputSource* self);

// Runs fn in one softirq section whose frames leave in one batch after it.
template <typename F> void batch_section(F&& fn)
{
    kernel_softirq_enter();
    batch_begin();
    fn();
    batch_end();
    kernel_softirq_exit();
    batch_send();
}

// ---- gro.cpp: runs of TCP segments merged before a TAP write -----------

// The virtio-net header in front of each frame on a TAP opened with
// IFF_VNET_HDR (the legacy 10-byte layout, host byte order).
// <linux/virtio_net.h> itself does not compile as C++ (a member named class).
struct tap_vnet_hdr {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;     // Ethernet + IP + TCP headers
    u16 gso_size;    // payload bytes per segment
    u16 csum_start;  // where the checksum's coverage starts
    u16 csum_offset; // where the checksum goes, from csum_start
};
static_assert(sizeof(tap_vnet_hdr) == 10);
constexpr u8 VNET_HDR_F_NEEDS_CSUM = 1;
constexpr u8 VNET_HDR_GSO_NONE = 0;
constexpr u8 VNET_HDR_GSO_TCPV4 = 1;
constexpr u8 VNET_HDR_GSO_UDP = 3;
constexpr u8 VNET_HDR_GSO_TCPV6 = 4;
constexpr u8 VNET_HDR_GSO_ECN = 0x80; // on top of a TCP type: the flow uses ECN
// The kernel's offload description for a frame's virtio-net header, or
// false when the header asks for what the TAP does not offer (UDP
// segmentation, an unknown type, the ECN flag without segmentation). The
// offsets are checked against the frame by the kernel.
inline bool tap_vnet_offload(const tap_vnet_hdr& vh, kernel_xmit_offload* off)
{
    *off = {};
    if (vh.flags & VNET_HDR_F_NEEDS_CSUM) {
        off->needs_csum = true;
        off->csum_start = vh.csum_start;
        off->csum_offset = vh.csum_offset;
    }
    if (vh.gso_type == VNET_HDR_GSO_NONE)
        return true;
    const u16 ecn = (vh.gso_type & VNET_HDR_GSO_ECN) ? SKB_GSO_TCP_ECN : 0;
    switch (vh.gso_type & static_cast<u8>(~VNET_HDR_GSO_ECN)) {
    case VNET_HDR_GSO_TCPV4:
        off->gso_type = SKB_GSO_TCPV4 | ecn;
        break;
    case VNET_HDR_GSO_TCPV6:
        off->gso_type = SKB_GSO_TCPV6 | ecn;
        break;
    case VNET_HDR_GSO_UDP: // not offered
    default:
        return false;
    }
    off->gso_size = vh.gso_size;
    off->hdr_len = vh.hdr_len;
    return true;
}

// The most segments one merge takes, and the most header bytes it makes.
constexpr size_t GRO_MAX_SEGS = 64;
constexpr size_t GRO_HDR_MAX = 14 + 20 + 32;

// Looks at frames[0..n) (n at most GRO_MAX_SEGS): when frames[0] starts a
// run of in-order segments of one TCP/IPv4 flow that may be merged into a
// frame of at most cap bytes, returns the number of frames merged (2 or
// more). The merged frame is then the headers written to hdr (*hdr_len
// bytes) followed by the payloads that payloads[0..k) point at, inside the
// frames themselves, so no payload is copied; *vh is its GSO description.
// Otherwise returns 1 and touches nothing: frames[0] goes out alone. Reads
// stay inside each iovec.
size_t gro_merge(const iovec* frames, size_t n, size_t cap, u8 hdr[GRO_HDR_MAX], size_t* hdr_len, iovec* payloads,
                 tap_vnet_hdr* vh);

// ---- fusedev.cpp: the four device files --------------------------------

// Checks the directory (creating it when missing) and mounts the files.
// 0, or -1 with the reason already reported.
int fusedev_mount(const std::string& dir);
// Starts serving requests (after init_module).
int fusedev_start();
// True when the mount ended from outside (someone unmounted it).
bool fusedev_ended();
// Ends blocked requests, stops serving, unmounts and releases every file
// that clients left open.
void fusedev_stop();
