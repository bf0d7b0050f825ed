// quv0 as a TAP device. When the module registers a network device, the host
// gives it a TAP of the same name (IFF_TAP|IFF_NO_PI|IFF_VNET_HDR, so each
// read or write is one Ethernet frame behind a virtio-net header). The TAP
// offers its stack checksum and TCP segmentation offload, so that one read
// brings up to 64 KiB of a TCP send; the virtio-net header's description goes
// with the frame into the kernel, and gennet completes the checksum and cuts
// the segments before the driver sees them. The stages of a frame:
//
//   host stack -> TAP fd -> fetcher thread, a batch of reads, each frame's
//       offload description taken from its header -> reader thread,
//       softirq sections of up to TAP_SECTION_BYTES (or in passing, in
//       another reader's section): kernel_dev_stack_xmit for each ->
//       gennet (checksum, segmentation) -> the driver's transmit;
//       a stopped queue holds the rest, and the reader waits for the
//       driver to wake the queue;
//   driver netif_rx -> stack_rx (the caller's context) -> write to TAP fd,
//       or, inside a reader's batch, after its section (batch.cpp); runs
//       of TCP segments go as one GSO frame (gro.cpp).
//
// The device goes when its descriptor closes, so nothing is left behind even
// when quvd dies.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "quvd.h"

namespace {

constexpr unsigned int TAP_MTU = 1500;
// ARPHRD_ETHER. Not taken from <net/if_arp.h>: that header defines
// MAX_ADDR_LEN as 7, which would give net_device another layout here.
constexpr sa_family_t HW_ETHER = 1;
// One read is one frame. The largest a GSO frame can be is an Ethernet
// header with a VLAN tag and an IPv6 header before 65535 bytes of payload;
// the margin above it lets a read that fills the buffer be taken as cut.
constexpr size_t TAP_FRAME_MAX = 14 + 4 + 40 + 65535;
constexpr size_t TAP_READ_MAX = TAP_FRAME_MAX + 1024;
// Frames taken from the TAP for one softirq section, and the room for them
// (a read is only made with TAP_READ_MAX free, so at least four GSO frames
// fit, and a batch of small frames is bounded by the count).
constexpr int TAP_BATCH = 32;
constexpr size_t TAP_BATCH_BYTES = 4 * TAP_READ_MAX;
// The offloads the TAP offers its stack: checksums and TCP segmentation.
// UDP segmentation (TUN_F_USO4/6) and ECN segmentation (TUN_F_TSO_ECN) are
// not offered: the stack does those itself.
constexpr unsigned int TAP_OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
// Batches read ahead of the driver.
constexpr int TAP_CHUNKS = 4;
// A softirq section ends once it has taken this much: a large frame is cut
// into many segments, and a long section holds the processor (the wire's
// receive, acknowledgements among it) and the frames it sends (they leave
// when it ends).
constexpr size_t TAP_SECTION_BYTES = 65536;
// The largest frame a merge of segments makes: a full IP packet.
constexpr size_t TAP_MERGE_MAX = 14 + 65535;

// One batch of frames read from the TAP: frame i at buf + off[i],
// off[i + 1] - off[i] bytes, to be finished as offload[i] says.
struct TapChunk {
    std::vector<u8> buf;
    size_t off[TAP_BATCH + 1] = {};
    kernel_xmit_offload offload[TAP_BATCH] = {};
    int n = 0;
};

struct Tap {
    net_device* dev = nullptr;
    int fd = -1;
    OutDev* out = nullptr; // frames to the stack, written after each section
    int wake_fd = -1; // the driver woke the transmit queue
    int stop_fd = -1; // the reader must end
    // The fetcher reads batches from the TAP ahead of the reader, which
    // runs them through the driver: the TAP's system calls stay off the
    // processor that runs module code.
    std::thread fetcher, reader;
    std::mutex chunk_lock;
    std::condition_variable chunk_cv;
    std::deque<TapChunk*> ready, spare;
    bool stopping = false;    // under chunk_lock
    bool fetch_ended = false; // under chunk_lock
    // Under the processor lock: the chunk being run through the driver and
    // its next frame, and whether the driver stopped the queue (only its
    // wake clears that). has_cur mirrors cur for the reader's wait.
    TapChunk* cur = nullptr;
    int pos = 0;
    std::atomic<bool> blocked{false};
    std::atomic<bool> has_cur{false};
    std::atomic<size_t> n_ready{0}; // ready.size(), read without chunk_lock
    InputSource source{};
    TapChunk chunks[TAP_CHUNKS];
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
};

std::vector<Tap*> gTaps;
int gTapError; // an error from the registration hook, reported by tap_finish

int ifreq_ioctl(const char* name, unsigned long req, ifreq& ifr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -errno;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    int rc = ioctl(s, req, &ifr) < 0 ? -errno : 0;
    close(s);
    return rc;
}

// Writes frames to the TAP, one write each (a TAP takes no more at once):
// a run of TCP segments merged into one GSO frame, gathered from where the
// segments lie, any other frame alone behind a zero header. A failed write
// counts every frame it carried.
void tap_io(void* ctx, const iovec* frames, size_t n)
{
    Tap* t = static_cast<Tap*>(ctx);
    u8 hdr[GRO_HDR_MAX];
    // The virtio-net header, the frame's (or the merged) headers, payloads.
    iovec iov[2 + GRO_MAX_SEGS];
    for (size_t i = 0; i < n;) {
        tap_vnet_hdr vh{};
        size_t hdr_len = 0;
        const size_t k =
            gro_merge(frames + i, std::min(n - i, GRO_MAX_SEGS), TAP_MERGE_MAX, hdr, &hdr_len, iov + 2, &vh);
        iov[0] = {&vh, sizeof vh};
        iov[1] = k > 1 ? iovec{hdr, hdr_len} : frames[i];
        if (writev(t->fd, iov, static_cast<int>(k > 1 ? 2 + k : 2)) < 0)
            t->rx_write_errors.fetch_add(k, std::memory_order_relaxed);
        i += k;
    }
}

// A frame that the driver passes up to the stack, for the TAP: the bytes
// from its mac header (the Ethernet header, pulled off the data by
// eth_type_trans) to its end. Owns skb and frees it.
void tap_stack_rx(net_device* dev, sk_buff* skb)
{
    Tap* t = static_cast<Tap*>(dev->host_ctx);
    const u8* mac = skb_mac_header(skb);
    const size_t pre = (mac && mac >= skb->head && mac <= skb->data) ? static_cast<size_t>(skb->data - mac) : 0;
    if (t && t->out)
        batch_frame(t->out, skb, pre);
    kfree_skb(skb);
}

// Gives the TAP the device's hardware address. 0 or -errno.
int tap_set_mac(Tap* t)
{
    std::lock_guard<std::mutex> g(t->mac_lock);
    ifreq ifr{};
    ifr.ifr_hwaddr.sa_family = HW_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, t->dev->dev_addr, ETH_ALEN);
    int rc = ifreq_ioctl(t->dev->name, SIOCSIFHWADDR, ifr);
    if (rc == 0)
        std::memcpy(t->mac, t->dev->dev_addr, ETH_ALEN);
    return rc;
}

