// boot_cpu_has: the processor's CPUID feature bits, less those that
// QUV_CLEARCPUID hides (the host's stand-in for Linux's clearcpuid= boot
// option). A name the list does not know is logged, once for each value of
// the variable, so a misspelt switch shows next to the module's choice.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "kernel/cpufeature.h"
#include "kernel_internal.h"

namespace {

struct feature_name {
    int feature;
    const char* name;
};
constexpr feature_name FEATURE_NAMES[] = {
    {X86_FEATURE_SSSE3, "ssse3"},         {X86_FEATURE_XMM4_1, "sse4_1"}, {X86_FEATURE_AES, "aes"},
    {X86_FEATURE_PCLMULQDQ, "pclmulqdq"}, {X86_FEATURE_AVX, "avx"},       {X86_FEATURE_AVX2, "avx2"},
    {X86_FEATURE_VAES, "vaes"},
};

#if defined(__x86_64__) || defined(__i386__)
// XCR0 bits 1 and 2: the operating system saves the SSE and AVX state.
bool os_saves_avx(unsigned int ecx1)
{
    if (!(ecx1 & bit_OSXSAVE))
        return false;
    unsigned int lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6) == 0x6;
}

bool hw_has(int feature)
{
    unsigned int a, b, c1 = 0, d;
    if (!__get_cpuid(1, &a, &b, &c1, &d))
        return false;
    unsigned int b7 = 0, c7 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7)
        __cpuid_count(7, 0, a, b7, c7, d);
    const bool avx = (c1 & bit_AVX) && os_saves_avx(c1);
    switch (feature) {
    case X86_FEATURE_SSSE3:
        return c1 & bit_SSSE3;
    case X86_FEATURE_XMM4_1:
        return c1 & bit_SSE4_1;
    case X86_FEATURE_AES:
        return c1 & bit_AES;
    case X86_FEATURE_PCLMULQDQ:
        return c1 & bit_PCLMUL;
    case X86_FEATURE_AVX:
        return avx;
    case X86_FEATURE_AVX2:
        return avx && (b7 & bit_AVX2);
    case X86_FEATURE_VAES:
        return avx && (c7 & (1u << 9));
    default:
        return false;
    }
}
#else
bool hw_has(int) { return false; }
#endif

std::mutex gWarnedLock;
std::string gWarned; // the value whose unknown names were logged last

// True when QUV_CLEARCPUID names the feature.
bool hidden(int feature)
{
    const char* list = getenv("QUV_CLEARCPUID");
    if (!list)
        return false;
    bool warn;
    {
        std::lock_guard<std::mutex> g(gWarnedLock);
        warn = gWarned != list;
        gWarned = list;
    }
    bool found = false;
    for (const char* p = list;;) {
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        const size_t len = static_cast<size_t>(end - p);
        bool known = len == 0;
        for (const feature_name& f : FEATURE_NAMES) {
            if (strlen(f.name) == len && strncmp(f.name, p, len) == 0) {
                known = true;
                found = found || f.feature == feature;
            }
        }
        if (!known && warn)
            printk(KERN_WARNING "clearcpuid: unknown feature '%.*s' in QUV_CLEARCPUID, ignored\n",
                   static_cast<int>(len), p);
        if (!*end)
            return found;
        p = end + 1;
    }
}

} // namespace

bool boot_cpu_has(int feature) { return hw_has(feature) && !hidden(feature); }

bool kernel_cpu_has_hw(int feature) { return hw_has(feature); }
