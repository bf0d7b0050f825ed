// Real interfaces for the module (eth1): when the module looks up a name
// that the kernel does not know, the host finds the real interface it maps
// to (--interface eth1=NAME, by default the same name) and registers it with
// its real hardware address. The stages of a frame:
//
//   wire -> AF_PACKET ring -> reader thread, one block at a time in one
//       softirq section -> kernel_netif_receive or, for frames another
//       program sent, kernel_netif_outgoing -> the packet taps;
//   dev_queue_xmit -> xmit (the caller's context) -> send on the socket, or,
//       inside packet_batch_begin/end, queued and sent with the others of
//       the section in one system call at its end.
//
// The reader thread lives as long as the interface; the taps only switch the
// socket's receiving on and off, so no thread is started or joined inside a
// kernel callback.
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "packet_io.h"
#include "quvd.h"

namespace {

// Frames queued for one send call: a block's worth of replies or a batch of
// the TAP's frames goes out in one system call.
constexpr size_t TX_PENDING_MAX = 64;
// Interfaces that one thread may have frames queued on at a time.
constexpr size_t PENDING_IFS_MAX = 4;

struct HostIf {
    std::string name;      // the module's name (eth1)
    std::string host_name; // the real interface
    net_device* dev = nullptr;
    PacketIo* io = nullptr;
    int stop_fd = -1;
    std::thread reader;
    std::atomic<bool> tx_failing{false}; // the last send failed (logged once)
    // Queued frames, owned here until sent; only touched by the thread in
    // the softirq section that queued them, which flushes before leaving.
    sk_buff* pending[TX_PENDING_MAX] = {};
    size_t npending = 0;
    bool listed = false; // in that thread's tPendingIfs
};

std::map<std::string, std::string> gNames;
std::mutex gIfsLock; // resolver calls may come from several FUSE workers
std::vector<HostIf*> gIfs;

// Sends are queued while this thread is inside packet_batch_begin/end.
thread_local int tBatchDepth;
thread_local HostIf* tPendingIfs[PENDING_IFS_MAX];
thread_local size_t tNPendingIfs;

// The first failure of a run of them is logged; all are counted.
void note_send(HostIf* h, int rc)
{
    if (rc < 0 && !h->tx_failing.exchange(true))
        host_err("%s (%s): cannot send: %s (further failures are counted)", h->name.c_str(), h->host_name.c_str(),
                 strerror(-rc));
    else if (rc == 0 && h->tx_failing.load(std::memory_order_relaxed))
        h->tx_failing.store(false);
}

// Sends h's queued frames in their order and frees them.
void flush(HostIf* h)
{
    if (h->npending == 0)
        return;
    iovec iov[TX_PENDING_MAX];
    for (size_t i = 0; i < h->npending; i++)
        iov[i] = {h->pending[i]->data, h->pending[i]->len};
    note_send(h, pio_send_batch(h->io, iov, h->npending));
    for (size_t i = 0; i < h->npending; i++)
        kfree_skb(h->pending[i]);
    h->npending = 0;
}

void flush_all()
{
    for (size_t i = 0; i < tNPendingIfs; i++) {
        flush(tPendingIfs[i]);
        tPendingIfs[i]->listed = false;
    }
    tNPendingIfs = 0;
}

// Queues a linear frame for this thread's next flush; owns skb.
void queue_frame(HostIf* h, sk_buff* skb)
{
    if (!h->listed) {
        if (tNPendingIfs == PENDING_IFS_MAX)
            flush_all();
        tPendingIfs[tNPendingIfs++] = h;
        h->listed = true;
    }
    h->pending[h->npending++] = skb;
    if (h->npending == TX_PENDING_MAX)
        flush(h);
}

void deliver(void* ctx, const PioFrame* frames, size_t n)
{
    HostIf* h = static_cast<HostIf*>(ctx);
    // One softirq run for the block, as a driver's poll takes its budget;
    // what the module sends meanwhile goes out in one batch at its end.
    kernel_softirq_enter();
    packet_batch_begin();
    for (size_t i = 0; i < n; i++) {
        if (frames[i].outgoing)
            kernel_netif_outgoing(h->dev, frames[i].data, frames[i].len);
        else
            kernel_netif_receive(h->dev, frames[i].data, frames[i].len);
    }
    packet_batch_end();
    kernel_softirq_exit();
}

void reader_main(HostIf* h)
{
    while (pio_receive(h->io, h->stop_fd, deliver, h)) {
    }
}

// Puts a frame (data at its Ethernet header) on the wire, or queues it when
// this thread batches; owns skb and frees it. Failures are counted
// (pio_stats, reported at exit) and the first of a run of them is logged.
void if_xmit(net_device* dev, sk_buff* skb)
{
    HostIf* h = static_cast<HostIf*>(dev->host_ctx);
    if (!h || !h->io) {
        kfree_skb(skb);
        return;
    }
    if (tBatchDepth > 0 && !skb_is_nonlinear(skb)) {
        queue_frame(h, skb);
        return;
    }
    // Sent at once: what this thread queued before goes first.
    flush_all();
    int rc;
    if (!skb_is_nonlinear(skb)) {
        rc = pio_send(h->io, skb->data, skb->len);
    } else {
        thread_local std::vector<u8> buf;
        buf.resize(skb->len);
        rc = skb_copy_bits(skb, 0, buf.data(), static_cast<int>(skb->len));
        if (rc == 0)
            rc = pio_send(h->io, buf.data(), buf.size());
    }
    note_send(h, rc);
    kfree_skb(skb);
}

void if_taps_changed(net_device* dev, int taps)
{
    HostIf* h = static_cast<HostIf*>(dev->host_ctx);
    if (!h || !h->io)
        return;
    int rc = pio_set_receiving(h->io, taps > 0);
    if (rc < 0)
        host_err("%s (%s): cannot %s receiving: %s", h->name.c_str(), h->host_name.c_str(),
                 taps > 0 ? "start" : "stop", strerror(-rc));
}

const net_device_host_ops gIfOps = {
    if_xmit,
    nullptr,
    nullptr,
    if_taps_changed,
};

bool host_mac(const std::string& name, u8 mac[ETH_ALEN])
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    bool ok = ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
    close(s);
    if (ok)
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
    return ok;
}

