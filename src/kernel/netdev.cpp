// Network devices: the registry by name with counted references, and each
// device's state: up or down, and its transmit queue running or stopped.
// Ethernet's setup and header parsing are here too. The packet taps are in
// netdev_ptype.cpp, the host side and the stack's transmit in netdev_host.cpp.
//
// Locks: the registry and the list of allocated devices are guarded by
// gNetMutex, the queue state by the processor lock. gNetMutex is never held
// while the processor lock is taken.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "netdev_internal.h"

namespace {
// Every device made by alloc_netdev enters the allocated list, and register_netdev also links it
// into the registry, where look-ups by name find it. unregister_netdev closes and unlinks it, and
// free_netdev releases the block if no counted reference is left. Driver callbacks, the resolver
// and the hook are called with gNetMutex released, because they may come back into functions that
// take it.
std::mutex gNetMutex;
net_device* gRegistered;              // linked through next
std::vector<net_device*>* gAllocated; // every device not yet freed
// Only ever incremented, under gNetMutex, so a device that is registered again gets a new index.
int gNextIfindex = 1;
kernel_dev_resolver gResolver;
kernel_netdev_hook gNetdevHook;

constexpr u8 BROADCAST_ADDR[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Creates the list on first use; callers hold gNetMutex.
std::vector<net_device*>& allocated()
{
    if (!gAllocated)
        gAllocated = new std::vector<net_device*>();
    return *gAllocated;
}

// Rounds the end of net_device up to a multiple of 16, where the driver's private area starts: a
// size of 200 would give (200 + 15) & ~15 = 208.
constexpr size_t priv_offset() { return (sizeof(net_device) + 15) & ~size_t(15); }

net_device* find_locked(const char* name)
{
    for (net_device* d = gRegistered; d; d = d->next)
        if (strncmp(d->name, name, IFNAMSIZ) == 0)
            return d;
    return nullptr;
}

// Takes the device off the allocated list before freeing it, so no later count or report follows a
// dangling pointer. The caller holds gNetMutex.
void free_block(net_device* dev)
{
    auto& v = allocated();
    v.erase(std::remove(v.begin(), v.end(), dev), v.end());
    free(dev);
}
} // namespace

// The type field follows two 6-byte addresses, hence offset 12. A frame shorter than the header
// gives 0.
__be16 frame_protocol(const u8* p, unsigned int len) { return len >= ETH_HLEN ? htons(get_be16(p + 12)) : 0; }

u8 frame_pkt_type(const u8* dst, const net_device* dev)
{
    if (dst[0] & 1)
        return memcmp(dst, BROADCAST_ADDR, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    return memcmp(dst, dev->dev_addr, ETH_ALEN) == 0 ? PACKET_HOST : PACKET_OTHERHOST;
}

void netdev_free_unreferenced(net_device* dev, bool no_ptypes)
{
    std::lock_guard<std::mutex> g(gNetMutex);
    if (__atomic_load_n(&dev->refcnt, __ATOMIC_ACQUIRE) == 0 &&
        (!no_ptypes || __atomic_load_n(&dev->ptypes, __ATOMIC_ACQUIRE) == 0))
        free_block(dev);
}

// ---- Devices ----------------------------------------------------------------

net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*))
{
    const size_t priv = sizeof_priv > 0 ? static_cast<size_t>(sizeof_priv) : 0;
    // Device and private area are one zeroed block, so the reference count, flags and callbacks
    // start at zero and a single free releases both.
    auto* dev = static_cast<net_device*>(calloc(1, priv_offset() + priv));
    if (!dev)
        return nullptr;
    snprintf(dev->name, IFNAMSIZ, "%s", name ? name : "");
    dev->priv = priv ? reinterpret_cast<u8*>(dev) + priv_offset() : nullptr;
    // setup runs before the device is listed and without the lock, so no other thread can reach a
    // half-initialised device through the list.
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
    memcpy(dev->broadcast, BROADCAST_ADDR, ETH_ALEN);
}

