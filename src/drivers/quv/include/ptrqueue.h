// A bounded first-in first-out queue of pointers, guarding itself.
#pragma once

#include "kernel/types.h"

struct ptrQueue {
    s32 s32Capacity;
    void** ppvSlots;
    void** ppvWrite;
    void** ppvRead;
    s32 s32Count;
    u32 u32Overwrite;
    void (*pfnRelease)(void* pvEntry);
};

// 0 with a new empty queue in *ppsQueue; -1 (*ppsQueue null) when memory
// is short or the capacity is below one.
int ptrQueue_create(ptrQueue** ppsQueue, s32 s32Capacity, u32 u32Overwrite, void (*pfnRelease)(void*));
// 0: the queue owns the entry; -1 (full and not overwriting, or a null
// entry): it stays the caller's. Overwriting drops the oldest entry
// through pfnRelease, called with interrupts off.
int ptrQueue_add_entry(ptrQueue* psQueue, void* pvEntry);
// The oldest entry, now the caller's; null when empty.
void* ptrQueue_remove_entry(ptrQueue* psQueue);
s32 ptrQueue_get_count(ptrQueue* psQueue);
// Releases what is left through pfnRelease and frees the queue; nobody
// else may use it any more.
void ptrQueue_destroy(ptrQueue* psQueue);