// The driver woke its transmit queue: the reader may go on. The driver also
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
    t->blocked = false;
    u64 one = 1;
    ssize_t rc = write(t->wake_fd, &one, sizeof one);
    (void)rc;
}

const net_device_host_ops gTapOps = {
    nullptr,
    tap_stack_rx,
    tap_queue_woken,
    nullptr,
};

void drain(int fd)
{
    u64 v;
    ssize_t rc = read(fd, &v, sizeof v);
    (void)rc;
}

// Waits until fd is readable or the reader must stop; false to stop.
bool wait_for(Tap* t, int fd)
{
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {t->stop_fd, POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (p[1].revents & POLLIN))
            return false;
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP))
            return true;
    }
}

// Reads what the TAP has waiting, up to a batch, each frame without its
// virtio-net header, whose offload description is kept beside it. A read
// shorter than the header, one that filled the buffer (it may have been
// cut) and one whose offload is not offered are dropped and counted. The
// number of frames, or -1 after a failure that ends the reading (reported).
int read_batch(Tap* t, TapChunk* c)
{
    int n = 0;
    c->off[0] = 0;
    while (n < TAP_BATCH && c->off[n] + TAP_READ_MAX <= c->buf.size()) {
        tap_vnet_hdr vh{};
        iovec iov[2] = {{&vh, sizeof vh}, {c->buf.data() + c->off[n], TAP_READ_MAX}};
        ssize_t got = readv(t->fd, iov, 2);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            host_err("%s: TAP read failed: %s", t->dev->name, strerror(errno));
            return -1;
        }
        // A read that fills the buffer may have been cut.
        const size_t len = static_cast<size_t>(got) - sizeof vh;
        if (static_cast<size_t>(got) < sizeof vh || len == TAP_READ_MAX || !tap_vnet_offload(vh, &c->offload[n])) {
            t->tx_bad_reads.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        c->off[n + 1] = c->off[n] + len;
        n++;
    }
    return n;
}

