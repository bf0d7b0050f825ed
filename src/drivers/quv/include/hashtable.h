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
int hash_table_init(void (*pfnFree)(void*), u32 timeout);
int find_entry(entryInfo* psInfo, const u8* mac);
int add_entry(void* pvData, const u8* mac);
int update_entry(void* pvData, const u8* mac);
void remove_stale_table_entries(void);
int get_table_entries(entryInfo* psArray, int n);
void table_cleanup(void);

// MAC learning and traffic trace (reads the frame, which stays the caller's).
struct sk_buff;
void update_MAC_hash(sk_buff* skb);
void free_entry_data(void* pvData);
