// Frame processor configuration and interface binding: the one FpCfg
// record, and the packet tap through which the tunnel receives from the
// bound interface.
#include "fragdb.h"
#include "frameproc_internal.h"
#include "quv_dbg.h"
#include "tunnel_frame.h"

FpCfg* psFpCfg;
DEFINE_SPINLOCK(fpCfgLock);
unsigned long gaulFpStats[FP_STAT_COUNT];
DEFINE_SPINLOCK(fpStatsLock);
namespace {

// Guards the tap's fields (sPktType); the handler never sees a half-filled
// tap because the fields are set before the tap is registered.
DEFINE_SPINLOCK(if_lock);
// Whether sPktType is registered with the kernel right now (bound state),
// as opposed to unbound or unhooked. Changed only by the management
// process and at shutdown; read whole by the status entry.
bool gbTapRegistered;

// The first len characters of name, for lookups; false when they cannot be
// an interface name.
bool copy_ifname(char (&out)[IFNAMSIZ], const char* name, int len)
{
    if (!name || len < 0 || len > IFNAMSIZ - 1)
        return false;
    const size_t n = strnlen(name, static_cast<size_t>(len));
    memcpy(out, name, n);
    out[n] = '\0';
    return true;
}

// The bound interface taken out of the tap (under if_lock), or null.
net_device* take_tap_dev()
{
    unsigned long flags;
    spin_lock_irqsave(&if_lock, flags);
    net_device* dev = psFpCfg->sPktType.dev;
    psFpCfg->sPktType.dev = nullptr;
    spin_unlock_irqrestore(&if_lock, flags);
    return dev;
}

void unregister_tap()
{
    if (gbTapRegistered) {
        dev_remove_pack(&psFpCfg->sPktType);
        WRITE_ONCE(gbTapRegistered, false);
    }
}

} // namespace

net_device* frameproc_hold_if(void)
{
    FpCfg* psCfg = psFpCfg;
    if (!psCfg)
        return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&if_lock, flags);
    net_device* dev = psCfg->sPktType.dev;
    if (dev)
        dev_hold(dev);
    spin_unlock_irqrestore(&if_lock, flags);
    return dev;
}

void fp_count(FpStat stat, unsigned long n)
{
    unsigned long flags;
    spin_lock_irqsave(&fpStatsLock, flags);
    gaulFpStats[stat] += n;
    spin_unlock_irqrestore(&fpStatsLock, flags);
}

void fp_stats_snapshot(unsigned long (&aulOut)[FP_STAT_COUNT])
{
    unsigned long flags;
    spin_lock_irqsave(&fpStatsLock, flags);
    memcpy(aulOut, gaulFpStats, sizeof aulOut);
    spin_unlock_irqrestore(&fpStatsLock, flags);
}

FpIfState frameproc_if_state(char (&acName)[IFNAMSIZ])
{
    acName[0] = '\0';
    FpCfg* psCfg = READ_ONCE(psFpCfg);
    if (!psCfg)
        return FP_IF_UNBOUND;
    unsigned long flags;
    spin_lock_irqsave(&if_lock, flags);
    const net_device* dev = psCfg->sPktType.dev;
    if (dev)
        memcpy(acName, dev->name, IFNAMSIZ);
    const bool bRegistered = READ_ONCE(gbTapRegistered);
    spin_unlock_irqrestore(&if_lock, flags);
    acName[IFNAMSIZ - 1] = '\0';
    if (!dev)
        return FP_IF_UNBOUND;
    return bRegistered ? FP_IF_BOUND : FP_IF_UNHOOKED;
}

void fp_key_snapshot(const ccmp_key_ctx* psSrc, ccmp_key_ctx* psCopy)
{
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    memcpy(psCopy, psSrc, sizeof(*psCopy));
    spin_unlock_irqrestore(&fpCfgLock, flags);
}

FpCfg* frameproc_init(void* pvParent, FpRxCb pfnRxCb)
{
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_init: ENTER\n");
    gu16FragID = 1;
    gbTapRegistered = false;
    {
        // Every load counts from 0.
        unsigned long flags;
        spin_lock_irqsave(&fpStatsLock, flags);
        memset(gaulFpStats, 0, sizeof gaulFpStats);
        spin_unlock_irqrestore(&fpStatsLock, flags);
    }
    auto* psCfg = static_cast<FpCfg*>(kzalloc(sizeof(FpCfg), GFP_ATOMIC));
    if (psCfg) {
        psCfg->pfnRxCb = pfnRxCb;
        psCfg->pvParent = pvParent;
        psCfg->u32MaxPyld = FP_DEFAULT_MAX_PYLD;
    }
    WRITE_ONCE(psFpCfg, psCfg);
    init_frag_DB();
    return psCfg;
}

void frameproc_exit(void)
{
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_exit: ENTER\n");
    if (psFpCfg) {
        // Once the tap is gone no receive call runs, so the record can go.
        unregister_tap();
        if (net_device* dev = take_tap_dev())
            dev_put(dev);
        FpCfg* psCfg = psFpCfg;
        WRITE_ONCE(psFpCfg, static_cast<FpCfg*>(nullptr));
        memzero_explicit(psCfg, sizeof(*psCfg)); // key material
        kfree(psCfg);
    } else {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "%s(): psFpCfg = NULL", "frameproc_exit");
    }
    deinit_frag_DB();
}

int frameproc_set_if(const char* name, int len)
{
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_set_if: ENTER\n");
    char acName[IFNAMSIZ];
    if (!copy_ifname(acName, name, len))
        return -EINVAL;
    if (!psFpCfg)
        return -ENODEV; // no configuration to bind (start-up logged why)
    net_device* dev = dev_get_by_name(acName);
    if (!dev) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "<6>%s() interface '%s' does not exist.\n", "frameproc_set_if", acName);
        return -ENODEV;
    }

    if (gbTapRegistered && psFpCfg->sPktType.dev == dev) {
        // Already bound there: keep the one reference the tap holds.
        dev_put(dev);
    } else {
        // Never register the tap twice: take it off before it changes.
        unregister_tap();
        unsigned long flags;
        spin_lock_irqsave(&if_lock, flags);
        net_device* old = psFpCfg->sPktType.dev;
        psFpCfg->sPktType.type = cpu_to_be16(ETH_P_ALL);
        psFpCfg->sPktType.func = frameproc_rx;
        psFpCfg->sPktType.dev = dev;
        spin_unlock_irqrestore(&if_lock, flags);
        if (old)
            dev_put(old); // the earlier binding's reference
        dev_add_pack(&psFpCfg->sPktType);
        WRITE_ONCE(gbTapRegistered, true);
    }
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "<6>%s() added '%s' to frameproc\n", "frameproc_set_if", acName);
    return 0;
}

int frameproc_remove_if(const char* name, int len)
{
    if (!psFpCfg)
        return -ENODEV;
    char acName[IFNAMSIZ];
    net_device* dev = nullptr;
    if (copy_ifname(acName, name, len))
        dev = dev_get_by_name(acName);
    if (!dev) {
        const int n = (name && len > 0) ? static_cast<int>(strnlen(name, static_cast<size_t>(len))) : 0;
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "<6>%s() interface '%.*s' does not exist.\n", "frameproc_remove_if", n,
                 name ? name : "");
        return -ENODEV;
    }
    dev_put(dev);
    // Unhooked: the tap keeps its interface and reference, so transmit
    // still works; nothing more is received.
    unregister_tap();
    DBGPRINT(QUV_DBG_FRAMEPROC, 6, "<6>%s() interface '%s' removed from list\n", "frameproc_remove_if", acName);
    return 0;
}
