// The endpoint table: learned hardware addresses in 256 buckets, each
// entry with a data block that the table owns and a time stamp.
//
// Contexts: MAC learning finds, refreshes and adds in the receive softirq;
// the endpoint table device sweeps and lists from the reading process.
// Every public operation but hash_table_init is one step under the table
// exclusion (interrupts off on the processor); the k* helpers run only
// inside it. Ages are tick differences in unsigned 32-bit arithmetic, so
// they hold across the wrap of jiffies. Every log line is ungated. A full
// table sweeps at most once a tick (see gbSwept), which changes no outcome.
#include "hashtable.h"

#include "kernel/kernel.h"

hashEntry* hash_table[HASH_BUCKETS];
s32 numHashEntries;
u32 giTimeout;

namespace {

// The table exclusion; on one processor it is the processor itself.
DEFINE_SPINLOCK(hashLock);
void (*entry_data_free)(void*);

// The tick of the last sweep, once there has been one (under the
// exclusion). A second sweep within the same tick finds nothing: the first
// removed every entry stale at that tick, and an entry added or refreshed
// since has age 0. So a full table refusing a flood of new addresses sweeps
// at most once per tick, and refuses and keeps exactly what it would have.
// The whole tick count is kept, so that a tick exactly 2^32 ticks later is
// not taken for the same one.
bool gbSwept;
u64 gu64SweptAt;

u32 entry_age(const hashEntry* e) { return static_cast<u32>(jiffies - e->timestamp); }

bool is_stale(const hashEntry* e) { return entry_age(e) > giTimeout; }

// (time-out less age) in seconds at 100 ticks per second, 0 once expired.
u32 seconds_left(const hashEntry* e)
{
    const u32 age = entry_age(e);
    if (age >= giTimeout)
        return 0;
    return static_cast<u32>(static_cast<u64>(giTimeout - age) * 10 / 1000);
}

void release_data(void* pvData)
{
    if (entry_data_free)
        entry_data_free(pvData);
}

hashEntry* find_MAC_entry(const u8* mac) __must_hold(&hashLock)
{
    lockdep_assert_held(&hashLock);
    if (!mac)
        return nullptr;
    for (hashEntry* e = hash_table[create_hash(mac)]; e; e = e->next)
        if (memcmp(e->mac, mac, ETH_ALEN) == 0)
            return e;
    return nullptr;
}

void kdelete_entry(hashEntry* e) __must_hold(&hashLock)
{
    lockdep_assert_held(&hashLock);
    *e->pprev = e->next;
    if (e->next)
        e->next->pprev = e->pprev;
    if (--numHashEntries < 0)
        printk("unlink_entry: ERROR: numHashEntries < 0(%u)!\n", static_cast<unsigned int>(numHashEntries));
    release_data(e->data);
    kfree(e);
}

// Judges every entry against the same moment: the tick count does not
// move while the exclusion is held.
void kremove_stale_table_entries() __must_hold(&hashLock)
{
    lockdep_assert_held(&hashLock);
    gbSwept = true;
    gu64SweptAt = get_jiffies_64();
    for (hashEntry*& head : hash_table) {
        for (hashEntry* e = head; e;) {
            hashEntry* next = e->next;
            if (is_stale(e))
                kdelete_entry(e);
            e = next;
        }
    }
}

// 0 with the block now the table's; -1 with the block still the caller's.
int kadd_entry(void* pvData, const u8* mac) __must_hold(&hashLock)
{
    lockdep_assert_held(&hashLock);
    if (!mac) {
        printk("kadd_entry: ERROR: null address\n");
        return -1;
    }
    auto* e = static_cast<hashEntry*>(kmalloc(sizeof(hashEntry), GFP_ATOMIC));
    if (!e) {
        printk("kadd_entry: ERROR: Could not get memory\n");
        return -1;
    }
    e->data = pvData;
    memcpy(e->mac, mac, ETH_ALEN);
    e->timestamp = jiffies;

    if (numHashEntries > HASH_MAX_ENTRIES - 1) {
        if (!gbSwept || gu64SweptAt != get_jiffies_64())
            kremove_stale_table_entries();
        if (numHashEntries > HASH_MAX_ENTRIES - 1) {
            printk("link_entry: no room to add entry  %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3],
                   mac[4], mac[5]);
            printk("kadd_entry: ERROR: failed to link the entry\n");
            kfree(e);
            return -1;
        }
    }

    hashEntry** head = &hash_table[create_hash(mac)];
    e->next = *head;
    e->pprev = head;
    if (*head)
        (*head)->pprev = &e->next;
    *head = e;
    ++numHashEntries;
    return 0;
}

void fill_info(entryInfo* psInfo, const hashEntry* e)
{
    memcpy(psInfo->mac, e->mac, ETH_ALEN);
    psInfo->secondsLeft = seconds_left(e);
}

} // namespace

