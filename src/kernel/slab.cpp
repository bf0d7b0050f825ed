// Kernel memory: every block is remembered with its size, so that a double
// free is caught and a block still live at unload shows in the leak report.
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"

namespace {
std::mutex gSlabMutex;
std::unordered_map<const void*, size_t>& blocks()
{
    static auto* m = new std::unordered_map<const void*, size_t>();
    return *m;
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
    std::lock_guard<std::mutex> g(gSlabMutex);
    blocks()[p] = size;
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
        std::lock_guard<std::mutex> g(gSlabMutex);
        auto it = blocks().find(p);
        if (it == blocks().end())
            kernel_bug("kfree: %p is not a live kmalloc block (double free?)", p);
        live_add(live.kmalloc_blocks, -1);
        live_add(live.kmalloc_bytes, -static_cast<long>(it->second));
        blocks().erase(it);
    }
    free(const_cast<void*>(p));
}

void slab_leak_report(std::string& out)
{
    std::lock_guard<std::mutex> g(gSlabMutex);
    if (blocks().empty())
        return;
    size_t bytes = 0;
    for (const auto& b : blocks())
        bytes += b.second;
    report_add(out, plural(static_cast<long>(blocks().size()), "kmalloc block", "kmalloc blocks") + " (" +
                        std::to_string(bytes) + " bytes)");
}

void slab_reclaim()
{
    kernel_live& live = kernel_live_counts();
    std::lock_guard<std::mutex> g(gSlabMutex);
    for (const auto& b : blocks())
        free(const_cast<void*>(b.first));
    blocks().clear();
    live_set(live.kmalloc_blocks, 0);
    live_set(live.kmalloc_bytes, 0);
}
