// Real interfaces for the module (eth1): when the module looks up a name
// that the kernel does not know, the host finds the real interface it maps
// to (--interface eth1=NAME, by default the same name) and registers it with
// its real hardware address. The stages of a frame:
//
//   wire -> AF_PACKET ring -> the poll loop, up to WIRE_BUDGET frames a
//       softirq section -> kernel_netif_receive or, for frames another
//       program sent, kernel_netif_outgoing -> the packet taps;
//   dev_queue_xmit -> if_xmit (in the sender's section) -> the device's
//       output (out.cpp), which sends the section's frames in one system
//       call after it.
//
// The interface is watched by the loop for as long as it lives; the taps
// only switch the socket's receiving on and off.
#include "packet.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "kernel/host.h"
#include "log.h"
#include "out.h"
#include "packet_io.h"
#include "loop.h"

namespace {

struct HostIf {
    std::string name;      // the module's name (eth1)
    std::string host_name; // the real interface
    net_device* dev = nullptr;
    PacketIo* io = nullptr;
    OutDev* out = nullptr;
    LoopSource source{};
    std::atomic<bool> tx_failing{false}; // the last send failed (logged once)
};

// The wire has a writer thread (out.cpp): the host kernel's send runs the
// peer's receive too, and beside the loop it carried 5.9 Gbit/s of a stream
// against 4.7 with the loop sending itself (3.0 against 2.2 under CCMP with
// every frame split).
constexpr bool WIRE_WRITER = true;

std::map<std::string, std::string> gNames;
bool gXdp = false;   // --wire xdp
std::mutex gIfsLock; // resolver calls may come from several FUSE workers
std::vector<HostIf*> gIfs;

// Puts frames on the wire (the output's way out). Failures are counted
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

// Frames per softirq section, as a driver's poll takes its budget: a
// section holds the processor (the stack's sends wait) and what the module
// passes on (it leaves when the section ends).
constexpr size_t WIRE_BUDGET = 64;

void deliver(void* ctx, const PioFrame& f)
{
    HostIf* h = static_cast<HostIf*>(ctx);
    if (f.outgoing)
        kernel_netif_outgoing(h->dev, f.data, f.len);
    else
        kernel_netif_receive(h->dev, f.data, f.len);
}

// The loop's poll: one budget of the ring's frames.
LoopPoll wire_poll(void* ctx)
{
    HostIf* h = static_cast<HostIf*>(ctx);
    const size_t n = pio_take(h->io, WIRE_BUDGET, deliver, h);
    return n == WIRE_BUDGET ? LoopPoll::more : n ? LoopPoll::done : LoopPoll::idle;
}

// A frame (data at its Ethernet header) for the wire, sent after the
// caller's section; takes skb.
void if_xmit(net_device* dev, sk_buff* skb)
{
    HostIf* h = static_cast<HostIf*>(dev->host_ctx);
    if (h && h->out)
        out_frame(h->out, skb, 0);
    else
        kfree_skb(skb);
}

void if_taps_changed(net_device* dev, int taps)
{
    HostIf* h = static_cast<HostIf*>(dev->host_ctx);
    if (!h || !h->io)
        return;
    int rc = pio_set_receiving(h->io, taps > 0);
    if (rc < 0)
        host_err("%s (%s): cannot %s receiving: %s", h->name.c_str(), h->host_name.c_str(), taps > 0 ? "start" : "stop",
                 strerror(-rc));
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
    std::string xdp;
    const bool xdp_ok = gXdp && pio_start_xdp(io, &xdp) == 0;
    HostIf* h = new HostIf;
    h->name = name;
    h->host_name = host_name;
    h->io = io;
    h->out = out_dev_new(wire_io, h, name, WIRE_WRITER);
    h->dev = kernel_add_interface(name, mac, &gIfOps, h);
    if (!h->dev) {
        host_err("%s: the kernel refused the interface", name);
        (void)out_dev_free(h->out); // nothing was sent yet
        pio_close(io);
        delete h;
        return nullptr;
    }
    h->source.name = h->name.c_str();
    h->source.fd = pio_fd(io);
    h->source.poll = wire_poll;
    h->source.ctx = h;
    h->source.busy_poll = true;
    if (int rc = loop_add(&h->source); rc < 0)
        host_err("%s: the poll loop cannot watch %s: %s", name, host_name.c_str(), strerror(-rc));
    gIfs.push_back(h);
    host_info("%s is %s (%02x:%02x:%02x:%02x:%02x:%02x)", name, host_name.c_str(), mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5]);
    if (xdp_ok)
        host_info("%s (%s): AF_XDP in copy mode, %s", name, host_name.c_str(), xdp.c_str());
    else if (gXdp)
        host_warn("%s (%s): no AF_XDP: %s; using the packet socket", name, host_name.c_str(), xdp.c_str());
    return h->dev;
}

} // namespace

void packet_link_changed(int ifindex, const char* host_name)
{
    std::lock_guard<std::mutex> g(gIfsLock);
    for (HostIf* h : gIfs) {
        if (h->host_name != host_name || pio_ifindex(h->io) == ifindex)
            continue;
        std::string xdp_refused;
        int rc = pio_rebind(h->io, ifindex, &xdp_refused);
        if (rc < 0) {
            host_err("%s (%s): cannot take the interface again: %s", h->name.c_str(), host_name, strerror(-rc));
            continue;
        }
        host_info("%s is %s again, now interface index %d", h->name.c_str(), host_name, ifindex);
        if (!xdp_refused.empty())
            host_warn("%s (%s): no AF_XDP: %s; using the packet socket", h->name.c_str(), host_name,
                      xdp_refused.c_str());
    }
}

void packet_install(const std::map<std::string, std::string>& names, bool xdp)
{
    gNames = names;
    gXdp = xdp;
    kernel_set_dev_resolver(resolve);
}

void packet_shutdown()
{
    kernel_set_dev_resolver(nullptr);
    for (HostIf* h : gIfs) {
        kernel_remove_interface(h->dev);
        // What the module sent at its unload is written out first.
        const unsigned long lost = out_dev_free(h->out);
        PacketIoStats st = pio_stats(h->io);
        st.tx_errors += lost;
        host_info("%s (%s): rx %lu, tx %lu; dropped: %lu too long, %lu waited too long, %lu by the host kernel, "
                  "%lu left at stop; %lu send errors",
                  h->name.c_str(), h->host_name.c_str(), st.rx_frames, st.tx_frames, st.rx_truncated, st.rx_late,
                  st.rx_kernel_drops, st.rx_waiting, st.tx_errors);
        pio_close(h->io);
        delete h;
    }
    gIfs.clear();
}
