// Kernel memory: every block is remembered with its size, so that a double
// free is caught and a block still live at unload shows in the leak report.
#include <cstdlib>
#include <mutex>

#include "kernel_internal.h"
#include "live_table.h"

namespace {
kernel_spin_mutex gSlabMutex;
// Live blocks with their sizes.
live_table& blocks()
{
    static auto* t = new live_table();
    return *t;
}
} // namespace

void* kmalloc(size_t size, gfp_t flags)
{
    kernel_check_gfp(flags, "kmalloc");
    if (kernel_alloc_should_fail())
        return nullptr;
    void* p = malloc(size ? size : 1);
    if (!p)
        return nullptr;
    kernel_live& live = kernel_live_counts();
    std::lock_guard<kernel_spin_mutex> g(gSlabMutex);
    blocks().insert(p, size);
    live_add(live.kmalloc_blocks, 1);
    live_add(live.kmalloc_bytes, static_cast<long>(size));
    return p;
}

void* kzalloc(size_t size, gfp_t flags)
{
    void* p = kmalloc(size, flags);
    if (p)
        memset(p, 0, size);
    return p;
}

void kfree(const void* p)
{
    if (!p)
        return;
    kernel_live& live = kernel_live_counts();
    {
        // One look-up checks the block and forgets it.
        std::lock_guard<kernel_spin_mutex> g(gSlabMutex);
        const std::size_t slot = blocks().probe(p);
        const live_slot& b = blocks().slots[slot];
        if (!b.key)
            kernel_bug("kfree: %p is not a live kmalloc block (double free?)", p);
        live_add(live.kmalloc_blocks, -1);
        live_add(live.kmalloc_bytes, -static_cast<long>(b.value));
        blocks().erase_at(slot);
    }
    free(const_cast<void*>(p));
}

void slab_leak_report(std::string& out)
{
    std::lock_guard<kernel_spin_mutex> g(gSlabMutex);
    if (blocks().count == 0)
        return;
    size_t bytes = 0;
    for (const live_slot& b : blocks().slots)
        if (b.key)
            bytes += b.value;
    report_add(out, plural(static_cast<long>(blocks().count), "kmalloc block", "kmalloc blocks") + " (" +
                        std::to_string(bytes) + " bytes)");
}

void slab_reclaim()
{
    kernel_live& live = kernel_live_counts();
    std::lock_guard<kernel_spin_mutex> g(gSlabMutex);
    for (const live_slot& b : blocks().slots)
        if (b.key)
            free(const_cast<void*>(b.key));
    blocks().clear();
    live_set(live.kmalloc_blocks, 0);
    live_set(live.kmalloc_bytes, 0);
}
