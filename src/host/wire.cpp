// Real interfaces for the module (eth1): when the module looks up a name
// that the kernel does not know, the host finds the real interface it maps
// to (--interface eth1=NAME, by default the same name) and registers it with
// its real hardware address. The stages of a frame:
//
//   wire -> AF_PACKET ring -> the poll loop, up to WIRE_BUDGET frames a
//       softirq section -> kernel_netif_receive or, for frames another
//       program sent, kernel_netif_outgoing -> the packet taps;
//   dev_queue_xmit -> if_xmit (in the sender's section) -> the device's
//       output (egress.cpp), which sends the section's frames in one system
//       call after it.
//
// The interface is watched by the loop for as long as it lives; the taps
// only switch the socket's receiving on and off. While the module is bound
// (a tap on the interface), quv0's carrier is the interface's: up with its
// carrier, as a stacked device follows its lower one.
#include "wire.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "egress.h"
#include "ifreq.h"
#include "kernel/host.h"
#include "log.h"
#include "loop.h"
#include "packet_io.h"
#include "tap.h"
#include "tunnel_hdr.h"

namespace {

struct Wire {
    std::string name;      // the module's name (eth1)
    std::string host_name; // the real interface
    net_device* dev = nullptr;
    PacketIo* io = nullptr;
    Egress* out = nullptr;
    LoopSource source{};
    std::atomic<bool> tx_failing{false}; // the last send failed (logged once)
    // Frames from the wire (not copies of other programs' sends), and when
    // the last tunnel frame came (CLOCK_MONOTONIC ns, 0: never).
    std::atomic<unsigned long> rx_frames{0}, rx_bytes{0};
    std::atomic<uint64_t> last_tunnel_rx{0};
    // The interface's state as the link watch brings it, and whether the
    // module is bound to it; under state_lock, which also orders the
    // carrier changes they make.
    std::mutex state_lock;
    bool present = true, up = false, carrier = false;
    bool bound = false;
    bool usable_logged = true; // the state last logged was "up"
};

// The wire has a writer thread (egress.cpp): the host kernel's send runs the
// peer's receive too, and beside the loop it carried 5.9 Gbit/s of a stream
// against 4.7 with the loop sending itself (3.0 against 2.2 under CCMP with
// every frame split).
constexpr bool WIRE_WRITER = true;

std::map<std::string, std::string> gNames;
bool gXdp = false;   // --wire xdp
std::mutex gIfsLock; // resolver calls may come from several FUSE workers
std::vector<Wire*> gIfs;

// Puts frames on the wire (the output's way out). Failures are counted
// (pio_stats, reported at exit) and the first of a run of them is logged.
void wire_io(void* ctx, const iovec* frames, size_t n)
{
    Wire* h = static_cast<Wire*>(ctx);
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

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_nsec);
}

void deliver(void* ctx, const PioFrame& f)
{
    Wire* h = static_cast<Wire*>(ctx);
    if (f.outgoing) {
        kernel_netif_outgoing(h->dev, f.data, f.len);
        return;
    }
    h->rx_frames.fetch_add(1, std::memory_order_relaxed);
    h->rx_bytes.fetch_add(f.len, std::memory_order_relaxed);
    if (is_tunnel_frame(f.data, f.len))
        h->last_tunnel_rx.store(now_ns(), std::memory_order_relaxed);
    kernel_netif_receive(h->dev, f.data, f.len);
}

// An interface's state in the status's words.
const char* link_word(bool present, bool up, bool carrier)
{
    if (!present)
        return "missing";
    if (!up)
        return "down";
    return carrier ? "up" : "no-carrier";
}

