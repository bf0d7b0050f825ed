// The fragment reassembly store. A fixed table of buckets, one per source
// address with halves waiting; each bucket's entries in arrival order.
// Every access to the table happens under fragDBLock, which the scans take
// once per bucket so that interrupts are never off for the whole table.
//
// Bounds: a source keeps at most FRAG_DB_MAX_PER_SRC halves (its oldest
// gives way), the store at most FRAG_DB_MAX_BYTES (the oldest half of all
// gives way), and a new source that finds every bucket in use takes the
// bucket of the source that has stored nothing for longest (its halves
// give way). A kept half also goes stale once more than FRAG_DB_MAX_DIST
// newer halves came from its source: each arriving half first releases
// its source's stale halves, so an orphan is never matched to a later
// frame that reuses its ID. What gives way is handed to the caller, which
// counts it.
#include "fragdb.h"

#include "frameproc.h"

DEFINE_SPINLOCK(fragDBLock);
fragBucket frag_DB[FRAG_DB_BUCKETS];
timer_list fragDB_timer;
u32 gu32FragDBBytes;

namespace {

// Arrival stamp of the next kept half (under fragDBLock). Stamps are
// compared as differences, so their wrap does no harm: a half lives for
// seconds, the stamp needs 2^31 arrivals to come round.
u32 gu32FragSeq __guarded_by(&fragDBLock);
// One past the highest bucket in use (under fragDBLock): the buckets from
// here on are free, and a search for a source's bucket stops here. A new
// source takes the lowest free bucket, so the used ones stay packed low.
int giFragDBUsed __guarded_by(&fragDBLock);

bool seq_before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }

u8 addr_sum(const u8* pu8Addr) { return static_cast<u8>(pu8Addr[4] + pu8Addr[5]); }

// Frees a bucket (under fragDBLock), lowering the mark of used buckets past
// the free ones at the top.
void clear_bucket(fragBucket* psBucket) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    memset(psBucket, 0, sizeof(*psBucket));
    while (giFragDBUsed > 0 && !frag_DB[giFragDBUsed - 1].psEntries)
        --giFragDBUsed;
}

// Marks a bucket just filled as used (under fragDBLock).
void mark_used(const fragBucket* psBucket) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    const int idx = static_cast<int>(psBucket - frag_DB);
    if (idx >= giFragDBUsed)
        giFragDBUsed = idx + 1;
}

bool bucket_matches(const fragBucket* psBucket, const u8* pu8Addr, u8 u8Sum)
{
    return psBucket->psEntries && psBucket->u8AddrSum == u8Sum && memcmp(psBucket->au8SrcAddr, pu8Addr, 6) == 0;
}

// What a kept half holds of memory: its buffer's data area, its header and
// the entry (the receive path keeps only linear buffers).
u32 half_cost(const sk_buff* skb)
{
    return static_cast<u32>(skb->end - skb->head) + skb->data_len + static_cast<u32>(sizeof(sk_buff)) +
           static_cast<u32>(sizeof(fragEntry));
}

void free_entry(fragEntry* psEntry)
{
    kfree_skb(psEntry->psSkb);
    kfree(psEntry);
}

// Books an entry that has just left the bucket's list (under fragDBLock);
// the bucket is cleared when that was its last.
void forget_entry(fragBucket* psBucket, fragEntry* psEntry) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    psEntry->psNext = nullptr;
    --psBucket->u32Count;
    gu32FragDBBytes -= psEntry->u32Cost;
    if (!psBucket->psEntries)
        clear_bucket(psBucket);
}

// Appends a new entry after 'psLast' (null for an empty bucket), under
// fragDBLock. The entry's distance counts from the source's arrivals so far.
void append_entry(fragBucket* psBucket, fragEntry* psLast, fragEntry* psEntry) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    psEntry->u32Arrival = psBucket->u32Arrivals;
    if (psLast)
        psLast->psNext = psEntry;
    else
        psBucket->psEntries = psEntry;
    ++psBucket->u32Count;
    psBucket->u32Newest = psEntry->u32Seq;
    gu32FragDBBytes += psEntry->u32Cost;
}

// Halves that gave way, oldest first, for the caller.
struct Evicted {
    fragEntry* psHead = nullptr;
    fragEntry** ppsTail = &psHead;
    void add(fragEntry* psEntry)
    {
        *ppsTail = psEntry;
        ppsTail = &psEntry->psNext;
    }
};

// Takes the bucket's oldest entry out (under fragDBLock; the bucket is
// in use).
fragEntry* take_oldest(fragBucket* psBucket) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    fragEntry* psEntry = psBucket->psEntries;
    psBucket->psEntries = psEntry->psNext;
    forget_entry(psBucket, psEntry);
    return psEntry;
}

