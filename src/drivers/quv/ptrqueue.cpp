// The packet queue: a fixed ring of pointers between the receive softirq,
// which adds frames, and a device's reader, which takes them out.
//
// Adding, removing and counting run with interrupts off (the processor
// lock on this uniprocessor kernel), so neither side ever sees a
// half-moved ring. The ring is allocated once; adding and removing never
// allocate and take constant time. Creation and destruction take no lock:
// nobody else uses the queue at those moments.
#include "ptrqueue.h"

#include "kernel/kernel.h"

namespace {

// One exclusion for every queue: on one processor it is the processor.
DEFINE_SPINLOCK(ptrQueueLock);

// The slot after 'slot', wrapping from the last to the first.
void** next_slot(const ptrQueue* psQueue, void** slot)
{
    ++slot;
    return slot == psQueue->ppvSlots + psQueue->s32Capacity ? psQueue->ppvSlots : slot;
}

// Takes the oldest entry out (caller holds the exclusion, or has the queue
// to itself as destruction has, and has checked that the queue is not
// empty).
void* take_oldest(ptrQueue* psQueue)
{
    void* pvEntry = *psQueue->ppvRead;
    *psQueue->ppvRead = nullptr;
    psQueue->ppvRead = next_slot(psQueue, psQueue->ppvRead);
    --psQueue->s32Count;
    return pvEntry;
}

} // namespace

// Stores a new empty queue in *ppsQueue and returns 0; -1 with *ppsQueue
// set to none when memory is short or the capacity is below one slot (a
// ring without a slot could hold nothing and its positions could not move).
int ptrQueue_create(ptrQueue** ppsQueue, s32 s32Capacity, u32 u32Overwrite, void (*pfnRelease)(void*))
{
    if (!ppsQueue)
        return -1;
    *ppsQueue = nullptr;
    if (s32Capacity < 1)
        return -1;

    auto* psQueue = static_cast<ptrQueue*>(kmalloc(sizeof(ptrQueue), GFP_ATOMIC));
    if (!psQueue)
        return -1;
    auto** ppvSlots = static_cast<void**>(kmalloc(sizeof(void*) * static_cast<size_t>(s32Capacity), GFP_ATOMIC));
    if (!ppvSlots) {
        kfree(psQueue);
        return -1;
    }
    for (s32 i = 0; i < s32Capacity; ++i)
        ppvSlots[i] = nullptr;

    psQueue->s32Capacity = s32Capacity;
    psQueue->ppvSlots = ppvSlots;
    psQueue->ppvWrite = ppvSlots;
    psQueue->ppvRead = ppvSlots;
    psQueue->s32Count = 0;
    psQueue->u32Overwrite = u32Overwrite;
    psQueue->pfnRelease = pfnRelease;
    *ppsQueue = psQueue;
    return 0;
}

// 0 when the entry is queued (the queue owns it then); -1 when the queue
// is full and refuses, or the entry is none (an empty slot could not be
// told from it): the entry stays the caller's. An overwriting queue that is
// full first drops its oldest entry through the release callback, inside
// the exclusion, so the callback must not sleep.
int ptrQueue_add_entry(ptrQueue* psQueue, void* pvEntry)
{
    if (!psQueue || !pvEntry)
        return -1;

    unsigned long flags;
    spin_lock_irqsave(&ptrQueueLock, flags);
    if (psQueue->u32Overwrite && psQueue->s32Count >= psQueue->s32Capacity) {
        void* pvOld = take_oldest(psQueue);
        if (pvOld && psQueue->pfnRelease)
            psQueue->pfnRelease(pvOld);
    }
    if (psQueue->s32Count >= psQueue->s32Capacity) {
        spin_unlock_irqrestore(&ptrQueueLock, flags);
        return -1;
    }
    *psQueue->ppvWrite = pvEntry;
    ++psQueue->s32Count;
    psQueue->ppvWrite = next_slot(psQueue, psQueue->ppvWrite);
    spin_unlock_irqrestore(&ptrQueueLock, flags);
    return 0;
}

// The oldest entry, now the caller's; none when the queue is empty.
void* ptrQueue_remove_entry(ptrQueue* psQueue)
{
    if (!psQueue)
        return nullptr;

    unsigned long flags;
    spin_lock_irqsave(&ptrQueueLock, flags);
    void* pvEntry = psQueue->s32Count > 0 ? take_oldest(psQueue) : nullptr;
    spin_unlock_irqrestore(&ptrQueueLock, flags);
    return pvEntry;
}

// The number of entries (0 for no queue).
s32 ptrQueue_get_count(ptrQueue* psQueue)
{
    if (!psQueue)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&ptrQueueLock, flags);
    s32 s32Count = psQueue->s32Count;
    spin_unlock_irqrestore(&ptrQueueLock, flags);
    return s32Count;
}

// Passes the remaining entries, oldest first, to the release callback (or
// just drops them without one) and frees the queue. The caller's pointer
// is left as it is; the caller stops using it.
void ptrQueue_destroy(ptrQueue* psQueue)
{
    if (!psQueue)
        return;
    while (psQueue->s32Count > 0) {
        void* pvEntry = take_oldest(psQueue);
        if (pvEntry && psQueue->pfnRelease)
            psQueue->pfnRelease(pvEntry);
    }
    kfree(psQueue->ppvSlots);
    kfree(psQueue);
}