// Logs the interface going down or up (once each), and gives quv0 its
// carrier: the interface's while bound, else on. Under state_lock.
void state_changed(Wire* h)
{
    const bool usable = h->present && h->up && h->carrier;
    if (usable != h->usable_logged) {
        h->usable_logged = usable;
        const char* cause = !h->present ? "removed" : !h->up ? "set down" : "no carrier";
        if (usable)
            host_info("%s (%s): link up", h->name.c_str(), h->host_name.c_str());
        else
            host_info("%s (%s): link down (%s)%s", h->name.c_str(), h->host_name.c_str(), cause,
                      h->bound ? ": quv0 has no carrier" : "");
    }
    tap_set_carrier(!h->bound || usable);
}

// The loop's poll: one budget of the ring's frames.
LoopPoll wire_poll(void* ctx)
{
    Wire* h = static_cast<Wire*>(ctx);
    const size_t n = pio_take(h->io, WIRE_BUDGET, deliver, h);
    return n == WIRE_BUDGET ? LoopPoll::more : n ? LoopPoll::done : LoopPoll::idle;
}

// Whether a tunnel frame is the first half of a split one, whose second
// half the module sends next.
bool first_half(const sk_buff* skb)
{
    return is_tunnel_frame(skb->data, skb_headlen(skb)) && tunnel_frag_id(skb->data) != 0 &&
           tunnel_part(skb->data) == 0;
}

// A frame (data at its Ethernet header) for the wire, sent after the
// caller's section; takes skb.
void if_xmit(net_device* dev, sk_buff* skb)
{
    Wire* h = static_cast<Wire*>(dev->host_ctx);
    if (h && h->out)
        egress_frame(h->out, skb, 0, first_half(skb));
    else
        kfree_skb(skb);
}

void if_ptypes_changed(net_device* dev, int ptypes)
{
    Wire* h = static_cast<Wire*>(dev->host_ctx);
    if (!h || !h->io)
        return;
    {
        std::lock_guard<std::mutex> g(h->state_lock);
        h->bound = ptypes > 0;
        state_changed(h);
    }
    int rc = pio_set_receiving(h->io, ptypes > 0);
    if (rc < 0)
        host_err("%s (%s): cannot %s receiving: %s", h->name.c_str(), h->host_name.c_str(),
                 ptypes > 0 ? "start" : "stop", strerror(-rc));
}

const net_device_host_ops gIfOps = {
    .xmit = if_xmit,
    .stack_rx = nullptr,
    .queue_woken = nullptr,
    .ptypes_changed = if_ptypes_changed,
};

