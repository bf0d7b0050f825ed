// The fragment reassembly store: the first half of a split data frame waits
// here, matched by its tunnel source address and fragment ID, until its
// partner arrives or a timer pass finds it expired.
//
// The store's memory is bounded: at most FRAG_DB_MAX_PER_SRC halves of one
// source and FRAG_DB_MAX_BYTES of kept buffers in all. When a bound is met,
// or a new source finds all buckets in use, what has waited longest gives
// way to the new half: a real half waits microseconds for its partner, a
// flood's halves wait for nothing, so a flood pushes out only itself.
#pragma once

#include "kernel/kernel.h"

constexpr int FRAG_DB_BUCKETS = 100;
// Lifetime of a kept half, and the interval between two timer passes.
constexpr u32 FRAG_DB_LIFETIME = 200;
// A real split stream keeps one half per source waiting at a time (the
// partner follows at once); these leave room for bursts and reordering.
constexpr u32 FRAG_DB_MAX_PER_SRC = 64;
constexpr u32 FRAG_DB_MAX_BYTES = 4u << 20;
// A kept half is stale once more than this many newer halves came from its
// source: the IDs wrap faster than a half expires under load, so an orphan
// would otherwise be joined to a later frame that reuses its ID (the same
// bound as Linux's ipfrag_max_dist for IPv4, after RFC 4963).
constexpr u32 FRAG_DB_MAX_DIST = 64;

// Why a kept half gave way (fragEntry::u8Gone).
enum FragGone : u8 {
    FRAG_GONE_ROOM,  // a bound of the store was met
    FRAG_GONE_STALE, // FRAG_DB_MAX_DIST newer halves came from its source
    FRAG_GONE_SAME,  // a half of the same part came under its ID
};

// One kept half. The entry owns psSkb. u32Seq orders all kept halves by
// arrival (store-wide); u32Arrival is its source's arrival count when it
// was kept; u32Cost is what the half counts against FRAG_DB_MAX_BYTES;
// u8Gone says why a half that gave way was taken out.
struct fragEntry {
    u32 u32Expires;
    u16 u16FragID;
    u8 u8Part;
    sk_buff* psSkb;
    fragEntry* psNext;
    u32 u32Seq;
    u32 u32Arrival;
    u32 u32Cost;
    u8 u8Gone;
};

// The kept halves of one source address, oldest first. Free exactly when
// psEntries is null; a free bucket's fields are all zero. u32Count halves
// are kept, the newest of them stored as u32Newest; u32Arrivals counts the
// halves that came from the source, kept or matched, while the bucket is
// in use (compared as differences, so its wrap does no harm).
struct fragBucket {
    u8 au8SrcAddr[6];
    u8 u8AddrSum;
    fragEntry* psEntries;
    u32 u32Count;
    u32 u32Newest;
    u32 u32Arrivals;
};

// fragDBLock guards every bucket and entry, and the store's totals.
extern spinlock_t fragDBLock;
extern fragBucket frag_DB[FRAG_DB_BUCKETS] __guarded_by(&fragDBLock);
extern timer_list fragDB_timer;
// Bytes of kept buffers (the sum of every entry's u32Cost).
extern u32 gu32FragDBBytes __guarded_by(&fragDBLock);

// Empties the store and arms the timer (process context, at load).
void init_frag_DB(void);
// Stops the timer (no pass runs after it returns), then releases every kept
// half with its entry. Called once the receive path is cut off.
void deinit_frag_DB(void);

// Keeps or matches one half (receive softirq):
//   0, *ppsEntry set: the kept partner; entry and its psSkb are now the
//      caller's (kfree the entry), and so is skb;
//   0, *ppsEntry null: the store keeps skb;
//  -1, *ppsEntry null: no memory for an entry; skb stays the caller's and
//      the store is unchanged but for the halves that gave way.
// *ppsEvicted: the halves that gave way (a psNext list, oldest first, null
// for none; u8Gone says why), taken out of the store and now the caller's
// to release and count: halves of the source gone stale by distance, which
// every arriving half checks before it is matched, a waiting half of the
// same part under the ID (a duplicate, or a frame that reused the ID after
// the first lost its partner: the newer half is the one whose partner may
// still come, so it takes the waiting one's place), and halves that made
// room for this one when it is kept.
int handle_rx_fragment(fragEntry** ppsEntry, const u8* pu8SrcAddr, u16 u16FragID, u8 u8Part, sk_buff* skb,
                       fragEntry** ppsEvicted);

// A new unlinked entry, expiring FRAG_DB_LIFETIME ticks from now, that owns
// skb; null when memory is short (skb stays the caller's).
fragEntry* add_bucket_entry(u16 u16FragID, u8 u8Part, sk_buff* skb) __must_hold(&fragDBLock);
// Under fragDBLock. 1: the entry with that ID was unlinked into *ppsEntry
// (the bucket freed when it was the last); 0: none, *ppsEntry is the list's
// last entry (null for an empty list).
int search_buckets(int idx, u16 u16FragID, fragEntry** ppsEntry) __must_hold(&fragDBLock);
// The timer handler: releases expired halves and re-arms the timer.
void scour_frag_DB(unsigned long arg);
