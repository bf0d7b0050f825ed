// gennet: allocates and registers a virtual Ethernet device whose private
// area is the driver's GennetDev record, calls the record's callbacks, and
// passes the driver's received frames into the network stack.
#include "gennet.h"

namespace {
GennetDev* record_of(net_device* dev) { return static_cast<GennetDev*>(netdev_priv(dev)); }

// The stack's transmit: the driver's callback owns the frame from here.
int gennet_xmit(sk_buff* skb, net_device* dev)
{
    GennetDev* psDev = record_of(dev);
    if (psDev && psDev->pfnTxEthFrame)
        psDev->pfnTxEthFrame(psDev, skb);
    else
        kfree_skb(skb);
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