// Takes out the bucket's halves that more than FRAG_DB_MAX_DIST newer
// halves of its source have passed, the arriving one not counted (under
// fragDBLock; the bucket is in use). They are its oldest, so they stand at the head of its list. The
// bucket is free afterwards when they were all it held.
void take_stale(fragBucket* psBucket, Evicted* psEvicted) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    const u32 u32Now = psBucket->u32Arrivals;
    while (psBucket->psEntries && u32Now - psBucket->psEntries->u32Arrival > FRAG_DB_MAX_DIST) {
        fragEntry* psEntry = take_oldest(psBucket);
        psEntry->u8Gone = FRAG_GONE_STALE;
        psEvicted->add(psEntry);
    }
}

// The used bucket whose newest half is older than every other bucket's
// (under fragDBLock; every bucket is in use).
fragBucket* least_recent_bucket() __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    fragBucket* psOldest = &frag_DB[0];
    for (fragBucket& sBucket : frag_DB)
        if (seq_before(sBucket.u32Newest, psOldest->u32Newest))
            psOldest = &sBucket;
    return psOldest;
}

// While the store holds more than its bytes, the oldest half of all but
// the one just kept (u32Keep) gives way. Scans bucket by bucket; the head
// of a bucket is its oldest half.
void trim_to_budget(u32 u32Keep, Evicted* psEvicted)
{
    unsigned long flags;
    for (;;) {
        int oldest = -1;
        u32 u32OldestSeq = 0;
        for (int idx = 0; idx < FRAG_DB_BUCKETS; ++idx) {
            spin_lock_irqsave(&fragDBLock, flags);
            const fragEntry* psHead = frag_DB[idx].psEntries;
            if (psHead && psHead->u32Seq != u32Keep && (oldest < 0 || seq_before(psHead->u32Seq, u32OldestSeq))) {
                oldest = idx;
                u32OldestSeq = psHead->u32Seq;
            }
            spin_unlock_irqrestore(&fragDBLock, flags);
        }
        spin_lock_irqsave(&fragDBLock, flags);
        fragBucket* psBucket = oldest >= 0 ? &frag_DB[oldest] : nullptr;
        const bool bOver = gu32FragDBBytes > FRAG_DB_MAX_BYTES;
        // The head found is still there unless a pass ran in between; then
        // look again.
        const bool bSame = psBucket && psBucket->psEntries && psBucket->psEntries->u32Seq == u32OldestSeq;
        if (bOver && bSame)
            psEvicted->add(take_oldest(psBucket));
        spin_unlock_irqrestore(&fragDBLock, flags);
        if (!bOver || !psBucket)
            return;
    }
}

// Releases the expired entries of one bucket (under fragDBLock).
void scour_bucket(fragBucket* psBucket, u32 now) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    fragEntry** ppsLink = &psBucket->psEntries;
    while (fragEntry* psEntry = *ppsLink) {
        if (time_after_eq(now, psEntry->u32Expires)) {
            *ppsLink = psEntry->psNext;
            --psBucket->u32Count;
            gu32FragDBBytes -= psEntry->u32Cost;
            free_entry(psEntry);
            fp_count(FP_STAT_FRAG_EXPIRED);
        } else {
            ppsLink = &psEntry->psNext;
        }
    }
    if (!psBucket->psEntries)
        clear_bucket(psBucket);
}

// The bucket's last entry, or null (under fragDBLock).
fragEntry* last_entry(const fragBucket* psBucket) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    fragEntry* psLast = psBucket->psEntries;
    while (psLast && psLast->psNext)
        psLast = psLast->psNext;
    return psLast;
}

} // namespace

void init_frag_DB(void)
{
    unsigned long flags;
    spin_lock_irqsave(&fragDBLock, flags);
    giFragDBUsed = 0;
    for (fragBucket& sBucket : frag_DB)
        clear_bucket(&sBucket);
    gu32FragDBBytes = 0;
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
    spin_lock_irqsave(&fragDBLock, flags);
    gu32FragDBBytes = 0;
    spin_unlock_irqrestore(&fragDBLock, flags);
}

// Under fragDBLock (it takes the arrival stamp).
fragEntry* add_bucket_entry(u16 u16FragID, u8 u8Part, sk_buff* skb) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    auto* psEntry = static_cast<fragEntry*>(kmalloc(sizeof(fragEntry), GFP_ATOMIC));
    if (!psEntry)
        return nullptr;
    psEntry->u32Expires = jiffies + FRAG_DB_LIFETIME;
    psEntry->u16FragID = u16FragID;
    psEntry->u8Part = u8Part;
    psEntry->psSkb = skb;
    psEntry->psNext = nullptr;
    psEntry->u32Seq = gu32FragSeq++;
    psEntry->u32Arrival = 0;
    psEntry->u32Cost = half_cost(skb);
    psEntry->u8Gone = FRAG_GONE_ROOM;
    return psEntry;
}

