// What the processor offers a driver, as the kernel's boot_cpu_has reports
// it: the CPUID feature bits (and, for those that need it, the operating
// system's consent to save their registers), less the features that the
// host hides. A driver picks an implementation for the processor it runs
// on once, when it starts, the way a kernel picks an arch-specific cipher.
//
// The host hides features as Linux's clearcpuid= boot option does: the
// environment variable QUV_CLEARCPUID names them, comma-separated, in
// /proc/cpuinfo's spelling ("aes", "sse4_1", ...; "QUV_CLEARCPUID=aes"
// makes the module take its portable AES). It is read at every query, so
// a module loaded after a change sees the change.
#pragma once

enum : int {
    X86_FEATURE_SSSE3,
    X86_FEATURE_XMM4_1,
    X86_FEATURE_AES,
    X86_FEATURE_PCLMULQDQ,
    X86_FEATURE_AVX,
    X86_FEATURE_AVX2,
    X86_FEATURE_VAES,
    X86_FEATURE_COUNT,
};

// False for a feature the processor lacks, the host hides, or that this
// build's architecture does not have.
bool boot_cpu_has(int feature);
