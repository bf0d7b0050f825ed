// The virtual device quv0: its record for gennet, its callbacks, and the
// two frame paths between the network stack and the tunnel.
//
// Transmit: the stack (transmit context) or the security device's writer
// (process) -> genquv_txethframe -> traffic gate (EAPoL always passes) ->
// private copy with room for the tunnel header and the MIC -> frameproc_tx.
// Receive: frameproc_rx (receive softirq) -> genquv_rx_cb -> EAPoL for this
// unit to the security device; everything else, once past the traffic
// gate, learned into the endpoint table and passed up through gennet.
//
// Neither path takes a lock of its own: u8Enabled is one byte read once per
// frame. Both always take the frame and always return 0.
#include "genquv.h"

#include "hashtable.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "tunnel_frame.h"

namespace {

// Room that the transmit path needs: the 22-byte tunnel header and the
// CCMP header in front, the MIC behind, with margin in front.
constexpr int TX_COPY_HEADROOM = FP_TX_DATA_HEADROOM;
constexpr int TX_COPY_TAILROOM = 8;

net_device* netdev_of(const QuvDev* psDev) { return psDev ? psDev->psNetDev : nullptr; }

// The frame's Ethernet header, copied out so that a short or non-linear
// frame is never read past its end. False when the frame is shorter.
bool read_eth_header(const sk_buff* skb, u8 (&au8Hdr)[ETH_HLEN])
{
    return skb->len >= ETH_HLEN && skb_copy_bits(skb, 0, au8Hdr, ETH_HLEN) == 0;
}

bool traffic_enabled() { return psFpCfg && READ_ONCE(psFpCfg->u8Enabled); }

// One of quv0's transmit counters: the stack's transmit and a
// security-device writer may both be here.
void count_tx(QuvDev* psDev, unsigned long net_device_stats::*pField)
{
    if (!psDev)
        return;
    unsigned long flags;
    local_irq_save(flags);
    (psDev->sStats.*pField)++;
    local_irq_restore(flags);
}

} // namespace

// Creates quv0 through gennet, fills in its record and sets up the frame
// processor. -1 without a device (nothing else is created) or without a
// frame processor configuration (the device stays); else 0.
int genquv_create(QuvDev** ppsDev, u32 u32Arg, const u8* pu8HwAddr)
{
    DBGPRINT(QUV_DBG_CORE, 5, "genquv_create: ENTER\n");

    net_device* dev = gennet_setup("quv%d");
    if (!dev)
        return -1;
    auto* psDev = static_cast<QuvDev*>(netdev_priv(dev));
    if (!psDev) {
        // A device without the record cannot carry the callbacks.
        DBGPRINT(QUV_DBG_CORE, 3, "genquv_create: gennet_setup gave no private area\n");
        free_netdev(dev);
        return -1;
    }
    if (ppsDev)
        *ppsDev = psDev;

    memset(psDev, 0, sizeof *psDev);
    psDev->u32GennetFlag = 1;
    psDev->pfnOpen = genquv_open;
    psDev->pfnClose = genquv_close;
    psDev->pfnReset = genquv_reset;
    psDev->pfnTxEthFrame = genquv_txethframe;
    psDev->pfnMlmeRequest = genquv_mlmerequest;
    psDev->u32GennetWord = 0;
    psDev->u32CreateArg = u32Arg;
    psDev->psNetDev = dev;

    printk("genquv_create: QUV dev ptr = 0x%p, call gennet_setup\n", static_cast<void*>(psDev));
    printk("genquv_create: call register_gennetdev\n");
    if (register_gennetdev(psDev) == 0) {
        memcpy(dev->dev_addr, pu8HwAddr, ETH_ALEN);
        genquv_set_state(psDev, 0);
    }

    if (!frameproc_init(psDev, genquv_rx_cb)) {
        DBGPRINT(QUV_DBG_CORE, 3, "genquv_create: frameproc_init failed\n");
        return -1;
    }
    return 0;
}

// Removes quv0 and takes the frame processor down. The receive path is
// detached from the record first: the record goes with the device, before
// the packet tap does.
int genquv_destroy(QuvDev* psDev)
{
    DBGPRINT(QUV_DBG_CORE, 5, "genquv_destroy: ENTER\n");
    if (!psDev)
        return -1; // creation made nothing

    genquv_set_state(psDev, 1);
    if (psFpCfg) {
        unsigned long flags;
        local_irq_save(flags);
        WRITE_ONCE(psFpCfg->pvParent, static_cast<void*>(nullptr));
        local_irq_restore(flags);
    }

    DBGPRINT(QUV_DBG_CORE, 5, "genquv_destroy: call unregister_gennetdev\n");
    unregister_gennetdev(psDev);
    DBGPRINT(QUV_DBG_CORE, 5, "genquv_destroy: call gennet_unsetup\n");
    gennet_unsetup(psDev);
    DBGPRINT(QUV_DBG_CORE, 5, "genquv_destroy: bring down frameproc\n");
    frameproc_exit();
    return 0;
}

int genquv_open(QuvDev*)
{
    DBGPRINT(QUV_DBG_CORE, 5, "genquv_open: MOD_INC_USE_COUNT\n");
    return 0;
}