// dev_get_by_name asks for a name the kernel does not know: register the
// real interface it maps to, if there is one. Returns the device without a
// reference (the lookup takes one), or NULL.
net_device* resolve(const char* name)
{
    std::lock_guard<std::mutex> g(gIfsLock);
    for (Wire* h : gIfs)
        if (h->name == name)
            return h->dev;
    auto it = gNames.find(name);
    std::string host_name = it != gNames.end() ? it->second : name;
    if (host_name.empty() || host_name.size() > quvlib::IF_NAME_MAX)
        return nullptr;
    unsigned int ifindex = quvlib::if_index(host_name.c_str());
    if (ifindex == 0) {
        host_err("%s: no host interface %s in this network namespace", name, host_name.c_str());
        return nullptr;
    }
    u8 mac[ETH_ALEN];
    if (int rc = quvlib::if_hwaddr(host_name.c_str(), mac); rc < 0) {
        host_err("%s: cannot read the hardware address of %s: %s", name, host_name.c_str(), strerror(-rc));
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
    Wire* h = new Wire;
    h->name = name;
    h->host_name = host_name;
    h->io = io;
    h->present = quvlib::if_link_state(host_name.c_str(), &h->up, &h->carrier) == 0;
    h->out = egress_new(wire_io, h, name, WIRE_WRITER);
    h->dev = kernel_add_interface(name, mac, &gIfOps, h);
    if (!h->dev) {
        host_err("%s: the kernel refused the interface", name);
        (void)egress_free(h->out); // nothing was sent yet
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
    {
        std::lock_guard<std::mutex> g(h->state_lock);
        state_changed(h); // logs a link that is down already
    }
    if (xdp_ok)
        host_info("%s (%s): AF_XDP in copy mode, %s", name, host_name.c_str(), xdp.c_str());
    else if (gXdp)
        host_warn("%s (%s): no AF_XDP: %s; using the packet socket", name, host_name.c_str(), xdp.c_str());
    return h->dev;
}

} // namespace

void wire_link_changed(const LinkChange& c)
{
    std::lock_guard<std::mutex> g(gIfsLock);
    for (Wire* h : gIfs) {
        if (c.removed) {
            if (pio_ifindex(h->io) != c.ifindex)
                continue;
            std::lock_guard<std::mutex> gs(h->state_lock);
            h->present = h->up = h->carrier = false;
            state_changed(h);
            continue;
        }
        if (h->host_name != c.name)
            continue;
        if (pio_ifindex(h->io) != c.ifindex) {
            std::string xdp_refused;
            int rc = pio_rebind(h->io, c.ifindex, &xdp_refused);
            if (rc < 0) {
                host_err("%s (%s): cannot take the interface again: %s", h->name.c_str(), c.name, strerror(-rc));
                continue;
            }
            host_info("%s is %s again, now interface index %d", h->name.c_str(), c.name, c.ifindex);
            if (!xdp_refused.empty())
                host_warn("%s (%s): no AF_XDP: %s; using the packet socket", h->name.c_str(), c.name,
                          xdp_refused.c_str());
        }
        std::lock_guard<std::mutex> gs(h->state_lock);
        h->present = true;
        h->up = c.up;
        h->carrier = c.carrier;
        state_changed(h);
    }
}

void wire_status(const std::string& host_name, std::string* out)
{
    std::lock_guard<std::mutex> g(gIfsLock);
    Wire* h = gIfs.empty() ? nullptr : gIfs.front();
    char buf[512];
    if (!h) {
        // Not looked up yet: its state all the same, and no frames.
        bool up = false, carrier = false;
        const bool present = quvlib::if_link_state(host_name.c_str(), &up, &carrier) == 0;
        std::snprintf(buf, sizeof buf,
                      "interface_link %s\nwire_rx_frames 0\nwire_rx_bytes 0\nwire_rx_dropped 0\nwire_tx_frames 0\n"
                      "wire_tx_bytes 0\nwire_tx_refused 0\nwire_last_rx_seconds never\n",
                      link_word(present, up, carrier));
        *out += buf;
        return;
    }
    const char* link;
    {
        std::lock_guard<std::mutex> gs(h->state_lock);
        link = link_word(h->present, h->up, h->carrier);
    }
    const PacketIoStats st = pio_stats(h->io);
    const uint64_t last = h->last_tunnel_rx.load(std::memory_order_relaxed);
    char age[32] = "never";
    if (last)
        std::snprintf(age, sizeof age, "%llu", static_cast<unsigned long long>((now_ns() - last) / 1'000'000'000ULL));
    std::snprintf(buf, sizeof buf,
                  "interface_link %s\nwire_rx_frames %lu\nwire_rx_bytes %lu\nwire_rx_dropped %lu\nwire_tx_frames "
                  "%lu\nwire_tx_bytes %lu\nwire_tx_refused %lu\nwire_last_rx_seconds %s\n",
                  link, h->rx_frames.load(), h->rx_bytes.load(), st.rx_truncated + st.rx_late + st.rx_kernel_drops,
                  st.tx_frames, st.tx_bytes, st.tx_errors, age);
    *out += buf;
}

void wire_install(const std::map<std::string, std::string>& names, bool xdp)
{
    gNames = names;
    gXdp = xdp;
    kernel_set_dev_resolver(resolve);
}

void wire_shutdown()
{
    kernel_set_dev_resolver(nullptr);
    for (Wire* h : gIfs) {
        kernel_remove_interface(h->dev);
        // What the module sent at its unload is written out first.
        const unsigned long lost = egress_free(h->out);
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
