// The services every source of the kernel stands on: bug reports, fault
// injection, the live counters and the words of the leak report. Calls no
// other source of the kernel, so that each of them may call it.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace {
kernel_live gLive;
std::atomic<unsigned long> gAllocCount;
std::atomic<unsigned long> gFailNth;
std::atomic<unsigned long> gFailFrom;
std::atomic<unsigned long> gFailed;
} // namespace

kernel_live& kernel_live_counts() { return gLive; }

std::string plural(long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void report_add(std::string& out, const std::string& item)
{
    if (!out.empty())
        out += ", ";
    out += item;
}

void fault_reset()
{
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(0);
    kernel_fail_alloc_from(0);
    gFailed = 0;
}

void kernel_reset_alloc_count() { gAllocCount = 0; }
unsigned long kernel_alloc_count() { return gAllocCount; }
void kernel_fail_alloc_nth(unsigned long n) { gFailNth = n; }
void kernel_fail_alloc_from(unsigned long n) { gFailFrom = n; }
unsigned long kernel_failed_allocs() { return gFailed; }

bool kernel_alloc_should_fail()
{
    const unsigned long n = ++gAllocCount;
    const unsigned long nth = gFailNth;
    const unsigned long from = gFailFrom;
    if ((nth && n == nth) || (from && n >= from)) {
        ++gFailed;
        return true;
    }
    return false;
}

void kernel_bug(const char* fmt, ...)
{
    live_add(gLive.bugs, 1);
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "BUG: %s\n", buf);
    fflush(stderr);
    abort();
}
