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

int ptrQueue_create(ptrQueue** ppsQueue, s32 s32Capacity, u32 u32Overwrite, void (*pfnRelease)(void*));
int ptrQueue_add_entry(ptrQueue* psQueue, void* pvEntry);
void* ptrQueue_remove_entry(ptrQueue* psQueue);
s32 ptrQueue_get_count(ptrQueue* psQueue);
void ptrQueue_destroy(ptrQueue* psQueue);
