// gennet: allocates and registers a virtual Ethernet device whose private
// area is the driver's GennetDev record, calls the record's callbacks, and
// passes the driver's received frames into the network stack.
//
// The device offers the stack no offload of its own, yet the stack may hand
// it a frame with a partial checksum or a large TCP frame to segment (the
// host's TAP offers both to its stack). gennet has the kernel finish such
// frames in software, in the stack's transmit softirq, before the driver
// sees them: a partial checksum is completed (skb_checksum_help), a GSO
// frame is cut into segments with complete headers and checksums
// (skb_gso_xmit). The driver only ever gets finished frames, exactly as the
// stack would have sent them one by one.
#include "gennet.h"

namespace {
GennetDev* record_of(net_device* dev) { return static_cast<GennetDev*>(netdev_priv(dev)); }

// Drops are counted as the driver counts its own: the stack's transmit and
// a security-device writer may both reach it.
void count_tx_dropped(GennetDev* psDev, unsigned long n)
{
    unsigned long flags;
    local_irq_save(flags);
    psDev->sStats.tx_dropped += n;
    local_irq_restore(flags);
}

// One segment of a GSO frame, finished, to the driver, which owns it.
void xmit_segment(sk_buff* seg, void* ctx)
{
    auto* psDev = static_cast<GennetDev*>(ctx);
    psDev->pfnTxEthFrame(psDev, seg);
}

// The stack's transmit: the frame, finished, goes to the driver's
// callback, which owns it from there; a GSO frame goes as its segments.
int gennet_xmit(sk_buff* skb, net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    if (!psDev || !psDev->pfnTxEthFrame) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    if (skb_is_gso(skb)) {
        // What could not be segmented, or was not sent once the driver
        // stopped its queue or memory ran short, is counted as dropped.
        if (const unsigned int uLost = skb_gso_xmit(skb, dev, xmit_segment, psDev))
            count_tx_dropped(psDev, uLost);
        return NETDEV_TX_OK;
    }
    if (skb_checksum_help(skb) < 0) {
        count_tx_dropped(psDev, 1);
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    psDev->pfnTxEthFrame(psDev, skb);
    return NETDEV_TX_OK;
}

int gennet_open(net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    return (psDev && psDev->pfnOpen) ? psDev->pfnOpen(psDev) : 0;
}

int gennet_stop(net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    return (psDev && psDev->pfnClose) ? psDev->pfnClose(psDev) : 0;
}

void gennet_ether_setup(net_device* dev)
{
    ether_setup(dev);
    dev->open = gennet_open;
    dev->stop = gennet_stop;
    dev->hard_start_xmit = gennet_xmit;
}

// The device whose private area holds the record.
net_device* netdev_of(GennetDev* psDev)
{
    if (!psDev)
        return nullptr;
    return psDev->psNetDev;
}
} // namespace

net_device* gennet_setup(const char* pattern)
{
    net_device* dev = alloc_netdev(sizeof(GennetDev), pattern, gennet_ether_setup);
    if (!dev)
        return nullptr;
    GennetDev* psDev = record_of(dev);
    memset(psDev, 0, sizeof *psDev);
    psDev->psNetDev = dev;
    return dev;
}

int register_gennetdev(GennetDev* psDev)
{
    net_device* dev = netdev_of(psDev);
    return dev ? register_netdev(dev) : -ENODEV;
}

// Takes the frame: into the stack, or dropped (and counted) when it is
// shorter than an Ethernet header.
int gennetdev_rx(GennetDev* psDev, sk_buff* skb)
{
    if (!skb)
        return -EINVAL;
    net_device* dev = netdev_of(psDev);
    if (!dev || skb->len < ETH_HLEN) {
        if (psDev)
            psDev->sStats.rx_dropped++;
        kfree_skb(skb);
        return -EINVAL;
    }
    psDev->sStats.rx_packets++;
    psDev->sStats.rx_bytes += skb->len;
    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
    return 0;
}

int unregister_gennetdev(GennetDev* psDev)
{
    net_device* dev = netdev_of(psDev);
    if (!dev || !dev->registered)
        return -ENODEV;
    unregister_netdev(dev);
    return 0;
}

// The record lives in the device's private area: it goes with the device.
int gennet_unsetup(GennetDev* psDev)
{
    net_device* dev = netdev_of(psDev);
    if (!dev)
        return -ENODEV;
    if (dev->registered)
        unregister_netdev(dev);
    free_netdev(dev);
    return 0;
}