// Fills spare chunks from the TAP and hands them to the reader in order.
void tap_fetcher(Tap* t)
{
    host_thread_name("quvd-tap-fetch");
    for (;;) {
        TapChunk* c;
        {
            std::unique_lock<std::mutex> g(t->chunk_lock);
            t->chunk_cv.wait(g, [t] { return t->stopping || !t->spare.empty(); });
            if (t->stopping)
                break;
            c = t->spare.front();
            t->spare.pop_front();
        }
        int n = wait_for(t, t->fd) ? read_batch(t, c) : -1;
        {
            std::lock_guard<std::mutex> g(t->chunk_lock);
            if (n < 0) {
                t->spare.push_back(c);
                break;
            }
            c->n = n;
            (n > 0 ? t->ready : t->spare).push_back(c);
            t->n_ready.store(t->ready.size(), std::memory_order_relaxed);
        }
        t->chunk_cv.notify_all();
    }
    std::lock_guard<std::mutex> g(t->chunk_lock);
    t->fetch_ended = true;
    t->chunk_cv.notify_all();
}

// Under the processor lock: runs the frames of the current chunk (the next
// ready one when there is none) through the driver, up to one section's
// bytes. A frame whose offload description does not fit it is refused by
// the kernel and counted with the bad reads. A frame the driver refuses
// because the queue is stopped stays first, and blocked is set.
void tap_run_section(Tap* t)
{
    if (t->blocked)
        return;
    if (!t->cur) {
        std::lock_guard<std::mutex> g(t->chunk_lock);
        if (t->ready.empty())
            return;
        t->cur = t->ready.front();
        t->ready.pop_front();
        t->n_ready.store(t->ready.size(), std::memory_order_relaxed);
        t->pos = 0;
        t->has_cur.store(true);
    }
    TapChunk* c = t->cur;
    int& i = t->pos;
    for (const size_t end = c->off[i] + TAP_SECTION_BYTES; i < c->n && c->off[i] < end; i++) {
        // Read before the link went down: a closed driver takes nothing.
        if (!t->open.load(std::memory_order_relaxed)) {
            t->tx_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const int rc =
            kernel_dev_stack_xmit(t->dev, c->buf.data() + c->off[i], c->off[i + 1] - c->off[i], &c->offload[i]);
        if (rc == -EBUSY) {
            t->blocked = true;
            break;
        }
        if (rc == -EINVAL)
            t->tx_bad_reads.fetch_add(1, std::memory_order_relaxed);
    }
    if (i == c->n) {
        bool fetcher_waits;
        {
            std::lock_guard<std::mutex> g(t->chunk_lock);
            t->cur = nullptr;
            t->has_cur.store(false);
            fetcher_waits = t->spare.empty();
            t->spare.push_back(c);
        }
        // Only the fetcher waits for a spare chunk, and only when none was
        // left: the other wake-ups would cost the section a system call.
        if (fetcher_waits)
            t->chunk_cv.notify_all();
    }
}

bool tap_has_waiting(const Tap* t)
{
    return t->has_cur.load(std::memory_order_relaxed) || t->n_ready.load(std::memory_order_relaxed);
}

// One section's worth of the TAP's frames in another reader's section.
void tap_take_waiting(void* ctx)
{
    Tap* t = static_cast<Tap*>(ctx);
    if (tap_has_waiting(t))
        tap_run_section(t);
}

// The stack's frames into the driver, TAP_SECTION_BYTES to a softirq
// section, so that what the driver sends for them leaves in one batch too.
// A stopped queue holds the rest until the driver wakes it.
void tap_reader(Tap* t)
{
    host_thread_name("quvd-tap-xmit");
    for (;;) {
        {
            std::unique_lock<std::mutex> g(t->chunk_lock);
            t->chunk_cv.wait(g, [t] { return t->stopping || t->fetch_ended || t->has_cur || !t->ready.empty(); });
            if (t->stopping || (!t->has_cur && t->ready.empty()))
                break;
        }
        bool blocked = false;
        do {
            batch_section([&] {
                tap_run_section(t);
                blocked = t->blocked;
                if (!blocked && tap_has_waiting(t))
                    input_run_waiting(&t->source);
            });
        } while (!blocked && tap_has_waiting(t));
        // Until the driver wakes the queue. Its wake clears blocked before
        // it signals, so a wake that the drain takes is seen here.
        if (blocked) {
            drain(t->wake_fd);
            if (t->blocked && !wait_for(t, t->wake_fd))
                break;
        }
    }
    // Frames read but not run through the driver at stop are counted.
    kernel_cpu_lock();
    {
        std::lock_guard<std::mutex> g(t->chunk_lock);
        if (t->cur) {
            t->tx_dropped.fetch_add(static_cast<unsigned long>(t->cur->n - t->pos), std::memory_order_relaxed);
            t->spare.push_back(t->cur);
            t->cur = nullptr;
            t->has_cur.store(false);
        }
        for (TapChunk* c : t->ready)
            t->tx_dropped.fetch_add(static_cast<unsigned long>(c->n), std::memory_order_relaxed);
        t->ready.clear();
        t->n_ready.store(0, std::memory_order_relaxed);
    }
    kernel_cpu_unlock();
}

// Gives a newly registered device its TAP. The address, MTU and link state
// are set in tap_finish, after the driver has filled in its address.
void tap_attach(net_device* dev)
{
    Tap* t = new Tap;
    t->dev = dev;
    t->fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (t->fd < 0) {
        gTapError = errno;
        host_err("%s: cannot open /dev/net/tun: %s", dev->name, strerror(errno));
        delete t;
        return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev->name);
    if (ioctl(t->fd, TUNSETIFF, &ifr) < 0) {
        gTapError = errno;
        host_err("%s: cannot create the TAP device: %s%s", dev->name, strerror(errno),
                 errno == EBUSY ? " (another quvd in this network namespace?)" : "");
        close(t->fd);
        delete t;
        return;
    }
    // Without the offloads the stack segments and sums itself: slower, but
    // every frame still arrives.
    if (ioctl(t->fd, TUNSETOFFLOAD, static_cast<unsigned long>(TAP_OFFLOADS)) < 0)
        host_info("%s: the TAP takes no checksum or segmentation offload (%s): the stack sends MTU-sized frames",
                  dev->name, strerror(errno));
    t->out = batch_dev_new(tap_io, t, dev->name);
    t->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    t->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    dev->host_ctx = t;
    dev->host_ops = &gTapOps;
    gTaps.push_back(t);
}

void tap_stop_one(Tap* t)
{
    if (t->reader.joinable()) {
        input_source_remove(&t->source);
        {
            std::lock_guard<std::mutex> g(t->chunk_lock);
            t->stopping = true;
            t->chunk_cv.notify_all();
        }
        u64 one = 1;
        ssize_t rc = write(t->stop_fd, &one, sizeof one);
        (void)rc;
        t->fetcher.join();
        t->reader.join();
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
        t->rx_write_errors += batch_dev_free(t->out);
        t->out = nullptr;
        if (t->rx_write_errors || t->tx_dropped)
            host_info("%s: %lu frames not written to the TAP, %lu frames dropped at stop", dev->name,
                      t->rx_write_errors.load(), t->tx_dropped.load());
        if (t->tx_bad_reads)
            host_info("%s: %lu frames from the TAP dropped: cut, without a header or with an offload not offered",
                      dev->name, t->tx_bad_reads.load());
        close(t->fd);
        close(t->wake_fd);
        close(t->stop_fd);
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
    ifreq ifr{};
    ifr.ifr_mtu = TAP_MTU;
    rc = ifreq_ioctl(name, SIOCSIFMTU, ifr);
    if (rc < 0) {
        host_err("%s: cannot set MTU %u: %s", name, TAP_MTU, strerror(-rc));
        return -1;
    }
    ifr = ifreq{};
    rc = ifreq_ioctl(name, SIOCGIFFLAGS, ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ifreq_ioctl(name, SIOCSIFFLAGS, ifr);
    }
    if (rc < 0) {
        host_err("%s: cannot bring the device up: %s", name, strerror(-rc));
        return -1;
    }
    rc = kernel_dev_open(t->dev);
    if (rc < 0) {
        host_err("%s: the driver refused to open: %d", name, rc);
        return -1;
    }
    t->ifindex = static_cast<int>(if_nametoindex(name));
    t->open = true;
    t->up = true;
    for (TapChunk& c : t->chunks) {
        c.buf.resize(TAP_BATCH_BYTES);
        t->spare.push_back(&c);
    }
    t->fetcher = std::thread(tap_fetcher, t);
    t->source = {tap_take_waiting, t};
    t->reader = std::thread(tap_reader, t);
    if (!input_source_add(&t->source))
        host_err("%s: too many devices: its frames wait for its own thread", t->dev->name);
    return 0;
}

} // namespace

void tap_install() { kernel_set_netdev_hook(netdev_hook); }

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

void tap_link_changed(int ifindex, bool up)
{
    for (Tap* t : gTaps) {
        if (t->ifindex != ifindex || !t->up)
            continue;
        std::lock_guard<std::mutex> g(t->link_lock);
        if (up == t->open)
            continue;
        if (up) {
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

void tap_stop()
{
    for (Tap* t : gTaps)
        tap_stop_one(t);
}