u32 create_hash(const u8* mac)
{
    u32 h = mac[0];
    for (int i = 1; i < ETH_ALEN; ++i)
        h = (h << 2) ^ mac[i];
    return (h ^ (h >> 8)) & (HASH_BUCKETS - 1);
}

// Every load starts with an empty table. The time-out is stored either
// way, the callback only when there is one.
int hash_table_init(void (*pfnFree)(void*), u32 timeout)
{
    for (hashEntry*& head : hash_table)
        head = nullptr;
    numHashEntries = 0;
    giTimeout = timeout;
    gbSwept = false;
    if (!pfnFree)
        return -1;
    entry_data_free = pfnFree;
    return 0;
}

int find_entry(entryInfo* psInfo, const u8* mac)
{
    if (!psInfo) {
        printk("find_entry: ERROR: entry ptr NULL");
        return 0;
    }
    int found = 0;
    unsigned long flags;
    spin_lock_irqsave(&hashLock, flags);
    if (const hashEntry* e = find_MAC_entry(mac)) {
        memset(psInfo, 0, sizeof *psInfo);
        psInfo->data.pvData = e->data;
        fill_info(psInfo, e);
        found = 1;
    }
    spin_unlock_irqrestore(&hashLock, flags);
    return found;
}

int add_entry(void* pvData, const u8* mac)
{
    unsigned long flags;
    spin_lock_irqsave(&hashLock, flags);
    const int rc = kadd_entry(pvData, mac);
    spin_unlock_irqrestore(&hashLock, flags);
    return rc;
}

// A known address takes the block (the previous one is released unless it
// is the same) and restarts its time-out; an unknown one is added.
int update_entry(void* pvData, const u8* mac)
{
    int rc = 0;
    unsigned long flags;
    spin_lock_irqsave(&hashLock, flags);
    if (hashEntry* e = find_MAC_entry(mac)) {
        if (e->data != pvData) {
            release_data(e->data);
            e->data = pvData;
        }
        e->timestamp = jiffies;
    } else {
        rc = kadd_entry(pvData, mac);
    }
    spin_unlock_irqrestore(&hashLock, flags);
    return rc;
}

void remove_stale_table_entries(void)
{
    unsigned long flags;
    spin_lock_irqsave(&hashLock, flags);
    kremove_stale_table_entries();
    spin_unlock_irqrestore(&hashLock, flags);
}

// Bucket by bucket, newest entry first, each bucket closed by an all-zero
// record. Entries give way to closing records: every bucket not yet closed
// keeps room for its own. Never more than n records.
int get_table_entries(entryInfo* psArray, int n)
{
    if (!psArray) {
        printk("get_table_entries: NULL entryPtr from caller");
        return 0;
    }
    int written = 0;
    unsigned long flags;
    spin_lock_irqsave(&hashLock, flags);
    for (int b = 0; b < HASH_BUCKETS; ++b) {
        const int open = HASH_BUCKETS - b;
        for (const hashEntry* e = hash_table[b]; e && written < n - open; e = e->next) {
            entryInfo* psInfo = &psArray[written++];
            memset(psInfo, 0, sizeof *psInfo);
            psInfo->data.u32Value = e->data ? *static_cast<const u32*>(e->data) : 0;
            fill_info(psInfo, e);
        }
        if (written < n)
            memset(&psArray[written++], 0, sizeof(entryInfo));
    }
    spin_unlock_irqrestore(&hashLock, flags);
    return written;
}

// Empties the table, releasing every entry and its block.
void table_cleanup(void)
{
    unsigned long flags;
    spin_lock_irqsave(&hashLock, flags);
    for (hashEntry*& head : hash_table) {
        for (hashEntry* e = head; e;) {
            hashEntry* next = e->next;
            if (--numHashEntries < 0)
                printk("table_cleanup: ERROR: numHashEntries < 0 (%u)!\n", static_cast<unsigned int>(numHashEntries));
            release_data(e->data);
            kfree(e);
            e = next;
        }
        head = nullptr;
    }
    numHashEntries = 0;
    spin_unlock_irqrestore(&hashLock, flags);
}
