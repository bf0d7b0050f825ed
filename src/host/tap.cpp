// quv0 as a TAP device: the glue between the module's net_device and its
// socket buffers on one side and the TAP's system calls (tap_io.cpp) on the
// other. When the module registers a network device, the host
// gives it a TAP of the same name (IFF_TAP|IFF_NO_PI|IFF_VNET_HDR, so each
// read or write is one Ethernet frame behind a virtio-net header), with
// TAP_QUEUES queues (IFF_MULTI_QUEUE): the host's stack hashes its flows
// onto them, and the poll loop takes the queues in turn, a byte quantum
// each (deficit round robin), so that a lone frame of one flow waits behind
// at most one quantum of a bulk stream, never behind its whole backlog. The TAP
// offers its stack checksum and TCP segmentation offload, so that one read
// brings up to 64 KiB of a TCP send; the virtio-net header's description goes
// with the frame into the kernel, and gennet has the kernel layer complete
// the checksum and cut the segments (skb_gso_xmit) before the driver sees
// them. The stages of a frame:
//
//   host stack -> a TAP queue's fd -> the poll loop, a quantum of
//       TAP_QUANTUM bytes a softirq section (its overshoot paid back in the
//       next): one read a frame, straight into a socket buffer, its
//       offload description taken from its header -> kernel_dev_stack_xmit
//       -> gennet -> skb_gso_xmit (checksum, segmentation) -> the driver's
//       transmit; a stopped queue holds the frame until the driver wakes
//       the queue;
//   driver netif_rx -> tap_stack_rx (in the sender's section) -> the TAP's
//       output (egress.cpp), written after the section; runs of TCP segments
//       go as one GSO frame (gro.cpp). Each frame is written to its flow's
//       queue: the TAP sends a flow's frames out of the queue that last
//       took the flow's frames in, so quvd gives each new flow the queue
//       the fewest live flows use (tapio_map_queue), and one flow stays in
//       one queue (no frame of it overtakes another).
//
// The device goes when its descriptor closes, so nothing is left behind even
// when quvd dies. One removed under quvd (`ip link del quv0`) ends quvd:
// the module would run on as a dead tunnel.
//
// quv0's carrier follows the bound interface's, as a macvlan or vlan device
// follows its lower device (TUNSETCARRIER): the stack sees NO-CARRIER while
// the wire is down. Traffic on/off and the binding keep their own gates in
// the module. quv0's MTU as the host sets it is its device's MTU too.
#include "tap.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "egress.h"
#include "gro.h"
#include "kernel/host.h"
#include "log.h"
#include "loop.h"
#include "tap_io.h"
#include "vnet.h"

