// Real interfaces for the module (eth1): when the module looks up a name
// that the kernel does not know, the host finds the real interface it maps
// to (--interface eth1=NAME, by default the same name) and registers it with
// its real hardware address. The stages of a frame:
//
//   wire -> AF_PACKET ring -> reader thread, softirq sections of up to
//       WIRE_BUDGET frames (or in passing, in another reader's section) ->
//       kernel_netif_receive or, for frames another program sent,
//       kernel_netif_outgoing -> the packet taps;
//   dev_queue_xmit -> xmit (the caller's context) -> send on the socket, or,
//       inside a batch (batch.cpp), a copy queued and sent with the others
//       of the section in one system call after it.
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

struct HostIf {
    std::string name;      // the module's name (eth1)
    std::string host_name; // the real interface
    net_device* dev = nullptr;
    PacketIo* io = nullptr;
    OutDev* out = nullptr;
    int stop_fd = -1;
    InputSource source{};
    std::thread reader;
    std::atomic<bool> tx_failing{false}; // the last send failed (logged once)
};

std::map<std::string, std::string> gNames;
std::mutex gIfsLock; // resolver calls may come from several FUSE workers
std::vector<HostIf*> gIfs;

// Puts frames on the wire (the batch's way out). Failures are counted
// (pio_stats, reported at exit) and the first of a run of them is logged.
void wire_io(void* ctx, const iovec* frames, size_t n)
{
    HostIf* h = static_cast<HostIf*>(ctx);
    int rc = pio_send_batch(h->io, frames, n);
    if (rc < 0 && !h->tx_failing.exchange(true))
        host_err("%s (%s): cannot send: %s (further failures are counted)", h->name.c_str(), h->host_name.c_str(),
                 strerror(-rc));
    else if (rc == 0 && h->tx_failing.load(std::memory_order_relaxed))
        h->tx_failing.store(false);
}

// Frames per softirq run, as a driver's poll takes its budget: a block
// holds up to about a hundred full frames, and a run holds the processor
// (the stack's sends wait) and what the module passes on (it leaves when
// the run ends).
constexpr size_t WIRE_BUDGET = 32;

void deliver(void* ctx, const PioFrame* frames, size_t n)
{
    HostIf* h = static_cast<HostIf*>(ctx);
    for (size_t i = 0; i < n; i++) {
        if (frames[i].outgoing)
            kernel_netif_outgoing(h->dev, frames[i].data, frames[i].len);
        else
            kernel_netif_receive(h->dev, frames[i].data, frames[i].len);
    }
}

// One budget of the ring's frames, in another reader's section too: what
// the module sends meanwhile leaves in that section's batch.
void take_waiting(void* ctx)
{
    HostIf* h = static_cast<HostIf*>(ctx);
    (void)pio_take(h->io, WIRE_BUDGET, deliver, h);
}

void reader_main(HostIf* h)
{
    host_thread_name("quvd-wire-rx");
    while (pio_wait(h->io, h->stop_fd)) {
        for (size_t n = WIRE_BUDGET; n == WIRE_BUDGET;)
            batch_section([&] {
                n = pio_take(h->io, WIRE_BUDGET, deliver, h);
                if (n == WIRE_BUDGET) // more may wait: let the others in
                    input_run_waiting(&h->source);
            });
    }
}

// Puts a frame (data at its Ethernet header) on the wire, now or with the
// caller's batch; owns skb and frees it.
void if_xmit(net_device* dev, sk_buff* skb)
{
    HostIf* h = static_cast<HostIf*>(dev->host_ctx);
    if (h && h->out)
        batch_frame(h->out, skb, 0);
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
    h->out = batch_dev_new(wire_io, h, name);
    h->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    h->dev = kernel_add_interface(name, mac, &gIfOps, h);
    if (!h->dev) {
        host_err("%s: the kernel refused the interface", name);
        close(h->stop_fd);
        (void)batch_dev_free(h->out); // nothing was sent yet
        pio_close(io);
        delete h;
        return nullptr;
    }
    h->source = {take_waiting, h};
    h->reader = std::thread(reader_main, h);
    if (!input_source_add(&h->source))
        host_err("%s: too many interfaces: its frames wait for its own thread", name);
    gIfs.push_back(h);
    host_info("%s is %s (%02x:%02x:%02x:%02x:%02x:%02x)", name, host_name.c_str(), mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5]);
    return h->dev;
}

void stop_reader(HostIf* h)
{
    if (!h->reader.joinable())
        return;
    input_source_remove(&h->source);
    u64 one = 1;
    ssize_t rc = write(h->stop_fd, &one, sizeof one);
    (void)rc;
    h->reader.join();
}

} // namespace

void packet_link_changed(int ifindex, const char* host_name)
{
    std::lock_guard<std::mutex> g(gIfsLock);
    for (HostIf* h : gIfs) {
        if (h->host_name != host_name || pio_ifindex(h->io) == ifindex)
            continue;
        int rc = pio_rebind(h->io, ifindex);
        if (rc < 0) {
            host_err("%s (%s): cannot take the interface again: %s", h->name.c_str(), host_name, strerror(-rc));
            continue;
        }
        host_info("%s is %s again, now interface index %d", h->name.c_str(), host_name, ifindex);
    }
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
        kernel_remove_interface(h->dev);
        // What the module sent at its unload is written out first.
        const unsigned long lost = batch_dev_free(h->out);
        PacketIoStats st = pio_stats(h->io);
        st.tx_errors += lost;
        host_info("%s (%s): rx %lu, tx %lu; dropped: %lu too long, %lu by the host kernel; %lu send errors",
                  h->name.c_str(), h->host_name.c_str(), st.rx_frames, st.tx_frames, st.rx_truncated,
                  st.rx_kernel_drops, st.tx_errors);
        close(h->stop_fd);
        pio_close(h->io);
        delete h;
    }
    gIfs.clear();
}
