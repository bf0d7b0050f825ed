// The status entry /proc/quv: every setting of the tunnel and every counter
// of the module, one "name value" line each, read back from the module as
// it runs. A name is its group and its field joined by "_" (quv0_mtu,
// keys_current_tx_pn, devices_quvmgmt_open), the same names quvctl's views
// use. It never shows key material: of each key context only whether a
// key is installed, its index, the last packet number sent under it and
// the count of that number's wraps.
//
// Reads run in the reading process. Each group of values is copied under
// the lock that guards it (fpCfgLock for the keys and the radio's address,
// if_lock for the binding, fpStatsLock for the tunnel's counters, each
// device's sLock, interrupts off for quv0's counters and the endpoint
// table's count), so no value is ever seen half written; the groups are
// not one snapshot. Nothing here sleeps or waits.
#include "quvproc.h"

#include "ccmp_cipher.h"
#include "frameproc.h"
#include "genquv.h"
#include "hashtable.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"

namespace {

constexpr char QUVPROC_NAME[] = "quv";

// The names of the debug levels, by index, as quvctl takes them.
constexpr const char* DBG_NAMES[QUV_DBG_MODULES] = QUV_DBG_MOD_NAMES;

// The tunnel's counters, by their line names.
constexpr struct {
    FpStat eStat;
    const char* pszName;
} FP_STAT_NAMES[] = {
    {FP_STAT_TX_PROTECTED, "ccmp_protected"},      {FP_STAT_RX_CHECKED, "ccmp_checked"},
    {FP_STAT_RX_PREV_KEY, "ccmp_previous_key"},    {FP_STAT_RX_CHECK_FAILED, "ccmp_check_failed"},
    {FP_STAT_TX_COMPRESSED, "lzo_compressed"},     {FP_STAT_TX_UNCOMPRESSED, "lzo_uncompressed"},
    {FP_STAT_RX_DECOMPRESSED, "lzo_decompressed"}, {FP_STAT_RX_DECOMP_FAILED, "lzo_failed"},
    {FP_STAT_FRAG_SENT, "fragments_sent"},         {FP_STAT_FRAG_JOINED, "fragments_joined"},
    {FP_STAT_FRAG_EXPIRED, "fragments_expired"},   {FP_STAT_FRAG_DROPPED, "fragments_dropped"},
    {FP_STAT_FRAG_STALE, "fragments_stale"},       {FP_STAT_RX_CLEAR_REFUSED, "ccmp_clear_refused"},
};
static_assert(sizeof FP_STAT_NAMES / sizeof FP_STAT_NAMES[0] == FP_STAT_COUNT);

// What the status shows of a key context: nothing of the key itself.
struct KeyView {
    bool bSet;
    u8 u8Idx;
    u16 u16TxPn;
    u32 u32Wraps;
};

KeyView key_view(const ccmp_key_ctx& sKey)
{
    return {sKey.key_set != 0, sKey.key_idx, get_be16(sKey.tx_pn), sKey.tx_pn_wraps};
}

// The text being built in the page: each line is cut at the page's end.
struct Page {
    char* p;
    size_t size;
    size_t len;
};

void put(Page* pg, const char* name, const char* value)
{
    pg->len += static_cast<size_t>(scnprintf(pg->p + pg->len, pg->size - pg->len, "%s %s\n", name, value));
}

void put_ul(Page* pg, const char* name, unsigned long value)
{
    pg->len += static_cast<size_t>(scnprintf(pg->p + pg->len, pg->size - pg->len, "%s %lu\n", name, value));
}

void put_mac(Page* pg, const char* name, const u8* m)
{
    pg->len += static_cast<size_t>(scnprintf(pg->p + pg->len, pg->size - pg->len, "%s %02x:%02x:%02x:%02x:%02x:%02x\n",
                                             name, m[0], m[1], m[2], m[3], m[4], m[5]));
}

const char* on_off(u8 u8Value) { return u8Value ? "on" : "off"; }

void put_binding(Page* pg)
{
    char acName[IFNAMSIZ];
    const FpIfState eState = frameproc_if_state(acName);
    put(pg, "interface_name", acName[0] ? acName : "-");
    put(pg, "interface_state", eState == FP_IF_BOUND ? "bound" : eState == FP_IF_UNHOOKED ? "unhooked" : "unbound");
}

// quv0's name, address, MTU and counters, copied with interrupts off as
// its counters are written.
void put_quv0(Page* pg)
{
    net_device* dev = gpsQuvDev ? gpsQuvDev->psNetDev : nullptr;
    if (!dev) {
        put(pg, "quv0_name", "-");
        return;
    }
    char acName[IFNAMSIZ];
    u8 au8Addr[ETH_ALEN];
    net_device_stats sStats;
    unsigned long flags;
    local_irq_save(flags);
    memcpy(acName, dev->name, IFNAMSIZ);
    memcpy(au8Addr, dev->dev_addr, ETH_ALEN);
    const unsigned int uMtu = dev->mtu;
    sStats = gpsQuvDev->sStats;
    local_irq_restore(flags);
    acName[IFNAMSIZ - 1] = '\0';
    put(pg, "quv0_name", acName);
    put_mac(pg, "quv0_address", au8Addr);
    put_ul(pg, "quv0_mtu", uMtu);
    put_ul(pg, "quv0_rx_packets", sStats.rx_packets);
    put_ul(pg, "quv0_rx_bytes", sStats.rx_bytes);
    put_ul(pg, "quv0_rx_dropped", sStats.rx_dropped);
    put_ul(pg, "quv0_rx_errors", sStats.rx_errors);
    put_ul(pg, "quv0_tx_packets", sStats.tx_packets);
    put_ul(pg, "quv0_tx_bytes", sStats.tx_bytes);
    put_ul(pg, "quv0_tx_dropped", sStats.tx_dropped);
    put_ul(pg, "quv0_tx_errors", sStats.tx_errors);
}

void put_key(Page* pg, const char* pszWhich, const KeyView& k)
{
    char acName[32];
    scnprintf(acName, sizeof acName, "%s_installed", pszWhich);
    put(pg, acName, k.bSet ? "yes" : "no");
    scnprintf(acName, sizeof acName, "%s_index", pszWhich);
    put_ul(pg, acName, k.u8Idx);
    scnprintf(acName, sizeof acName, "%s_tx_pn", pszWhich);
    put_ul(pg, acName, k.u16TxPn);
    scnprintf(acName, sizeof acName, "%s_tx_pn_wraps", pszWhich);
    put_ul(pg, acName, k.u32Wraps);
}

// The settings of psFpCfg and the two keys.
void put_tunnel(Page* pg, FpCfg* psCfg)
{
    u8 au8Radio[ETH_ALEN];
    KeyView sKey, sKey2;
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    memcpy(au8Radio, psCfg->au8SeqAddr, ETH_ALEN);
    sKey = key_view(psCfg->sKey);
    sKey2 = key_view(psCfg->sKey2);
    spin_unlock_irqrestore(&fpCfgLock, flags);

    put_mac(pg, "radio_addr", au8Radio);
    put(pg, "traffic", on_off(READ_ONCE(psCfg->u8Enabled)));
    put(pg, "encrypt", on_off(READ_ONCE(psCfg->u8Encrypt)));
    put(pg, "compress", on_off(READ_ONCE(psCfg->u8Compress)));
    put(pg, "accept_clear", on_off(READ_ONCE(psCfg->u8AcceptClear)));
    put_ul(pg, "max_payload", READ_ONCE(psCfg->u32MaxPyld));
    put_key(pg, "keys_current", sKey);
    put_key(pg, "keys_previous", sKey2);
}

void put_debug_levels(Page* pg)
{
    for (int i = 0; i < QUV_DBG_MODULES; ++i) {
        char acName[32];
        scnprintf(acName, sizeof acName, "debug_%s", DBG_NAMES[i]);
        pg->len += static_cast<size_t>(scnprintf(pg->p + pg->len, pg->size - pg->len, "%s %d\n", acName,
                                                 static_cast<int>(READ_ONCE(dbgModuleLevels[i]))));
    }
}

void put_counters(Page* pg)
{
    unsigned long aulStats[FP_STAT_COUNT];
    fp_stats_snapshot(aulStats);
    for (const auto& s : FP_STAT_NAMES)
        put_ul(pg, s.pszName, aulStats[s.eStat]);

    unsigned long flags;
    local_irq_save(flags); // the endpoint table's exclusion
    const s32 s32Entries = numHashEntries;
    local_irq_restore(flags);
    put_ul(pg, "endpoints", s32Entries > 0 ? static_cast<unsigned long>(s32Entries) : 0);
}

void put_device(Page* pg, const char* pszDev, QuvDevUsage sUsage)
{
    char acName[32];
    scnprintf(acName, sizeof acName, "devices_%s_open", pszDev);
    put_ul(pg, acName, static_cast<unsigned long>(sUsage.iOpen));
    if (sUsage.iQueued >= 0) {
        scnprintf(acName, sizeof acName, "devices_%s_queued", pszDev);
        put_ul(pg, acName, static_cast<unsigned long>(sUsage.iQueued));
    }
}

// The whole text, from the page's start; its length.
size_t quvproc_fill(char* page, size_t size)
{
    Page pg = {page, size, 0};
    put(&pg, "version", gVersionString);
    put(&pg, "cipher", ccmp_cipher_active()->name);
    if (FpCfg* psCfg = READ_ONCE(psFpCfg)) {
        put_binding(&pg);
        put_tunnel(&pg, psCfg);
    }
    put_debug_levels(&pg);
    put_quv0(&pg);
    put_counters(&pg);
    put_device(&pg, QUV_DEV_MGMT, quvmgmt_usage());
    put_device(&pg, QUV_DEV_SEC, quvsec_usage());
    put_device(&pg, QUV_DEV_HMB, quvhmb_usage());
    put_device(&pg, QUV_DEV_EPDB, quvepdb_usage());
    return pg.len;
}

// The text is built whole at each call and handed over from off on.
int quvproc_read(char* page, char** start, off_t off, int count, int* eof, void*)
{
    const size_t len = quvproc_fill(page, PAGE_SIZE);
    if (off < 0 || static_cast<size_t>(off) >= len) {
        *eof = 1;
        return 0;
    }
    size_t n = len - static_cast<size_t>(off);
    if (n <= static_cast<size_t>(count))
        *eof = 1;
    else
        n = static_cast<size_t>(count);
    *start = page + off;
    return static_cast<int>(n);
}

} // namespace

int quvproc_init(void)
{
    if (!create_proc_read_entry(QUVPROC_NAME, 0444, nullptr, quvproc_read, nullptr)) {
        DBGPRINT(QUV_DBG_CORE, 3, "quvproc_init: cannot create /proc/%s\n", QUVPROC_NAME);
        return -1;
    }
    return 0;
}

void quvproc_exit(void) { remove_proc_entry(QUVPROC_NAME, nullptr); }
