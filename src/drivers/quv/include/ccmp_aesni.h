// CCMP's block work with the x86-64 AES instructions (AES-NI), as
// templates over the number of counter blocks in flight: ccmp_aesni.cpp
// makes the module's implementation from them, the benchmarks the others
// they compare it with. Every function carries its own target attribute,
// so the rest of the build stays plain x86-64 and runs on a processor
// without AES-NI (which then never calls these; ccmp_aesni_probe).
//
// Time per frame: the CBC-MAC is a chain, each block's ten rounds waiting
// for the previous block's, so a frame costs (blocks + 1) times ten round
// latencies whatever else runs. The counter blocks do not depend on the
// chain: they run beside it, W at a time, in the execution units that the
// chain leaves idle. Two XORs leave the chain as well: AESENCLAST XORs its
// round key last, so the previous block's last round takes (last round
// key ^ round key 0 ^ plaintext) as its key and yields the next block's
// state after its first AddRoundKey, and the key stream's last round takes
// (last round key ^ data) and yields the ciphertext or plaintext.
//
// Constant time: the instructions' timing does not depend on key or data,
// and nothing here indexes memory by either.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include "ccmp_cipher.h"

#define CCMP_AESNI __attribute__((target("aes,sse4.1")))
#define CCMP_AESNI_INLINE inline __attribute__((always_inline, target("aes,sse4.1")))

namespace ccmp_aesni {

using v128 = __m128i;

CCMP_AESNI_INLINE v128 load(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const v128*>(p)); }
CCMP_AESNI_INLINE void store(u8* p, v128 v) { _mm_storeu_si128(reinterpret_cast<v128*>(p), v); }

// The instruction's round keys from the 44-word schedule: each word holds
// its first byte in the most significant position, so a byte swap of each
// word gives the bytes in order.
CCMP_AESNI_INLINE void load_keys(const u32* rk, v128 K[11])
{
    const v128 swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int r = 0; r < 11; ++r)
        K[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const v128*>(rk + 4 * r)), swap);
}

// Rounds 1 to 9 of W states at once: state after AddRoundKey 0 in, state
// before the last round out.
template <int W>
CCMP_AESNI_INLINE void rounds_1_9(v128 (&s)[W], const v128 K[11])
{
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r)
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j)
            s[j] = _mm_aesenc_si128(s[j], K[r]);
}

CCMP_AESNI_INLINE v128 rounds_1_9(v128 s, const v128 K[11])
{
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r)
        s = _mm_aesenc_si128(s, K[r]);
    return s;
}

// Per-frame state: the round keys and A_0 after its first AddRoundKey.
// Counter block i differs from A_0 only in bytes 14 and 15 (i, high byte
// first), which are 0 in A_0: lane 7 of the 16-bit lanes.
struct frame {
    v128 K[11];
    v128 a0k;
    int k0_lane7;

    CCMP_AESNI_INLINE frame(const ccmp_key_ctx* ctx, const u8 b0[CCMP_BLOCK])
    {
        load_keys(ctx->round_keys, K);
        const v128 a0 = _mm_insert_epi16(_mm_insert_epi8(load(b0), CCM_FLAGS_A, 0), 0, 7);
        a0k = a0 ^ K[0];
        k0_lane7 = _mm_extract_epi16(a0k, 7);
    }
    // A_i after AddRoundKey 0.
    CCMP_AESNI_INLINE v128 counter(int i) const
    {
        return _mm_insert_epi16(a0k, k0_lane7 ^ __builtin_bswap16(static_cast<u16>(i)), 7);
    }
    // Rounds 1 to 9 of the counter blocks i to i + W - 1.
    template <int W>
    CCMP_AESNI_INLINE void counters(int i, v128 (&s)[W]) const
    {
        for (int j = 0; j < W; ++j)
            s[j] = counter(i + j);
        rounds_1_9(s, K);
    }
    CCMP_AESNI_INLINE void wipe() { memzero_explicit(this, sizeof(*this)); }
};

// The r bytes (1 to 15) at p, zero-padded; and the first r bytes of v to p.
CCMP_AESNI_INLINE v128 load_part(const u8* p, int r)
{
    u8 blk[CCMP_BLOCK] = {};
    memcpy(blk, p, r);
    return load(blk);
}
CCMP_AESNI_INLINE void store_part(u8* p, v128 v, int r)
{
    u8 blk[CCMP_BLOCK];
    store(blk, v);
    memcpy(p, blk, r);
}
// Ones in bytes 0 to r-1 (r from 1 to 15).
CCMP_AESNI_INLINE v128 first_bytes(int r)
{
    alignas(16) static constexpr u8 ONES_MASK[2 * CCMP_BLOCK] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return load(ONES_MASK + CCMP_BLOCK - r);
}

// The MAC state t (before its last round) takes the next block, whose
// plaintext XOR the last round key is x.
CCMP_AESNI_INLINE v128 mac_step(v128 t, v128 x, const frame& f)
{
    return rounds_1_9(_mm_aesenclast_si128(t, x ^ f.K[0]), f.K);
}

// E(B0) before its last round, and S_0 = E(A_0), side by side.
CCMP_AESNI_INLINE void first_blocks(const frame& f, const u8 b0[CCMP_BLOCK], v128* t, v128* s0)
{
    v128 s[2] = {load(b0) ^ f.K[0], f.a0k};
    rounds_1_9(s, f.K);
    *t = s[0];
    *s0 = _mm_aesenclast_si128(s[1], f.K[10]);
}

