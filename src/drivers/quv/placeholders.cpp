// Stand-ins for areas that have not landed yet, so that every area links
// on its own. Each area's real definition replaces its stand-in; the area
// that lands removes its entries from this file.
#include "ccmp.h"
#include "frameproc.h"
#include "hashtable.h"
#include "quv_dbg.h"
#include "quvdev.h"
#include "quvdevices.h"

#define WEAK __attribute__((weak))

// Core.
WEAK module __this_module = {"quv"};
extern "C" WEAK int init_module(void) { return 0; }
extern "C" WEAK void cleanup_module(void) {}
WEAK s32 dbgModuleLevels[QUV_DBG_MODULES] = {3, 6, 6, 6, 6, 6};
WEAK QuvDev* gpsQuvDev;
WEAK int genquv_txethframe(QuvDev*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
WEAK int genquv_rx_cb(FpCfg*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

// Control devices.
WEAK int quvepdb_drvinit(void*) { return 0; }
WEAK void quvepdb_drvcleanup(void) {}

// Endpoint table and learning.
WEAK int hash_table_init(void (*)(void*), u32) { return 0; }
WEAK void table_cleanup(void) {}
WEAK void update_MAC_hash(sk_buff*) {}
WEAK void free_entry_data(void* p) { kfree(p); }
