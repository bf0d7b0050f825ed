// CCMP with the x86-64 AES instructions: the module's implementation for
// processors that have them (loops in ccmp_aesni.h). Four counter blocks
// in flight (make bench, BM_ccmp_aesni_inflight): on transmit one, two or
// four run alike, the chain alone setting the pace; on receive, where each
// block's MAC step waits for its key stream, four were 1-3% faster than
// one or two; eight were 3-6% slower both ways, their states no longer
// fitting the 16 registers beside the round keys.
#include "ccmp_aesni.h"

#include "kernel/cpufeature.h"

#if defined(__x86_64__)

namespace {
constexpr int IN_FLIGHT = 4;
} // namespace

extern const ccmp_cipher ccmp_cipher_aesni = ccmp_aesni::make_cipher<IN_FLIGHT>("AES instructions", "aesni");

// AESENC and friends, PSHUFB (SSSE3) and the lane inserts and extracts of
// SSE4.1.
const ccmp_cipher* ccmp_aesni_probe()
{
    if (boot_cpu_has(X86_FEATURE_AES) && boot_cpu_has(X86_FEATURE_SSSE3) && boot_cpu_has(X86_FEATURE_XMM4_1))
        return &ccmp_cipher_aesni;
    return nullptr;
}

#else

const ccmp_cipher* ccmp_aesni_probe() { return nullptr; }

#endif
