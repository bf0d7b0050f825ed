// The host side of the network devices: the host's interfaces, the frames
// it hands in (received on an interface, or sent there by something outside
// the kernel), the way out to its backends (dev_queue_xmit to the wire,
// netif_rx to the network stack), and the stack's transmit through a
// driver's device with the checks of its offload description.
#include "netdev_internal.h"

namespace {
// A frame the host hands in, in a buffer of the kernel's own: data and mac
// header at its Ethernet header.
sk_buff* host_frame(const void* frame, size_t len)
{
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(HOST_HEADROOM + len + HOST_TAILROOM));
    if (!skb)
        return nullptr;
    skb_reserve(skb, HOST_HEADROOM);
    if (len)
        memcpy(skb_put(skb, static_cast<unsigned int>(len)), frame, len);
    skb->mac_header = skb->data;
    skb->network_header = len >= ETH_HLEN ? skb->data + ETH_HLEN : skb->data;
    skb->protocol = frame_protocol(skb->data, static_cast<unsigned int>(len));
    return skb;
}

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

// ---- Host interfaces --------------------------------------------------------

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
    // A device the module still references, or still has a tap on, stays
    // (unregistered) until the leak has been reported and reclaimed.
    netdev_free_unreferenced(dev, true);
}

int kernel_dev_set_mac_address(net_device* dev, const u8 mac[ETH_ALEN])
{
    if (!dev)
        return -ENODEV;
    kernel_might_sleep("dev_set_mac_address");
    if (dev->up)
        return -EBUSY;
    static constexpr u8 ZERO_ADDR[ETH_ALEN] = {};
    if ((mac[0] & 1) || memcmp(mac, ZERO_ADDR, ETH_ALEN) == 0)
        return -EADDRNOTAVAIL;
    kernel_cpu_lock();
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    kernel_cpu_unlock();
    return 0;
}

// ---- Frames from the host ---------------------------------------------------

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

// ---- Frames to the host -----------------------------------------------------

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
    if (has_tx_ptypes(dev)) {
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

// ---- The stack's transmit ---------------------------------------------------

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
