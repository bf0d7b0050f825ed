// Network devices: the registry by name with counted references, the
// transmit path into the host's backends, packet taps and the delivery of
// received and sent frames to them, and the transmit queue state.
//
// Locks: the registry and the list of allocated devices are guarded by
// gNetMutex; the tap list by the processor lock (so that dev_remove_pack,
// taking it, returns only when no handler runs). gNetMutex is never held
// while the processor lock is taken.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

namespace {
std::mutex gNetMutex;
net_device* gRegistered;                // linked through next
std::vector<net_device*>* gAllocated;   // every device not yet freed
int gNextIfindex = 1;
kernel_dev_resolver gResolver;
kernel_netdev_hook gNetdevHook;
packet_type* gTaps; // guarded by the processor lock
long gTapCount;

constexpr unsigned long QUEUE_STOPPED = 1;
constexpr unsigned int IFF_UP_FLAG = 0x1;
constexpr size_t kMaxTaps = 32;
constexpr unsigned int kHostHeadroom = 32;
constexpr unsigned int kHostTailroom = 32;
constexpr u8 kBroadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::vector<net_device*>& allocated()
{
    if (!gAllocated)
        gAllocated = new std::vector<net_device*>();
    return *gAllocated;
}

constexpr size_t priv_offset() { return (sizeof(net_device) + 15) & ~size_t(15); }

net_device* find_locked(const char* name)
{
    for (net_device* d = gRegistered; d; d = d->next)
        if (strncmp(d->name, name, IFNAMSIZ) == 0)
            return d;
    return nullptr;
}

// Protocol (as the kernel stores it: network order) of the frame at p.
__be16 frame_protocol(const u8* p, unsigned int len) { return len >= ETH_HLEN ? htons(get_be16(p + 12)) : 0; }

u8 frame_pkt_type(const u8* dst, const net_device* dev)
{
    if (dst[0] & 1)
        return memcmp(dst, kBroadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    return memcmp(dst, dev->dev_addr, ETH_ALEN) == 0 ? PACKET_HOST : PACKET_OTHERHOST;
}

bool tap_matches(const packet_type* pt, const net_device* dev, __be16 protocol, bool all_only)
{
    if (pt->dev && pt->dev != dev)
        return false;
    if (pt->type == htons(ETH_P_ALL))
        return true;
    return !all_only && pt->type == protocol;
}

bool tap_registered(const packet_type* pt)
{
    for (packet_type* p = gTaps; p; p = p->next)
        if (p == pt)
            return true;
    return false;
}

// Hands one buffer to every matching tap, each handler owning one
// reference; with none the buffer is freed. Runs in softirq context and
// takes the buffer. Returns the number of taps that got it.
int deliver_to_taps(net_device* dev, sk_buff* skb, bool all_only)
{
    kernel_softirq_enter();
    packet_type* taps[kMaxTaps];
    size_t n = 0;
    for (packet_type* pt = gTaps; pt && n < kMaxTaps; pt = pt->next)
        if (tap_matches(pt, dev, skb->protocol, all_only))
            taps[n++] = pt;
    if (n == 0) {
        kfree_skb(skb);
        kernel_softirq_exit();
        return 0;
    }
    __atomic_add_fetch(&skb->users, static_cast<int>(n) - 1, __ATOMIC_ACQ_REL);
    int delivered = 0;
    for (size_t i = 0; i < n; ++i) {
        // A handler may have removed a later tap; that one gets nothing.
        if (!tap_registered(taps[i])) {
            kfree_skb(skb);
            continue;
        }
        taps[i]->func(skb, dev, taps[i], dev);
        ++delivered;
    }
    kernel_softirq_exit();
    return delivered;
}

// A received frame, data at its Ethernet header, to the taps (data after
// the header, mac header at it). Takes skb.
int receive_frame(net_device* dev, sk_buff* skb)
{
    if (skb->len < ETH_HLEN) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_headlen(skb) < ETH_HLEN) {
        // The Ethernet header must be linear for the taps to read it.
        sk_buff* lin = kernel_host_alloc_skb(kHostHeadroom + skb->len + kHostTailroom);
        if (!lin) {
            kfree_skb(skb);
            return 0;
        }
        skb_reserve(lin, kHostHeadroom);
        skb_copy_bits(skb, 0, skb_put(lin, skb->len), static_cast<int>(skb->len));
        kfree_skb(skb);
        skb = lin;
    }
    skb->dev = dev;
    skb->mac_header = skb->data;
    skb->protocol = frame_protocol(skb->data, skb->len);
    skb->pkt_type = frame_pkt_type(skb->data, dev);
    skb_pull(skb, ETH_HLEN);
    skb->network_header = skb->data;
    return deliver_to_taps(dev, skb, false);
}

// The copy of a sent frame that the taps see: data and mac header at the
// Ethernet header, packet type OUTGOING. Takes skb.
int outgoing_frame(net_device* dev, sk_buff* skb)
{
    skb->dev = dev;
    skb->mac_header = skb->data;
    skb->network_header = skb->len >= ETH_HLEN ? skb->data + ETH_HLEN : skb->data;
    skb->protocol = frame_protocol(skb->data, skb_headlen(skb));
    skb->pkt_type = PACKET_OUTGOING;
    return deliver_to_taps(dev, skb, true);
}

sk_buff* host_frame(const void* frame, size_t len)
{
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(kHostHeadroom + len + kHostTailroom));
    if (!skb)
        return nullptr;
    skb_reserve(skb, kHostHeadroom);
    if (len)
        memcpy(skb_put(skb, static_cast<unsigned int>(len)), frame, len);
    skb->mac_header = skb->data;
    skb->network_header = len >= ETH_HLEN ? skb->data + ETH_HLEN : skb->data;
    skb->protocol = frame_protocol(skb->data, static_cast<unsigned int>(len));
    return skb;
}