int search_buckets(int idx, u16 u16FragID, fragEntry** ppsEntry) __must_hold(&fragDBLock)
{
    lockdep_assert_held(&fragDBLock);
    fragBucket* psBucket = &frag_DB[idx];
    fragEntry* psPrev = nullptr;
    for (fragEntry* psEntry = psBucket->psEntries; psEntry; psPrev = psEntry, psEntry = psEntry->psNext) {
        if (psEntry->u16FragID != u16FragID)
            continue;
        if (psPrev)
            psPrev->psNext = psEntry->psNext;
        else
            psBucket->psEntries = psEntry->psNext;
        forget_entry(psBucket, psEntry);
        *ppsEntry = psEntry;
        return 1;
    }
    *ppsEntry = psPrev;
    return 0;
}

int handle_rx_fragment(fragEntry** ppsEntry, const u8* pu8SrcAddr, u16 u16FragID, u8 u8Part, sk_buff* skb,
                       fragEntry** ppsEvicted)
{
    *ppsEntry = nullptr;
    *ppsEvicted = nullptr;
    const u8 u8Sum = addr_sum(pu8SrcAddr);
    Evicted sEvicted;
    unsigned long flags;
    fragEntry* psNew = nullptr;
    u32 u32NewSeq = 0;
    bool bOver = false;

    bool bFound = false;
    for (int idx = 0; idx < FRAG_DB_BUCKETS; ++idx) {
        spin_lock_irqsave(&fragDBLock, flags);
        if (idx >= giFragDBUsed) {
            spin_unlock_irqrestore(&fragDBLock, flags);
            break;
        }
        fragBucket* psBucket = &frag_DB[idx];
        if (!bucket_matches(psBucket, pu8SrcAddr, u8Sum)) {
            spin_unlock_irqrestore(&fragDBLock, flags);
            continue;
        }
        // The source's bucket: count the half, let its stale halves go,
        // then match the ID or append a new entry, in one hold of the lock;
        // a source over its bound loses its oldest half. A bucket that held
        // only stale halves is free now: the half is kept as a new source's.
        take_stale(psBucket, &sEvicted);
        if (!psBucket->psEntries) {
            spin_unlock_irqrestore(&fragDBLock, flags);
            break;
        }
        ++psBucket->u32Arrivals;
        const u32 u32Arrivals = psBucket->u32Arrivals;
        fragEntry* psFound = nullptr;
        if (search_buckets(idx, u16FragID, &psFound)) {
            if (psFound->u8Part != u8Part || u8Part > 1) {
                spin_unlock_irqrestore(&fragDBLock, flags);
                *ppsEntry = psFound;
                *ppsEvicted = sEvicted.psHead;
                return 0;
            }
            psFound->u8Gone = FRAG_GONE_SAME;
            sEvicted.add(psFound);
            psFound = last_entry(psBucket);
        }
        psNew = add_bucket_entry(u16FragID, u8Part, skb);
        if (psNew) {
            u32NewSeq = psNew->u32Seq;
            if (!psBucket->psEntries) {
                // The replaced half was the source's only one.
                memcpy(psBucket->au8SrcAddr, pu8SrcAddr, 6);
                psBucket->u8AddrSum = u8Sum;
                psBucket->u32Arrivals = u32Arrivals;
                mark_used(psBucket);
            }
            append_entry(psBucket, psFound, psNew);
            if (psBucket->u32Count > FRAG_DB_MAX_PER_SRC)
                sEvicted.add(take_oldest(psBucket));
            bOver = gu32FragDBBytes > FRAG_DB_MAX_BYTES;
        }
        spin_unlock_irqrestore(&fragDBLock, flags);
        bFound = true;
        break;
    }

    if (!bFound) {
        // A new source: the lowest free bucket or, with none, the bucket of
        // the source that has stored nothing for longest, emptied; chosen
        // and filled in one hold.
        spin_lock_irqsave(&fragDBLock, flags);
        psNew = add_bucket_entry(u16FragID, u8Part, skb);
        if (psNew) {
            u32NewSeq = psNew->u32Seq;
            fragBucket* psBucket = nullptr;
            for (fragBucket& sBucket : frag_DB) {
                if (!sBucket.psEntries) {
                    psBucket = &sBucket;
                    break;
                }
            }
            if (!psBucket) {
                psBucket = least_recent_bucket();
                while (psBucket->psEntries)
                    sEvicted.add(take_oldest(psBucket));
            }
            memcpy(psBucket->au8SrcAddr, pu8SrcAddr, 6);
            psBucket->u8AddrSum = u8Sum;
            psBucket->u32Arrivals = 1;
            append_entry(psBucket, nullptr, psNew);
            mark_used(psBucket);
            bOver = gu32FragDBBytes > FRAG_DB_MAX_BYTES;
        }
        spin_unlock_irqrestore(&fragDBLock, flags);
    }

    if (!psNew) {
        *ppsEvicted = sEvicted.psHead;
        return -1;
    }
    if (bOver)
        trim_to_budget(u32NewSeq, &sEvicted);
    *ppsEvicted = sEvicted.psHead;
    return 0;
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