namespace {

constexpr unsigned int TAP_MTU = 1500;
// One read is one frame. The largest a GSO frame can be is an Ethernet
// header with a VLAN tag and an IPv6 header before 65535 bytes of payload;
// the margin above it lets a read that fills the buffer be taken as cut.
constexpr size_t TAP_FRAME_MAX = 14 + 4 + 40 + 65535;
constexpr size_t TAP_READ_MAX = TAP_FRAME_MAX + 1024;
// Room kept in front of a frame read, as the kernel layer keeps for the
// frames it makes.
constexpr unsigned int TAP_HEADROOM = 32;
// A frame read up to this long is copied into a buffer of its own size;
// a longer one keeps the read buffer.
constexpr size_t TAP_COPY_MAX = 2048;
// The queues of each TAP: flows from the host's stack spread over them.
constexpr unsigned int TAP_QUEUES = 8;
// A queue's share of a round, in bytes, and so the length of one softirq
// section: a large frame is cut into many segments, and a long section
// holds the processor (the wire's receive, acknowledgements among it, and
// another queue's ping) and the frames it sends (they leave when it ends).
// Half the largest frame: a queue whose last frame overshot its share sits
// out rounds until it has paid the overshoot back. A change of it is
// judged by the pings under the streams of make bench-e2e.
constexpr long TAP_QUANTUM = 32768;
// The largest frame a merge of segments makes: a full IP packet.
constexpr size_t TAP_MERGE_MAX = 14 + 65535;
// The loop writes the TAP itself: a writer thread beside it made the
// streams of make bench-e2e no faster (within their noise, also with every
// frame split) and added a hand-over to every frame.
constexpr bool TAP_WRITER = false;

struct Tap;

// One queue of a TAP, a source of the poll loop of its own.
struct TapQueue {
    Tap* tap = nullptr;
    unsigned int index = 0;
    LoopSource source{};
    // The loop's: the read buffer, a frame the driver refused because its
    // queue is stopped (sent first once the driver wakes the queue), and
    // what is left of the queue's quantum (below 0: overshot, paid back).
    sk_buff* readbuf = nullptr;
    sk_buff* held = nullptr;
    kernel_xmit_offload held_off{};
    long deficit = 0;
};

struct Tap {
    net_device* dev = nullptr;
    TapIo* io = nullptr;
    TapQueue queues[TAP_QUEUES];
    unsigned int nqueues = 0;
    Egress* egress = nullptr; // frames to the stack, written after each section
    TapFlowMap flows;         // the queue of each flow from the tunnel (egress's writes)
    bool read_failed = false; // reported once (the loop's)
    std::atomic<bool> up{false};
    // The host's link state reaches the driver: open while quv0 is up.
    int ifindex = 0;
    std::mutex link_lock;
    std::atomic<bool> open{false};
    std::mutex mac_lock; // the address last given to the TAP
    u8 mac[ETH_ALEN] = {};
    // Counted, not logged per frame.
    std::atomic<unsigned long> rx_write_errors{0};
    std::atomic<unsigned long> tx_dropped{0};
    // Reads whose offload could not be honoured, cut or without a header.
    std::atomic<unsigned long> tx_bad_reads{0};
    std::atomic<bool> own_addr_seen{false}; // reported once
    std::mutex carrier_lock;
    bool carrier = true;         // a TAP has its carrier once attached
    bool carrier_failed = false; // TUNSETCARRIER refused (reported once)
};

std::vector<Tap*> gTaps;
std::atomic<bool> gRemoved; // a TAP's device was removed under quvd
int gTapError;              // an error from the registration hook, reported by tap_finish

// Writes frames to the TAP, one write each (a TAP takes no more at once):
// a run of TCP segments merged into one GSO frame, gathered from where the
// segments lie, any other frame alone behind a zero header. A failed write
// counts every frame it carried.
void tap_write(void* ctx, const iovec* frames, size_t n)
{
    Tap* t = static_cast<Tap*>(ctx);
    u8 hdr[GRO_HDR_MAX];
    // A coarse clock: a flow's queue is kept for seconds.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    // The virtio-net header, the frame's (or the merged) headers, payloads.
    iovec iov[2 + GRO_MAX_SEGS];
    for (size_t i = 0; i < n;) {
        tap_vnet_hdr vh{};
        size_t hdr_len = 0;
        const size_t k =
            gro_merge(frames + i, std::min(n - i, GRO_MAX_SEGS), TAP_MERGE_MAX, hdr, &hdr_len, iov + 2, &vh);
        iov[0] = {&vh, sizeof vh};
        iov[1] = k > 1 ? iovec{hdr, hdr_len} : frames[i];
        const unsigned int q =
            tapio_map_queue(&t->flows, static_cast<const u8*>(frames[i].iov_base), frames[i].iov_len, t->nqueues, now);
        if (tapio_write(t->io, q, iov, static_cast<int>(k > 1 ? 2 + k : 2)) < 0)
            t->rx_write_errors.fetch_add(k, std::memory_order_relaxed);
        i += k;
    }
}

// A frame that the driver passes up to the stack, for the TAP: the bytes
// from its mac header (the Ethernet header, pulled off the data by
// eth_type_trans) to its end, written after the caller's section. Takes
// skb.
void tap_stack_rx(net_device* dev, sk_buff* skb)
{
    Tap* t = static_cast<Tap*>(dev->host_ctx);
    const u8* mac = skb_mac_header(skb);
    const size_t pre = (mac && mac >= skb->head && mac <= skb->data) ? static_cast<size_t>(skb->data - mac) : 0;
    // Two units with the same address: the stack takes the other's frames
    // as its own echo, and the endpoint table learns the unit itself.
    if (t && pre >= ETH_HLEN && std::memcmp(mac + ETH_ALEN, dev->dev_addr, ETH_ALEN) == 0 &&
        !t->own_addr_seen.exchange(true))
        host_warn("%s: a frame from the tunnel has %s's own address %02x:%02x:%02x:%02x:%02x:%02x as its source: the "
                  "other unit needs its own --hwaddr (reported once)",
                  dev->name, dev->name, mac[6], mac[7], mac[8], mac[9], mac[10], mac[11]);
    if (t && t->egress)
        egress_frame(t->egress, skb, pre);
    else
        kfree_skb(skb);
}

// Gives the TAP the device's hardware address. 0 or -errno.
int tap_set_mac(Tap* t)
{
    std::lock_guard<std::mutex> g(t->mac_lock);
    u8 mac[ETH_ALEN];
    std::memcpy(mac, t->dev->dev_addr, ETH_ALEN);
    const int rc = tapio_set_hwaddr(t->dev->name, mac);
    if (rc == 0)
        std::memcpy(t->mac, mac, ETH_ALEN);
    return rc;
}

// The driver woke its transmit queue: the loop may go on. The driver also
// stops and wakes the queue around a change of its hardware address, which
// the TAP then takes over.
void tap_queue_woken(net_device* dev)
{
    Tap* t = static_cast<Tap*>(dev->host_ctx);
    if (!t)
        return;
    if (t->up) {
        bool changed;
        {
            std::lock_guard<std::mutex> g(t->mac_lock);
            changed = std::memcmp(t->mac, dev->dev_addr, ETH_ALEN) != 0;
        }
        if (changed && tap_set_mac(t) < 0)
            host_err("%s: cannot take over the new hardware address", dev->name);
    }
    for (unsigned int q = 0; q < t->nqueues; q++)
        loop_wake(&t->queues[q].source);
}

const net_device_host_ops gTapOps = {
    .xmit = nullptr,
    .stack_rx = tap_stack_rx,
    .queue_woken = tap_queue_woken,
    .ptypes_changed = nullptr,
};

// Reads the next frame the stack sent into a socket buffer, without its
// virtio-net header, whose offload description goes to *off. A read
// shorter than the header, one that filled the buffer (it may have been
// cut) and one whose offload is not offered are dropped and counted. NULL
// when nothing waits, or after a failure that ends the reading (reported
// once).
sk_buff* read_frame(TapQueue* q, kernel_xmit_offload* off)
{
    Tap* t = q->tap;
    for (;;) {
        if (!q->readbuf) {
            q->readbuf = kernel_host_alloc_skb(TAP_HEADROOM + TAP_READ_MAX);
            if (!q->readbuf)
                return nullptr; // memory short: the frames wait in the TAP
            skb_reserve(q->readbuf, TAP_HEADROOM);
        }
        tap_vnet_hdr vh{};
        const ssize_t got = tapio_read(t->io, q->index, &vh, sizeof vh, q->readbuf->data, TAP_READ_MAX);
        if (got < 0) {
            // EBADFD: the device was removed (`ip link del`), which may
            // come before the link watch hears of it.
            if (got == -EBADFD) {
                if (!gRemoved.exchange(true))
                    kill(getpid(), SIGUSR2);
                return nullptr;
            }
            if (got != -EAGAIN && !t->read_failed) {
                t->read_failed = true;
                host_err("%s: TAP read failed: %s", t->dev->name, strerror(static_cast<int>(-got)));
            }
            return nullptr;
        }
        const size_t len = static_cast<size_t>(got) - sizeof vh;
        if (static_cast<size_t>(got) < sizeof vh || len == TAP_READ_MAX || !tap_vnet_offload(vh, off)) {
            t->tx_bad_reads.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (len > TAP_COPY_MAX) {
            sk_buff* skb = q->readbuf;
            q->readbuf = nullptr;
            skb_put(skb, static_cast<unsigned int>(len));
            return skb;
        }
        sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(TAP_HEADROOM + len));
        if (!skb) {
            t->tx_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        skb_reserve(skb, TAP_HEADROOM);
        std::memcpy(skb_put(skb, static_cast<unsigned int>(len)), q->readbuf->data, len);
        return skb;
    }
}

// Hands a frame to the driver; false when its queue is stopped (the frame
// is then held until the driver wakes the queue). Takes skb.
bool tap_xmit(TapQueue* q, sk_buff* skb, const kernel_xmit_offload& off)
{
    Tap* t = q->tap;
    // Read before the link went down: a closed driver takes nothing.
    if (!t->open.load(std::memory_order_relaxed)) {
        t->tx_dropped.fetch_add(1, std::memory_order_relaxed);
        kfree_skb(skb);
        return true;
    }
    const int rc = kernel_dev_stack_xmit_skb(t->dev, skb, &off);
    if (rc == -EBUSY) {
        q->held = skb;
        q->held_off = off;
        return false;
    }
    if (rc == -EINVAL) {
        t->tx_bad_reads.fetch_add(1, std::memory_order_relaxed);
        kfree_skb(skb);
    }
    return true;
}

// The loop's poll of one queue: the stack's frames into the driver, a
// quantum of bytes to a section (deficit round robin: what a frame takes
// beyond it is paid back in the queue's next turn, and a queue that runs
// dry keeps nothing), so that what the driver sends for them leaves in one
// go too, and the other queues take their turns in between.
LoopPoll tap_poll(void* ctx)
{
    TapQueue* q = static_cast<TapQueue*>(ctx);
    bool did = false;
    q->deficit = std::min(q->deficit + TAP_QUANTUM, TAP_QUANTUM);
    if (q->held) {
        sk_buff* skb = q->held;
        q->held = nullptr;
        const long len = skb->len;
        if (!tap_xmit(q, skb, q->held_off))
            return LoopPoll::idle;
        q->deficit -= len;
        did = true;
    }
    while (q->deficit > 0) {
        kernel_xmit_offload off;
        sk_buff* skb = read_frame(q, &off);
        if (!skb) {
            q->deficit = 0;
            return did ? LoopPoll::done : LoopPoll::idle;
        }
        did = true;
        q->deficit -= skb->len;
        if (!tap_xmit(q, skb, off))
            return LoopPoll::done;
    }
    return LoopPoll::more;
}

// Gives a newly registered device its TAP. The address, MTU and link state
// are set in tap_finish, after the driver has filled in its address.
void tap_attach(net_device* dev)
{
    int err = 0;
    TapIo* io = tapio_open(dev->name, TAP_QUEUES, &err);
    if (!io) {
        gTapError = err;
        host_err("%s: cannot create the TAP device: %s%s", dev->name, strerror(err),
                 err == EBUSY ? " (another quvd in this network namespace?)" : "");
        return;
    }
    Tap* t = new Tap;
    t->dev = dev;
    t->io = io;
    t->nqueues = tapio_queues(io);
    for (unsigned int q = 0; q < t->nqueues; q++) {
        t->queues[q].tap = t;
        t->queues[q].index = q;
    }
    t->egress = egress_new(tap_write, t, dev->name, TAP_WRITER);
    dev->host_ctx = t;
    dev->host_ops = &gTapOps;
    gTaps.push_back(t);
}

// Once the loop has stopped: the driver is closed, and a frame read but not
// run through it is counted.
void tap_stop_one(Tap* t)
{
    for (unsigned int i = 0; i < t->nqueues; i++) {
        TapQueue* q = &t->queues[i];
        if (q->held) {
            kfree_skb(q->held);
            q->held = nullptr;
            t->tx_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        kfree_skb(q->readbuf);
        q->readbuf = nullptr;
    }
    if (t->up) {
        std::lock_guard<std::mutex> g(t->link_lock);
        t->open = false;
        kernel_dev_close(t->dev);
        t->up = false;
    }
}

void tap_detach(net_device* dev)
{
    for (size_t i = 0; i < gTaps.size(); i++) {
        Tap* t = gTaps[i];
        if (t->dev != dev)
            continue;
        tap_stop_one(t);
        // Softirq work holds the processor lock for its whole run: once we
        // have had it, no stack_rx is still using this TAP.
        kernel_cpu_lock();
        dev->host_ops = nullptr;
        dev->host_ctx = nullptr;
        kernel_cpu_unlock();
        t->rx_write_errors += egress_free(t->egress);
        t->egress = nullptr;
        if (t->rx_write_errors || t->tx_dropped)
            host_info("%s: %lu frames not written to the TAP, %lu frames dropped at stop", dev->name,
                      t->rx_write_errors.load(), t->tx_dropped.load());
        if (t->tx_bad_reads)
            host_info("%s: %lu frames from the TAP dropped: cut, without a header or with an offload not offered",
                      dev->name, t->tx_bad_reads.load());
        tapio_close(t->io);
        delete t;
        gTaps.erase(gTaps.begin() + static_cast<long>(i));
        return;
    }
}

void netdev_hook(net_device* dev, bool registered)
{
    if (registered)
        tap_attach(dev);
    else
        tap_detach(dev);
}

int tap_bring_up(Tap* t)
{
    const char* name = t->dev->name;
    int rc = tap_set_mac(t);
    if (rc < 0) {
        host_err("%s: cannot set the hardware address: %s", name, strerror(-rc));
        return -1;
    }
    rc = tapio_set_mtu(name, TAP_MTU);
    if (rc < 0) {
        host_err("%s: cannot set MTU %u: %s", name, TAP_MTU, strerror(-rc));
        return -1;
    }
    rc = tapio_set_up(name);
    if (rc < 0) {
        host_err("%s: cannot bring the device up: %s", name, strerror(-rc));
        return -1;
    }
    rc = kernel_dev_open(t->dev);
    if (rc < 0) {
        host_err("%s: the driver refused to open: %d", name, rc);
        return -1;
    }
    t->ifindex = tapio_ifindex(name);
    t->open = true;
    t->up = true;
    for (unsigned int i = 0; i < t->nqueues; i++) {
        TapQueue* q = &t->queues[i];
        q->source.name = t->dev->name;
        q->source.fd = tapio_fd(t->io, i);
        q->source.poll = tap_poll;
        q->source.ctx = q;
        rc = loop_add(&q->source);
        if (rc < 0) {
            host_err("%s: the poll loop cannot watch the TAP: %s", name, strerror(-rc));
            return -1;
        }
    }
    return 0;
}

} // namespace

void tap_install() { kernel_set_netdev_hook(netdev_hook); }

int tap_set_hwaddr(const uint8_t mac[6])
{
    for (Tap* t : gTaps) {
        const int rc = kernel_dev_set_mac_address(t->dev, mac);
        if (rc < 0) {
            host_err("%s: the driver refused the address: %s", t->dev->name, strerror(-rc));
            return -1;
        }
    }
    return 0;
}

int tap_finish()
{
    if (gTapError)
        return -1;
    if (gTaps.empty()) {
        host_err("the module registered no network device");
        return -1;
    }
    for (Tap* t : gTaps)
        if (tap_bring_up(t) < 0)
            return -1;
    return 0;
}

void tap_link_changed(const LinkChange& c)
{
    for (Tap* t : gTaps) {
        if (t->ifindex != c.ifindex || !t->up)
            continue;
        if (c.removed) {
            // The main thread ends quvd (tap_removed).
            if (!gRemoved.exchange(true))
                kill(getpid(), SIGUSR2);
            continue;
        }
        if (c.mtu) {
            // As `ip link set quv0 mtu` sets the device's own on a unit.
            kernel_cpu_lock();
            t->dev->mtu = c.mtu;
            kernel_cpu_unlock();
        }
        std::lock_guard<std::mutex> g(t->link_lock);
        if (c.up == t->open)
            continue;
        if (c.up) {
            const int rc = kernel_dev_open(t->dev);
            if (rc < 0) {
                host_err("%s: the driver refused to open: %d", t->dev->name, rc);
                continue;
            }
            t->open = true;
        } else {
            // Sections hold the processor lock for their whole run: once we
            // have had it, none still hands frames to the driver.
            kernel_cpu_lock();
            t->open = false;
            kernel_cpu_unlock();
            kernel_dev_close(t->dev);
        }
    }
}

void tap_set_carrier(bool on)
{
    for (Tap* t : gTaps) {
        std::lock_guard<std::mutex> g(t->carrier_lock);
        if (t->carrier == on)
            continue;
        if (t->carrier_failed)
            continue;
        const int rc = tapio_set_carrier(t->io, on);
        if (rc < 0) {
            // Before Linux 5.0 a TAP has no such call: quv0 keeps its
            // carrier, as it did.
            t->carrier_failed = true;
            host_warn("%s: cannot set the carrier %s: %s; the carrier no longer follows the interface", t->dev->name,
                      on ? "on" : "off", strerror(-rc));
            continue;
        }
        t->carrier = on;
    }
}

bool tap_removed() { return gRemoved.load(); }

void tap_status(std::string* out)
{
    for (Tap* t : gTaps) {
        bool carrier;
        {
            std::lock_guard<std::mutex> g(t->carrier_lock);
            carrier = t->carrier;
        }
        *out += std::string("quv0_link ") + (gRemoved ? "removed" : t->open ? "up" : "down") + "\n";
        *out += std::string("quv0_carrier ") + (carrier ? "on" : "off") + "\n";
    }
}

void tap_stop()
{
    for (Tap* t : gTaps)
        tap_stop_one(t);
}