bool has_tx_taps(const net_device* dev)
{
    for (packet_type* pt = gTaps; pt; pt = pt->next)
        if (tap_matches(pt, dev, 0, true))
            return true;
    return false;
}

void notify_taps_changed(net_device* dev)
{
    if (dev && dev->host_ops && dev->host_ops->taps_changed)
        dev->host_ops->taps_changed(dev, __atomic_load_n(&dev->taps, __ATOMIC_RELAXED));
}

void free_block(net_device* dev)
{
    auto& v = allocated();
    v.erase(std::remove(v.begin(), v.end(), dev), v.end());
    free(dev);
}
} // namespace

// ---- Devices ----------------------------------------------------------------

net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*))
{
    const size_t priv = sizeof_priv > 0 ? static_cast<size_t>(sizeof_priv) : 0;
    auto* dev = static_cast<net_device*>(calloc(1, priv_offset() + priv));
    if (!dev)
        return nullptr;
    snprintf(dev->name, IFNAMSIZ, "%s", name ? name : "");
    dev->priv = priv ? reinterpret_cast<u8*>(dev) + priv_offset() : nullptr;
    if (setup)
        setup(dev);
    std::lock_guard<std::mutex> g(gNetMutex);
    allocated().push_back(dev);
    return dev;
}

void ether_setup(net_device* dev)
{
    dev->addr_len = ETH_ALEN;
    dev->mtu = ETH_DATA_LEN;
    memcpy(dev->broadcast, kBroadcast, ETH_ALEN);
}

int register_netdev(net_device* dev)
{
    if (!dev)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(gNetMutex);
        if (dev->registered)
            return -EEXIST;
        if (strchr(dev->name, '%')) {
            char pattern[IFNAMSIZ];
            memcpy(pattern, dev->name, IFNAMSIZ);
            int unit = 0;
            for (; unit < 100; ++unit) {
                char name[IFNAMSIZ + 8];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                snprintf(name, sizeof name, pattern, unit);
#pragma GCC diagnostic pop
                if (strlen(name) < IFNAMSIZ && !find_locked(name)) {
                    memcpy(dev->name, name, strlen(name) + 1);
                    break;
                }
            }
            if (unit == 100)
                return -ENFILE;
        } else if (dev->name[0] == '\0' || find_locked(dev->name)) {
            return dev->name[0] ? -EEXIST : -EINVAL;
        }
        __atomic_store_n(&dev->registered, true, __ATOMIC_RELEASE);
        dev->ifindex = gNextIfindex++;
        dev->next = gRegistered;
        gRegistered = dev;
    }
    if (!dev->host_owned && gNetdevHook)
        gNetdevHook(dev, true);
    return 0;
}