template <int W>
CCMP_AESNI void seal(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* p, int n)
{
    u8 b0[CCMP_BLOCK];
    ccmp_format_b0(b0, addr, pn, n);
    frame f(ctx, b0);
    v128 t, s0;
    first_blocks(f, b0, &t, &s0);
    const int full = n / CCMP_BLOCK;
    int i = 1;
    for (; i + W - 1 <= full; i += W) {
        v128 s[W], x[W];
        f.counters(i, s);
        for (int j = 0; j < W; ++j) {
            u8* q = p + CCMP_BLOCK * (i - 1 + j);
            x[j] = load(q) ^ f.K[10];
            store(q, _mm_aesenclast_si128(s[j], x[j]));
            t = mac_step(t, x[j], f);
        }
    }
    for (; i <= full; ++i) {
        v128 s[1];
        f.counters(i, s);
        u8* q = p + CCMP_BLOCK * (i - 1);
        const v128 x = load(q) ^ f.K[10];
        store(q, _mm_aesenclast_si128(s[0], x));
        t = mac_step(t, x, f);
    }
    if (const int r = n % CCMP_BLOCK) {
        v128 s[1];
        f.counters(i, s);
        u8* q = p + CCMP_BLOCK * (i - 1);
        const v128 x = load_part(q, r) ^ f.K[10];
        store_part(q, _mm_aesenclast_si128(s[0], x), r);
        t = mac_step(t, x, f);
    }
    _mm_storel_epi64(reinterpret_cast<v128*>(p + n), _mm_aesenclast_si128(t, f.K[10] ^ s0));
    f.wipe();
}

// The plaintext of each block is written 16 bytes after the previous one's
// and 4 bytes before its own ciphertext: over the header or over
// ciphertext already read.
template <int W>
CCMP_AESNI void open(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* c, int n, u8 mic[CCMP_MIC_LEN])
{
    u8 b0[CCMP_BLOCK];
    ccmp_format_b0(b0, addr, pn, n);
    frame f(ctx, b0);
    v128 t, s0;
    first_blocks(f, b0, &t, &s0);
    const int full = n / CCMP_BLOCK;
    int i = 1;
    for (; i + W - 1 <= full; i += W) {
        v128 s[W], x[W];
        f.counters(i, s);
        u8* q = c + CCMP_BLOCK * (i - 1);
        for (int j = 0; j < W; ++j)
            x[j] = load(q + CCMP_BLOCK * j) ^ f.K[10];
        for (int j = 0; j < W; ++j) {
            const v128 pt = _mm_aesenclast_si128(s[j], x[j]);
            store(q + CCMP_BLOCK * j - CCMP_HDR_LEN, pt);
            t = mac_step(t, pt ^ f.K[10], f);
        }
    }
    for (; i <= full; ++i) {
        v128 s[1];
        f.counters(i, s);
        u8* q = c + CCMP_BLOCK * (i - 1);
        const v128 pt = _mm_aesenclast_si128(s[0], load(q) ^ f.K[10]);
        store(q - CCMP_HDR_LEN, pt);
        t = mac_step(t, pt ^ f.K[10], f);
    }
    if (const int r = n % CCMP_BLOCK) {
        v128 s[1];
        f.counters(i, s);
        u8* q = c + CCMP_BLOCK * (i - 1);
        // The key stream beyond the r bytes is not plaintext: the MAC
        // takes zeros there.
        const v128 pt = _mm_aesenclast_si128(s[0], load_part(q, r) ^ f.K[10]) & first_bytes(r);
        store_part(q - CCMP_HDR_LEN, pt, r);
        t = mac_step(t, pt ^ f.K[10], f);
    }
    _mm_storel_epi64(reinterpret_cast<v128*>(mic), _mm_aesenclast_si128(t, f.K[10] ^ s0));
    f.wipe();
}

// From the last block to the first, so that each block's plaintext is read
// before the ciphertext of the block in front of it, written back 4 bytes
// later, covers its first 4 bytes. A group's plaintexts are all read
// before any of its ciphertexts is written.
template <int W>
CCMP_AESNI void restore(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* c, int n)
{
    u8 b0[CCMP_BLOCK];
    ccmp_format_b0(b0, addr, pn, n);
    frame f(ctx, b0);
    int i = n / CCMP_BLOCK; // the last full block
    if (const int r = n % CCMP_BLOCK) {
        v128 s[1];
        f.counters(i + 1, s);
        u8* q = c + CCMP_BLOCK * i;
        store_part(q, _mm_aesenclast_si128(s[0], load_part(q - CCMP_HDR_LEN, r) ^ f.K[10]), r);
    }
    for (; i >= W; i -= W) {
        const int lo = i - W + 1;
        v128 s[W], x[W];
        u8* q = c + CCMP_BLOCK * (lo - 1);
        for (int j = 0; j < W; ++j)
            x[j] = load(q + CCMP_BLOCK * j - CCMP_HDR_LEN) ^ f.K[10];
        f.counters(lo, s);
        for (int j = W - 1; j >= 0; --j)
            store(q + CCMP_BLOCK * j, _mm_aesenclast_si128(s[j], x[j]));
    }
    for (; i >= 1; --i) {
        v128 s[1];
        f.counters(i, s);
        u8* q = c + CCMP_BLOCK * (i - 1);
        store(q, _mm_aesenclast_si128(s[0], load(q - CCMP_HDR_LEN) ^ f.K[10]));
    }
    f.wipe();
}

// The restore runs no chain: it takes as many blocks at once as the
// registers hold.
template <int W>
constexpr ccmp_cipher make_cipher(const char* what, const char* name)
{
    return {what, name, seal<W>, open<W>, restore<8>};
}

} // namespace ccmp_aesni

#endif
