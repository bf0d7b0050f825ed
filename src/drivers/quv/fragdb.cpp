// The fragment reassembly store. A fixed table of buckets, one per source
// address with halves waiting; each bucket's entries in arrival order.
// Every access to the table happens under fragDBLock, which the scans take
// once per bucket so that interrupts are never off for the whole table.
#include "fragdb.h"

fragBucket frag_DB[FRAG_DB_BUCKETS];
DEFINE_SPINLOCK(fragDBLock);
timer_list fragDB_timer;

namespace {

u8 addr_sum(const u8* pu8Addr) { return static_cast<u8>(pu8Addr[4] + pu8Addr[5]); }

void clear_bucket(fragBucket* psBucket) { memset(psBucket, 0, sizeof(*psBucket)); }

bool bucket_matches(const fragBucket* psBucket, const u8* pu8Addr, u8 u8Sum)
{
    return psBucket->psEntries && psBucket->u8AddrSum == u8Sum && memcmp(psBucket->au8SrcAddr, pu8Addr, 6) == 0;
}

void free_entry(fragEntry* psEntry)
{
    kfree_skb(psEntry->psSkb);
    kfree(psEntry);
}

// Releases the expired entries of one bucket (under fragDBLock).
void scour_bucket(fragBucket* psBucket, u32 now)
{
    fragEntry** ppsLink = &psBucket->psEntries;
    while (fragEntry* psEntry = *ppsLink) {
        if (time_after_eq(now, psEntry->u32Expires)) {
            *ppsLink = psEntry->psNext;
            free_entry(psEntry);
        } else {
            ppsLink = &psEntry->psNext;
        }
    }
    if (!psBucket->psEntries)
        clear_bucket(psBucket);
}

} // namespace

void init_frag_DB(void)
{
    unsigned long flags;
    spin_lock_irqsave(&fragDBLock, flags);
    for (fragBucket& sBucket : frag_DB)
        clear_bucket(&sBucket);
    spin_unlock_irqrestore(&fragDBLock, flags);
    init_timer(&fragDB_timer);
    fragDB_timer.function = scour_frag_DB;
    fragDB_timer.data = 0;
    mod_timer(&fragDB_timer, jiffies + FRAG_DB_LIFETIME);
}

void deinit_frag_DB(void)
{
    // The handler runs with the processor held, so once del_timer returns
    // no pass is running and none can re-arm the timer.
    del_timer(&fragDB_timer);
    unsigned long flags;
    for (fragBucket& sBucket : frag_DB) {
        spin_lock_irqsave(&fragDBLock, flags);
        fragEntry* psEntry = sBucket.psEntries;
        clear_bucket(&sBucket);
        spin_unlock_irqrestore(&fragDBLock, flags);
        while (psEntry) {
            fragEntry* psNext = psEntry->psNext;
            free_entry(psEntry);
            psEntry = psNext;
        }
    }
}

fragEntry* add_bucket_entry(u16 u16FragID, u8 u8Part, sk_buff* skb)
{
    auto* psEntry = static_cast<fragEntry*>(kmalloc(sizeof(fragEntry), GFP_ATOMIC));
    if (!psEntry)
        return nullptr;
    psEntry->u32Expires = jiffies + FRAG_DB_LIFETIME;
    psEntry->u16FragID = u16FragID;
    psEntry->u8Part = u8Part;
    psEntry->psSkb = skb;
    psEntry->psNext = nullptr;
    return psEntry;
}

int search_buckets(int idx, u16 u16FragID, fragEntry** ppsEntry)
{
    fragBucket* psBucket = &frag_DB[idx];
    fragEntry* psPrev = nullptr;
    for (fragEntry* psEntry = psBucket->psEntries; psEntry; psPrev = psEntry, psEntry = psEntry->psNext) {
        if (psEntry->u16FragID != u16FragID)
            continue;
        if (psPrev)
            psPrev->psNext = psEntry->psNext;
        else
            psBucket->psEntries = psEntry->psNext;
        psEntry->psNext = nullptr;
        if (!psBucket->psEntries)
            clear_bucket(psBucket);
        *ppsEntry = psEntry;
        return 1;
    }
    *ppsEntry = psPrev;
    return 0;
}

int handle_rx_fragment(fragEntry** ppsEntry, const u8* pu8SrcAddr, u16 u16FragID, u8 u8Part, sk_buff* skb)
{
    *ppsEntry = nullptr;
    const u8 u8Sum = addr_sum(pu8SrcAddr);
    unsigned long flags;

    for (int idx = 0; idx < FRAG_DB_BUCKETS; ++idx) {
        spin_lock_irqsave(&fragDBLock, flags);
        if (!bucket_matches(&frag_DB[idx], pu8SrcAddr, u8Sum)) {
            spin_unlock_irqrestore(&fragDBLock, flags);
            continue;
        }
        // The source's bucket: match the ID or append a new entry, in one
        // hold of the lock.
        fragEntry* psFound = nullptr;
        if (search_buckets(idx, u16FragID, &psFound)) {
            spin_unlock_irqrestore(&fragDBLock, flags);
            *ppsEntry = psFound;
            return 0;
        }
        fragEntry* psNew = add_bucket_entry(u16FragID, u8Part, skb);
        if (psNew)
            psFound->psNext = psNew; // a used bucket has a last entry
        spin_unlock_irqrestore(&fragDBLock, flags);
        return psNew ? 0 : -1;
    }

    // A new source: the lowest free bucket, chosen and filled in one hold.
    int rc = -1;
    spin_lock_irqsave(&fragDBLock, flags);
    for (fragBucket& sBucket : frag_DB) {
        if (sBucket.psEntries)
            continue;
        fragEntry* psNew = add_bucket_entry(u16FragID, u8Part, skb);
        if (psNew) {
            memcpy(sBucket.au8SrcAddr, pu8SrcAddr, 6);
            sBucket.u8AddrSum = u8Sum;
            sBucket.psEntries = psNew;
            rc = 0;
        }
        break;
    }
    spin_unlock_irqrestore(&fragDBLock, flags);
    return rc;
}

void scour_frag_DB(unsigned long)
{
    unsigned long flags;
    for (fragBucket& sBucket : frag_DB) {
        spin_lock_irqsave(&fragDBLock, flags);
        scour_bucket(&sBucket, jiffies);
        spin_unlock_irqrestore(&fragDBLock, flags);
    }
    mod_timer(&fragDB_timer, jiffies + FRAG_DB_LIFETIME);
}
