// The fragment reassembly store: the first half of a split data frame waits
// here, matched by its tunnel source address and fragment ID, until its
// partner arrives or a timer pass finds it expired.
#pragma once

#include "kernel/kernel.h"

constexpr int FRAG_DB_BUCKETS = 100;
// Lifetime of a kept half, and the interval between two timer passes.
constexpr u32 FRAG_DB_LIFETIME = 200;

// One kept half. The entry owns psSkb.
struct fragEntry {
    u32 u32Expires;
    u16 u16FragID;
    u8 u8Part;
    sk_buff* psSkb;
    fragEntry* psNext;
};

// The kept halves of one source address, oldest first. Free exactly when
// psEntries is null; a free bucket's address and sum are zero.
struct fragBucket {
    u8 au8SrcAddr[6];
    u8 u8AddrSum;
    fragEntry* psEntries;
};

// fragDBLock guards every bucket and entry.
extern fragBucket frag_DB[FRAG_DB_BUCKETS];
extern spinlock_t fragDBLock;
extern timer_list fragDB_timer;

// Empties the store and arms the timer (process context, at load).
void init_frag_DB(void);
// Stops the timer (no pass runs after it returns), then releases every kept
// half with its entry. Called once the receive path is cut off.
void deinit_frag_DB(void);

// Keeps or matches one half (receive softirq):
//   0, *ppsEntry set: the kept partner; entry and its psSkb are now the
//      caller's (kfree the entry), and so is skb;
//   0, *ppsEntry null: the store keeps skb;
//  -1, *ppsEntry null: no bucket or no memory; skb stays the caller's.
int handle_rx_fragment(fragEntry** ppsEntry, const u8* pu8SrcAddr, u16 u16FragID, u8 u8Part, sk_buff* skb);

// A new unlinked entry, expiring FRAG_DB_LIFETIME ticks from now, that owns
// skb; null when memory is short (skb stays the caller's).
fragEntry* add_bucket_entry(u16 u16FragID, u8 u8Part, sk_buff* skb);
// Under fragDBLock. 1: the entry with that ID was unlinked into *ppsEntry
// (the bucket freed when it was the last); 0: none, *ppsEntry is the list's
// last entry (null for an empty list).
int search_buckets(int idx, u16 u16FragID, fragEntry** ppsEntry);
// The timer handler: releases expired halves and re-arms the timer.
void scour_frag_DB(unsigned long arg);