void unregister_netdev(net_device* dev)
{
    if (!dev || !dev->registered)
        kernel_bug("unregister_netdev: %s is not registered", dev ? dev->name : "(null)");
    kernel_dev_close(dev);
    if (!dev->host_owned && gNetdevHook)
        gNetdevHook(dev, false);
    std::lock_guard<std::mutex> g(gNetMutex);
    for (net_device** pp = &gRegistered; *pp; pp = &(*pp)->next) {
        if (*pp == dev) {
            *pp = dev->next;
            break;
        }
    }
    dev->next = nullptr;
    __atomic_store_n(&dev->registered, false, __ATOMIC_RELEASE);
}

void free_netdev(net_device* dev)
{
    if (!dev)
        return;
    if (dev->registered)
        kernel_bug("free_netdev: %s is still registered", dev->name);
    std::lock_guard<std::mutex> g(gNetMutex);
    // Linux would wait for the references forever; here the device stays
    // allocated so that the leak report names them.
    if (__atomic_load_n(&dev->refcnt, __ATOMIC_ACQUIRE) == 0)
        free_block(dev);
}

net_device* dev_get_by_name(const char* name)
{
    if (!name)
        return nullptr;
    net_device* dev;
    {
        std::lock_guard<std::mutex> g(gNetMutex);
        dev = find_locked(name);
    }
    if (!dev && gResolver) {
        gResolver(name);
        std::lock_guard<std::mutex> g(gNetMutex);
        dev = find_locked(name);
    }
    if (dev)
        dev_hold(dev);
    return dev;
}

void dev_hold(net_device* dev)
{
    if (dev)
        __atomic_add_fetch(&dev->refcnt, 1, __ATOMIC_ACQ_REL);
}

void dev_put(net_device* dev)
{
    if (!dev)
        return;
    if (__atomic_sub_fetch(&dev->refcnt, 1, __ATOMIC_ACQ_REL) < 0)
        kernel_bug("dev_put: reference count of %s below zero", dev->name);
}

// ---- Transmit ---------------------------------------------------------------

int dev_queue_xmit(sk_buff* skb)
{
    if (!skb)
        return -EINVAL;
    net_device* dev = skb->dev;
    if (!dev || !__atomic_load_n(&dev->registered, __ATOMIC_ACQUIRE)) {
        kfree_skb(skb);
        return -ENODEV;
    }
    kernel_softirq_enter();
    if (has_tx_taps(dev)) {
        sk_buff* copy = kernel_clone_skb_host(skb);
        if (copy)
            outgoing_frame(dev, copy);
    }
    int rc = 0;
    if (dev->host_ops && dev->host_ops->xmit) {
        dev->host_ops->xmit(dev, skb);
    } else if (dev->hard_start_xmit) {
        if (dev->hard_start_xmit(skb, dev) != NETDEV_TX_OK) {
            kfree_skb(skb);
            rc = -EBUSY;
        }
    } else {
        kfree_skb(skb);
        rc = -ENETDOWN;
    }
    kernel_softirq_exit();
    return rc;
}

void netif_start_queue(net_device* dev)
{
    kernel_cpu_lock();
    dev->state &= ~QUEUE_STOPPED;
    kernel_cpu_unlock();
}

void netif_stop_queue(net_device* dev)
{
    kernel_cpu_lock();
    dev->state |= QUEUE_STOPPED;
    kernel_cpu_unlock();
}