int genquv_close(QuvDev*)
{
    DBGPRINT(QUV_DBG_CORE, 5, "genquv_close: MOD_DEC_USE_COUNT\n");
    return 0;
}

void genquv_reset(QuvDev*) { DBGPRINT(QUV_DBG_CORE, 5, "genquv_reset: ENTER\n"); }

int genquv_mlmerequest(QuvDev*, void*)
{
    DBGPRINT(QUV_DBG_CORE, 7, "genquv_mlmerequest: ENTER\n");
    return 0;
}

int genquv_rxethframe(void) { return 0; }

// Takes the frame in every case; always 0, so the stack sees success. Only
// frames that frameproc_tx accepted are counted, by the length the stack
// handed over.
int genquv_txethframe(QuvDev* psDev, sk_buff* skb)
{
    if (!skb)
        return 0;
    u8 au8Hdr[ETH_HLEN];
    if (!read_eth_header(skb, au8Hdr)) {
        DBGPRINT(QUV_DBG_CORE, 6, "genquv_txethframe: frame of %u bytes has no Ethernet header, dropping\n", skb->len);
        count_tx(psDev, &net_device_stats::tx_dropped);
        kfree_skb(skb);
        return 0;
    }
    if (!traffic_enabled() && get_be16(au8Hdr + ETH_OFF_TYPE) != ETH_P_PAE) {
        DBGPRINT(QUV_DBG_CORE, 6, "genquv_txethframe: Interface disabled, dropping\n");
        count_tx(psDev, &net_device_stats::tx_dropped);
        kfree_skb(skb);
        return 0;
    }

    sk_buff* copy = skb_copy_expand(skb, TX_COPY_HEADROOM, TX_COPY_TAILROOM, GFP_ATOMIC);
    if (!copy) {
        count_tx(psDev, &net_device_stats::tx_dropped);
        kfree_skb(skb);
        return 0;
    }
    const unsigned int uLen = copy->len;
    // The transmit path owns the copy from here, whatever the result.
    const int rc = frameproc_tx(copy, FP_TX_DATA);
    if (rc < 0) {
        DBGPRINT(QUV_DBG_CORE, 3, "genquv_txethframe: Error sending frame to frameproc, code = %d\n", rc);
        count_tx(psDev, &net_device_stats::tx_errors);
    } else if (psDev) {
        unsigned long flags;
        local_irq_save(flags);
        psDev->sStats.tx_packets++;
        psDev->sStats.tx_bytes += uLen;
        local_irq_restore(flags);
    }
    kfree_skb(skb);
    return 0;
}

// The frame processor's data-frame callback, in the receive softirq. Takes
// the frame in every case; always 0. A frame without a whole Ethernet
// header is dropped and counted before any of it is read.
int genquv_rx_cb(FpCfg* psCfg, sk_buff* skb)
{
    if (!skb)
        return 0;
    auto* psDev = static_cast<QuvDev*>(psCfg ? READ_ONCE(psCfg->pvParent) : nullptr);
    net_device* dev = netdev_of(psDev);
    if (!dev) {
        // The device is going away: nowhere to deliver.
        kfree_skb(skb);
        return 0;
    }
    u8 au8Hdr[ETH_HLEN];
    if (!read_eth_header(skb, au8Hdr)) {
        DBGPRINT(QUV_DBG_CORE, 6, "genquv_rx_cb: frame of %u bytes has no Ethernet header, drop.\n", skb->len);
        psDev->sStats.rx_dropped++;
        kfree_skb(skb);
        return 0;
    }

    if (get_be16(au8Hdr + ETH_OFF_TYPE) == ETH_P_PAE) {
        if (memcmp(au8Hdr, dev->dev_addr, ETH_ALEN) == 0) {
            quvsec_rxdata(skb);
            return 0;
        }
        DBGPRINT(QUV_DBG_CORE, 7, "genquv_rx_cb: EAPoL frame in, but not for this unit.\n");
    } else if (!READ_ONCE(psCfg->u8Enabled)) {
        DBGPRINT(QUV_DBG_CORE, 7, "genquv_rx_cb: Interface disabled, drop.\n");
        psDev->sStats.rx_dropped++;
        kfree_skb(skb);
        return 0;
    }

    update_MAC_hash(skb);
    gennetdev_rx(psDev, skb);
    return 0;
}

// 0 wakes the transmit queue (the kernel runs it again if it was
// stopped); anything else stops it.
void genquv_set_state(QuvDev* psDev, int state)
{
    net_device* dev = netdev_of(psDev);
    if (!dev)
        return;
    if (state == 0)
        netif_wake_queue(dev);
    else
        netif_stop_queue(dev);
}

// The whole hardware-address field (32 bytes), with the queue stopped
// around the change.
void genquv_set_wrlsHwAddr(QuvDev* psDev, const u8* pu8Addr)
{
    net_device* dev = netdev_of(psDev);
    if (!dev || !pu8Addr)
        return;
    genquv_set_state(psDev, 1);
    memcpy(dev->dev_addr, pu8Addr, MAX_ADDR_LEN);
    genquv_set_state(psDev, 0);
}
