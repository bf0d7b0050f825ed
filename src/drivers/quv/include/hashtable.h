// The endpoint table: learned hardware addresses with a data block and a
// time stamp, in 256 buckets, under the table's own exclusion.
#pragma once

#include "kernel/types.h"

constexpr int HASH_BUCKETS = 256;
constexpr int HASH_MAX_ENTRIES = 2048;
constexpr u32 HASH_DEFAULT_TIMEOUT = 60000;

struct hashEntry {
    hashEntry* next;
    hashEntry** pprev;
    u8 mac[6];
    u32 timestamp;
    void* data;
};

// The 16-byte record in which an entry is reported. 'data' is the entry's
// data block (find_entry) or the 32-bit value it holds (get_table_entries).
struct entryInfo {
    union {
        void* pvData;
        u32 u32Value;
    } data;
    u8 mac[6];
    u8 pad[2];
    u32 secondsLeft;
};

extern hashEntry* hash_table[HASH_BUCKETS];
extern s32 numHashEntries;
extern u32 giTimeout;

u32 create_hash(const u8* mac);
// Empties the table (at load, before anything uses it). -1 without a free
// callback (the time-out is kept all the same), else 0.
int hash_table_init(void (*pfnFree)(void*), u32 timeout);
// 1 with *psInfo filled (its data the entry's own block, still the
// table's) when the address is known; else 0.
int find_entry(entryInfo* psInfo, const u8* mac);
// 0: the block is the table's from now on; -1 (no address, no memory, the
// table full even of fresh entries): the block stays the caller's.
int add_entry(void* pvData, const u8* mac);
// A known address takes the block (its previous one is released unless it
// is the same) and restarts its time-out (0); an unknown one is added as by
// add_entry.
int update_entry(void* pvData, const u8* mac);
void remove_stale_table_entries(void);
// Copies at most n records out, bucket by bucket, each bucket closed by an
// all-zero record; the number written.
int get_table_entries(entryInfo* psArray, int n);
// Releases every entry and its block.
void table_cleanup(void);

// MAC learning and traffic trace (reads the frame, which stays the caller's).
struct sk_buff;
void update_MAC_hash(sk_buff* skb);
void free_entry_data(void* pvData);