void netif_wake_queue(net_device* dev)
{
    kernel_cpu_lock();
    const bool was_stopped = dev->state & QUEUE_STOPPED;
    dev->state &= ~QUEUE_STOPPED;
    kernel_cpu_unlock();
    if (was_stopped && dev->host_ops && dev->host_ops->queue_woken)
        dev->host_ops->queue_woken(dev);
}

bool netif_queue_stopped(const net_device* dev)
{
    kernel_cpu_lock();
    const bool stopped = dev->state & QUEUE_STOPPED;
    kernel_cpu_unlock();
    return stopped;
}

// ---- Receive ----------------------------------------------------------------

__be16 eth_type_trans(sk_buff* skb, net_device* dev)
{
    skb->dev = dev;
    skb->mac_header = skb->data;
    if (skb_headlen(skb) < ETH_HLEN) {
        // Not an Ethernet frame: nothing to read or pull.
        skb->protocol = 0;
        return 0;
    }
    const u8* eth = skb->data;
    skb->pkt_type = frame_pkt_type(eth, dev);
    const u16 type = get_be16(eth + 12);
    if (type >= 0x0600)
        skb->protocol = htons(type);
    else if (skb_headlen(skb) >= ETH_HLEN + 2 && get_be16(eth + ETH_HLEN) == 0xFFFF)
        skb->protocol = htons(0x0001); // raw 802.3
    else
        skb->protocol = htons(ETH_P_802_2);
    skb_pull(skb, ETH_HLEN);
    skb->network_header = skb->data;
    return skb->protocol;
}

int netif_rx(sk_buff* skb)
{
    if (!skb)
        return 0;
    net_device* dev = skb->dev;
    if (dev && dev->host_ops && dev->host_ops->stack_rx)
        dev->host_ops->stack_rx(dev, skb);
    else
        kfree_skb(skb);
    return 0;
}

// ---- Packet taps ------------------------------------------------------------

void dev_add_pack(packet_type* pt)
{
    if (!pt)
        return;
    kernel_cpu_lock();
    pt->next = gTaps;
    gTaps = pt;
    ++gTapCount;
    if (pt->dev)
        __atomic_add_fetch(&pt->dev->taps, 1, __ATOMIC_RELAXED);
    kernel_cpu_unlock();
    notify_taps_changed(pt->dev);
}

void dev_remove_pack(packet_type* pt)
{
    kernel_cpu_lock();
    bool found = false;
    for (packet_type** pp = &gTaps; *pp; pp = &(*pp)->next) {
        if (*pp == pt) {
            *pp = pt->next;
            pt->next = nullptr;
            found = true;
            --gTapCount;
            if (pt->dev)
                __atomic_sub_fetch(&pt->dev->taps, 1, __ATOMIC_RELAXED);
            break;
        }
    }
    kernel_cpu_unlock();
    if (!found) {
        printk(KERN_WARNING "dev_remove_pack: %p not found.\n", static_cast<void*>(pt));
        return;
    }
    notify_taps_changed(pt->dev);
}

// ---- Host side --------------------------------------------------------------

