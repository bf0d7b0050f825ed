// User memory: plain addresses in the host process, except null and the
// ranges the host marked bad. A copy may fault and so may sleep: doing one
// in softirq context or with the processor lock held is a bug.
#include <mutex>
#include <utility>
#include <vector>

#include "kernel_internal.h"

namespace {
std::mutex gBadMutex;
std::vector<std::pair<uintptr_t, size_t>>& bad_ranges()
{
    static auto* v = new std::vector<std::pair<uintptr_t, size_t>>();
    return *v;
}

bool user_range_ok(const void* addr, unsigned long n)
{
    if (!addr)
        return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (a + n < a)
        return false;
    std::lock_guard<std::mutex> g(gBadMutex);
    for (const auto& [start, len] : bad_ranges())
        if (a < start + len && start < a + (n ? n : 1))
            return false;
    return true;
}

// One copy in either direction; 'user' is whichever end lies in user
// memory. The bytes not copied: all of them when the user range fails.
unsigned long user_copy(void* to, const void* from, const void* user, unsigned long n, const char* what)
{
    kernel_might_sleep(what);
    if (n == 0)
        return 0;
    if (!user_range_ok(user, n))
        return n;
    memcpy(to, from, n);
    return 0;
}
} // namespace

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n)
{
    return user_copy(to, from, from, n, "copy_from_user");
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n)
{
    return user_copy(to, from, to, n, "copy_to_user");
}

int access_ok(int type, const void __user* addr, unsigned long size)
{
    (void)type;
    return user_range_ok(addr, size) ? 1 : 0;
}

void kernel_mark_user_bad(const void* addr, size_t len)
{
    std::lock_guard<std::mutex> g(gBadMutex);
    bad_ranges().emplace_back(reinterpret_cast<uintptr_t>(addr), len ? len : 1);
}

void kernel_clear_user_bad()
{
    std::lock_guard<std::mutex> g(gBadMutex);
    bad_ranges().clear();
}

void uaccess_reset() { kernel_clear_user_bad(); }