// dev_get_by_name asks for a name the kernel does not know: register the
// real interface it maps to, if there is one. Returns the device without a
// reference (the lookup takes one), or NULL.
net_device* resolve(const char* name)
{
    std::lock_guard<std::mutex> g(gIfsLock);
    for (HostIf* h : gIfs)
        if (h->name == name)
            return h->dev;
    auto it = gNames.find(name);
    std::string host_name = it != gNames.end() ? it->second : name;
    if (host_name.empty() || host_name.size() >= IFNAMSIZ)
        return nullptr;
    unsigned int ifindex = if_nametoindex(host_name.c_str());
    if (ifindex == 0) {
        host_err("%s: no host interface %s in this network namespace", name, host_name.c_str());
        return nullptr;
    }
    u8 mac[ETH_ALEN];
    if (!host_mac(host_name, mac)) {
        host_err("%s: cannot read the hardware address of %s: %s", name, host_name.c_str(), strerror(errno));
        return nullptr;
    }
    int err = 0;
    PacketIo* io = pio_open(static_cast<int>(ifindex), &err);
    if (!io) {
        host_err("%s: cannot open a packet socket on %s: %s", name, host_name.c_str(), strerror(err));
        return nullptr;
    }
    HostIf* h = new HostIf;
    h->name = name;
    h->host_name = host_name;
    h->io = io;
    h->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    h->dev = kernel_add_interface(name, mac, &gIfOps, h);
    if (!h->dev) {
        host_err("%s: the kernel refused the interface", name);
        close(h->stop_fd);
        pio_close(io);
        delete h;
        return nullptr;
    }
    h->reader = std::thread(reader_main, h);
    gIfs.push_back(h);
    host_info("%s is %s (%02x:%02x:%02x:%02x:%02x:%02x)", name, host_name.c_str(), mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5]);
    return h->dev;
}

void stop_reader(HostIf* h)
{
    if (!h->reader.joinable())
        return;
    u64 one = 1;
    ssize_t rc = write(h->stop_fd, &one, sizeof one);
    (void)rc;
    h->reader.join();
}

} // namespace

void packet_batch_begin()
{
    if (!kernel_cpu_lock_held())
        kernel_bug("packet_batch_begin outside a softirq section");
    ++tBatchDepth;
}

void packet_batch_end()
{
    if (--tBatchDepth == 0)
        flush_all();
}

void packet_install(const std::map<std::string, std::string>& names)
{
    gNames = names;
    kernel_set_dev_resolver(resolve);
}

void packet_stop_readers()
{
    for (HostIf* h : gIfs)
        stop_reader(h);
}

void packet_shutdown()
{
    kernel_set_dev_resolver(nullptr);
    for (HostIf* h : gIfs) {
        stop_reader(h);
        PacketIoStats st = pio_stats(h->io);
        if (st.rx_truncated || st.rx_kernel_drops || st.tx_errors)
            host_info("%s (%s): rx %lu, tx %lu; dropped: %lu too long, %lu by the host kernel; %lu send errors",
                      h->name.c_str(), h->host_name.c_str(), st.rx_frames, st.tx_frames, st.rx_truncated,
                      st.rx_kernel_drops, st.tx_errors);
        kernel_remove_interface(h->dev);
        close(h->stop_fd);
        pio_close(h->io);
        delete h;
    }
    gIfs.clear();
}
