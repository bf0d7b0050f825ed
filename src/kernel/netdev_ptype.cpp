// Packet taps: the list of taps (dev_add_pack), and the delivery of
// received and sent frames to them in softirq context.
//
// Lock: the tap list is guarded by the processor lock, so that
// dev_remove_pack, taking it, returns only when no handler runs.
#include "netdev_internal.h"

namespace {
packet_type* gPtypes; // guarded by the processor lock
long gPtypeCount;

constexpr size_t MAX_PTYPES = 32;

bool ptype_matches(const packet_type* pt, const net_device* dev, __be16 protocol, bool all_only)
{
    if (pt->dev && pt->dev != dev)
        return false;
    if (pt->type == htons(ETH_P_ALL))
        return true;
    return !all_only && pt->type == protocol;
}

bool ptype_registered(const packet_type* pt)
{
    for (packet_type* p = gPtypes; p; p = p->next)
        if (p == pt)
            return true;
    return false;
}

// Hands one buffer to every matching tap, each handler owning one
// reference; with none the buffer is freed. Runs in softirq context and
// takes the buffer. Returns the number of taps that got it.
int deliver_to_ptypes(net_device* dev, sk_buff* skb, bool all_only)
{
    kernel_softirq_enter();
    packet_type* ptypes[MAX_PTYPES];
    size_t n = 0;
    for (packet_type* pt = gPtypes; pt && n < MAX_PTYPES; pt = pt->next)
        if (ptype_matches(pt, dev, skb->protocol, all_only))
            ptypes[n++] = pt;
    if (n == 0) {
        kfree_skb(skb);
        kernel_softirq_exit();
        return 0;
    }
    __atomic_add_fetch(&skb->users, static_cast<int>(n) - 1, __ATOMIC_ACQ_REL);
    int delivered = 0;
    for (size_t i = 0; i < n; ++i) {
        // A handler may have removed a later tap; that one gets nothing.
        if (!ptype_registered(ptypes[i])) {
            kfree_skb(skb);
            continue;
        }
        ptypes[i]->func(skb, dev, ptypes[i], dev);
        ++delivered;
    }
    kernel_softirq_exit();
    return delivered;
}

void notify_ptypes_changed(net_device* dev)
{
    if (dev && dev->host_ops && dev->host_ops->ptypes_changed)
        dev->host_ops->ptypes_changed(dev, __atomic_load_n(&dev->ptypes, __ATOMIC_RELAXED));
}
} // namespace

int receive_frame(net_device* dev, sk_buff* skb)
{
    if (skb->len < ETH_HLEN) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_headlen(skb) < ETH_HLEN) {
        // The Ethernet header must be linear for the taps to read it.
        sk_buff* lin = kernel_host_alloc_skb(HOST_HEADROOM + skb->len + HOST_TAILROOM);
        if (!lin) {
            kfree_skb(skb);
            return 0;
        }
        skb_reserve(lin, HOST_HEADROOM);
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
    return deliver_to_ptypes(dev, skb, false);
}

int outgoing_frame(net_device* dev, sk_buff* skb)
{
    skb->dev = dev;
    skb->mac_header = skb->data;
    skb->network_header = skb->len >= ETH_HLEN ? skb->data + ETH_HLEN : skb->data;
    skb->protocol = frame_protocol(skb->data, skb_headlen(skb));
    skb->pkt_type = PACKET_OUTGOING;
    return deliver_to_ptypes(dev, skb, true);
}

bool has_tx_ptypes(const net_device* dev)
{
    for (packet_type* pt = gPtypes; pt; pt = pt->next)
        if (ptype_matches(pt, dev, 0, true))
            return true;
    return false;
}

// ---- Packet taps ------------------------------------------------------------

void dev_add_pack(packet_type* pt)
{
    if (!pt)
        return;
    kernel_cpu_lock();
    pt->next = gPtypes;
    gPtypes = pt;
    ++gPtypeCount;
    if (pt->dev)
        __atomic_add_fetch(&pt->dev->ptypes, 1, __ATOMIC_RELAXED);
    kernel_cpu_unlock();
    notify_ptypes_changed(pt->dev);
}

void dev_remove_pack(packet_type* pt)
{
    kernel_cpu_lock();
    bool found = false;
    for (packet_type** pp = &gPtypes; *pp; pp = &(*pp)->next) {
        if (*pp == pt) {
            *pp = pt->next;
            pt->next = nullptr;
            found = true;
            --gPtypeCount;
            if (pt->dev)
                __atomic_sub_fetch(&pt->dev->ptypes, 1, __ATOMIC_RELAXED);
            break;
        }
    }
    kernel_cpu_unlock();
    if (!found) {
        printk(KERN_WARNING "dev_remove_pack: %p not found.\n", static_cast<void*>(pt));
        return;
    }
    notify_ptypes_changed(pt->dev);
}

// ---- Accounting -------------------------------------------------------------

long netdev_count_ptypes()
{
    kernel_cpu_lock();
    const long n = gPtypeCount;
    kernel_cpu_unlock();
    return n;
}

void ptype_leak_report(std::string& out)
{
    if (long n = netdev_count_ptypes())
        report_add(out, plural(n, "packet tap", "packet taps"));
}

void ptype_reclaim()
{
    // Taps may live in memory already given back: only the list is
    // dropped, nothing behind it is touched.
    kernel_cpu_lock();
    gPtypes = nullptr;
    gPtypeCount = 0;
    kernel_cpu_unlock();
}