net_device* kernel_add_interface(const char* name, const u8 mac[ETH_ALEN], const net_device_host_ops* ops,
                                 void* host_ctx)
{
    net_device* dev = alloc_netdev(0, name, ether_setup);
    if (!dev)
        return nullptr;
    dev->host_owned = true;
    if (mac)
        memcpy(dev->dev_addr, mac, ETH_ALEN);
    dev->host_ops = ops;
    dev->host_ctx = host_ctx;
    dev->up = true;
    dev->flags |= IFF_UP_FLAG;
    if (register_netdev(dev) != 0) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void kernel_remove_interface(net_device* dev)
{
    if (!dev)
        return;
    if (dev->registered)
        unregister_netdev(dev);
    // Once the processor is ours no softirq uses the host's backend.
    kernel_cpu_lock();
    dev->host_ops = nullptr;
    kernel_cpu_unlock();
    std::lock_guard<std::mutex> g(gNetMutex);
    // A device the module still references, or still has a tap on, stays
    // (unregistered) until the leak has been reported and reclaimed.
    if (__atomic_load_n(&dev->refcnt, __ATOMIC_ACQUIRE) == 0 && __atomic_load_n(&dev->taps, __ATOMIC_ACQUIRE) == 0)
        free_block(dev);
}

net_device* kernel_find_netdev(const char* name)
{
    std::lock_guard<std::mutex> g(gNetMutex);
    return name ? find_locked(name) : nullptr;
}

int kernel_dev_open(net_device* dev)
{
    if (!dev)
        return -ENODEV;
    if (dev->up)
        return 0;
    kernel_might_sleep("dev_open");
    const int rc = dev->open ? dev->open(dev) : 0;
    if (rc == 0) {
        dev->up = true;
        dev->flags |= IFF_UP_FLAG;
    }
    return rc;
}

int kernel_dev_close(net_device* dev)
{
    if (!dev)
        return -ENODEV;
    if (!dev->up)
        return 0;
    dev->up = false;
    dev->flags &= ~IFF_UP_FLAG;
    return (dev->stop && !dev->host_owned) ? dev->stop(dev) : 0;
}

void kernel_set_dev_resolver(kernel_dev_resolver resolver) { gResolver = resolver; }
void kernel_set_netdev_hook(kernel_netdev_hook hook) { gNetdevHook = hook; }

int kernel_netif_receive(net_device* dev, const void* frame, size_t len)
{
    if (!dev || len < ETH_HLEN)
        return 0;
    sk_buff* skb = host_frame(frame, len);
    return skb ? receive_frame(dev, skb) : 0;
}

int kernel_netif_receive_skb(net_device* dev, sk_buff* skb)
{
    if (!skb)
        return 0;
    if (!dev) {
        kfree_skb(skb);
        return 0;
    }
    return receive_frame(dev, skb);
}

int kernel_netif_outgoing(net_device* dev, const void* frame, size_t len)
{
    if (!dev || len < ETH_HLEN)
        return 0;
    sk_buff* skb = host_frame(frame, len);
    return skb ? outgoing_frame(dev, skb) : 0;
}

namespace {
// True when the description fits a frame of len bytes: whatever the
// host says, a partial checksum or a segmentation never reads outside it.
bool offload_fits(const kernel_xmit_offload& off, size_t len)
{
    if (off.needs_csum && size_t{off.csum_start} + off.csum_offset + 2 > len)
        return false;
    if (off.gso_type == 0)
        return true;
    const u16 tcp = off.gso_type & static_cast<u16>(~SKB_GSO_TCP_ECN);
    return (tcp == SKB_GSO_TCPV4 || tcp == SKB_GSO_TCPV6) && off.gso_size != 0 && off.hdr_len <= len;
}

// Marks a host frame (data at its Ethernet header) as the description says.
void apply_offload(sk_buff* skb, const kernel_xmit_offload& off)
{
    if (off.needs_csum) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = skb_headroom(skb) + off.csum_start;
        skb->csum_offset = off.csum_offset;
    }
    if (off.gso_type) {
        skb->gso_type = off.gso_type;
        skb->gso_size = off.gso_size;
    }
}
} // namespace

int kernel_dev_stack_xmit_skb(net_device* dev, sk_buff* skb, const kernel_xmit_offload* off)
{
    if (!dev) {
        kfree_skb(skb);
        return -ENODEV;
    }
    if (off && !offload_fits(*off, skb->len))
        return -EINVAL;
    kernel_softirq_enter();
    if (dev->state & QUEUE_STOPPED) {
        kernel_softirq_exit();
        return -EBUSY;
    }
    int rc;
    if (!dev->hard_start_xmit) {
        kfree_skb(skb);
        rc = -ENODEV;
    } else {
        if (off)
            apply_offload(skb, *off);
        skb->dev = dev;
        rc = dev->hard_start_xmit(skb, dev);
        // A driver that says busy has not taken the frame.
        if (rc == NETDEV_TX_BUSY)
            kfree_skb(skb);
    }
    kernel_softirq_exit();
    return rc;
}