int register_netdev(net_device* dev)
{
    if (!dev)
        return -EINVAL;
    {
        // Held from the name check to the linking, so two registrations cannot both take the same
        // free name.
        std::lock_guard<std::mutex> g(gNetMutex);
        if (dev->registered)
            return -EEXIST;
        // A name with '%' is a pattern: with eth0 taken, "eth%d" tries eth0, then settles on eth1.
        // Units 0 to 99 are tried before -ENFILE.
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
                // The buffer is longer than IFNAMSIZ so that an overlong result shows in its
                // length and is skipped, not cut to a different name.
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
        // Atomic because dev_queue_xmit reads this flag without gNetMutex.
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
    // Closing and the hook come before the unlinking, so both still see a registered device that
    // can be found by name.
    kernel_dev_close(dev);
    if (!dev->host_owned && gNetdevHook)
        gNetdevHook(dev, false);
    std::lock_guard<std::mutex> g(gNetMutex);
    // pp points at the link that leads to the device, so the head and a middle entry are removed
    // the same way.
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
    // Linux would wait for the references forever; here the device stays
    // allocated so that the leak report names them.
    netdev_free_unreferenced(dev, false);
}

// Returns a counted reference that the caller gives back with dev_put, unlike kernel_find_netdev,
// which counts nothing.
net_device* dev_get_by_name(const char* name)
{
    if (!name)
        return nullptr;
    net_device* dev;
    {
        std::lock_guard<std::mutex> g(gNetMutex);
        dev = find_locked(name);
    }
    // The resolver gets one chance to register the missing device. It runs unlocked, since
    // register_netdev takes gNetMutex, and the name is then looked up again.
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
    // Tests the new value: 1 to 0 is fine, 0 to -1 is a bug. Reaching zero frees nothing here;
    // that is left to netdev_free_unreferenced.
    if (__atomic_sub_fetch(&dev->refcnt, 1, __ATOMIC_ACQ_REL) < 0)
        kernel_bug("dev_put: reference count of %s below zero", dev->name);
}

net_device* kernel_find_netdev(const char* name)
{
    std::lock_guard<std::mutex> g(gNetMutex);
    return name ? find_locked(name) : nullptr;
}

void kernel_set_dev_resolver(kernel_dev_resolver resolver) { gResolver = resolver; }
void kernel_set_netdev_hook(kernel_netdev_hook hook) { gNetdevHook = hook; }

// ---- Up and down ------------------------------------------------------------

int kernel_dev_open(net_device* dev)
{
    if (!dev)
        return -ENODEV;
    if (dev->up)
        return 0;
    kernel_might_sleep("dev_open");
    // A device without an open callback comes up at once. On failure it stays down and the
    // driver's error is returned.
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
    // Marked down before stop runs and whatever stop returns, so a second close does nothing.
    dev->up = false;
    dev->flags &= ~IFF_UP_FLAG;
    return (dev->stop && !dev->host_owned) ? dev->stop(dev) : 0;
}

// ---- Transmit queue ---------------------------------------------------------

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
    // Called after the processor lock is released, and only on the change from stopped to running;
    // waking a running queue is silent.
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
    // From 0x0600 up the field is a protocol, such as 0x0800; below that it is an 802.3 length,
    // such as 46, and the bytes after the header decide.
    if (type >= 0x0600)
        skb->protocol = htons(type);
    else if (skb_headlen(skb) >= ETH_HLEN + 2 && get_be16(eth + ETH_HLEN) == 0xFFFF)
        skb->protocol = htons(0x0001); // raw 802.3
    else
        skb->protocol = htons(ETH_P_802_2);
    // Moves data past the header, while mac_header keeps pointing at it.
    skb_pull(skb, ETH_HLEN);
    skb->network_header = skb->data;
    return skb->protocol;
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

void netdev_leak_report(std::string& out)
{
    std::lock_guard<std::mutex> g(gNetMutex);
    std::string registered, unfreed;
    long nreg = 0, nunfreed = 0;
    for (net_device* d : allocated()) {
        // References are reported for host interfaces too; the registered and unfreed lists below
        // name only the others.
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
        report_add(out,
                   plural(nreg, "registered network device", "registered network devices") + " (" + registered + ")");
    if (nunfreed)
        report_add(out, plural(nunfreed, "unfreed network device", "unfreed network devices") + " (" + unfreed + ")");
}

void netdev_reclaim()
{
    // Devices may live in memory already given back: only the lists are
    // dropped, nothing behind them is touched.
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
            d->ptypes = 0;
            keep.push_back(d);
        } else {
            free(d);
        }
    }
    allocated() = keep;
}