int kernel_dev_stack_xmit(net_device* dev, const void* frame, size_t len, const kernel_xmit_offload* off)
{
    if (!dev)
        return -ENODEV;
    if (off && !offload_fits(*off, len))
        return -EINVAL;
    sk_buff* skb = host_frame(frame, len);
    if (!skb)
        return -ENOMEM;
    const int rc = kernel_dev_stack_xmit_skb(dev, skb, off);
    if (rc == -EBUSY || rc == -EINVAL)
        kfree_skb(skb);
    return rc;
}

int kernel_dev_set_mac_address(net_device* dev, const u8 mac[ETH_ALEN])
{
    if (!dev)
        return -ENODEV;
    kernel_might_sleep("dev_set_mac_address");
    if (dev->up)
        return -EBUSY;
    static constexpr u8 kZero[ETH_ALEN] = {};
    if ((mac[0] & 1) || memcmp(mac, kZero, ETH_ALEN) == 0)
        return -EADDRNOTAVAIL;
    kernel_cpu_lock();
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    kernel_cpu_unlock();
    return 0;
}

// ---- Accounting -------------------------------------------------------------

long netdev_count_refs()
{
    std::lock_guard<std::mutex> g(gNetMutex);
    long n = 0;
    for (net_device* d : allocated())
        n += __atomic_load_n(&d->refcnt, __ATOMIC_ACQUIRE);
    return n;
}

long netdev_count_registered(bool include_host)
{
    std::lock_guard<std::mutex> g(gNetMutex);
    long n = 0;
    for (net_device* d = gRegistered; d; d = d->next)
        n += (include_host || !d->host_owned) ? 1 : 0;
    return n;
}

long netdev_count_allocs()
{
    std::lock_guard<std::mutex> g(gNetMutex);
    long n = 0;
    for (net_device* d : allocated())
        n += d->host_owned ? 0 : 1;
    return n;
}

long netdev_count_taps()
{
    kernel_cpu_lock();
    const long n = gTapCount;
    kernel_cpu_unlock();
    return n;
}

void netdev_leak_report(std::string& out)
{
    if (long n = netdev_count_taps())
        report_add(out, plural(n, "packet tap", "packet taps"));
    std::lock_guard<std::mutex> g(gNetMutex);
    std::string registered, unfreed;
    long nreg = 0, nunfreed = 0;
    for (net_device* d : allocated()) {
        if (int refs = __atomic_load_n(&d->refcnt, __ATOMIC_ACQUIRE))
            report_add(out, plural(refs, "device reference", "device references") + " on " + d->name);
        if (d->host_owned)
            continue;
        std::string& names = d->registered ? registered : unfreed;
        (d->registered ? nreg : nunfreed)++;
        if (!names.empty())
            names += ", ";
        names += d->name;
    }
    if (nreg)
        report_add(out, plural(nreg, "registered network device", "registered network devices") + " (" + registered +
                            ")");
    if (nunfreed)
        report_add(out, plural(nunfreed, "unfreed network device", "unfreed network devices") + " (" + unfreed + ")");
}

void netdev_reclaim()
{
    // Taps and devices may live in memory already given back: only the
    // lists are dropped, nothing behind them is touched.
    kernel_cpu_lock();
    gTaps = nullptr;
    gTapCount = 0;
    kernel_cpu_unlock();
    std::lock_guard<std::mutex> g(gNetMutex);
    for (net_device** pp = &gRegistered; *pp;) {
        if (!(*pp)->host_owned) {
            (*pp)->registered = false;
            *pp = (*pp)->next;
        } else {
            pp = &(*pp)->next;
        }
    }
    std::vector<net_device*> keep;
    for (net_device* d : allocated()) {
        if (d->host_owned && d->registered) {
            d->refcnt = 0;
            d->taps = 0;
            keep.push_back(d);
        } else {
            free(d);
        }
    }
    allocated() = keep;
}
