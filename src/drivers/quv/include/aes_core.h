// AES-128 internals shared by aes.cpp and ccmp_table.cpp: the constant tables and
// the rounds on a state held in four words, inline, so that the CCM loops
// keep their CBC-MAC and key-stream states in registers from block to
// block. Everyone else uses aes.h.
//
// The tables are not written out: they are computed at compile time from
// the AES field arithmetic (the S-box is the multiplicative inverse followed
// by the affine map of FIPS-197) and spot-checked below.
#pragma once

#include <array>

#include "aes.h"

namespace aes_gen {

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr u8 xtime(u8 a) { return static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00)); }

constexpr u8 rotl8(u8 b, int k) { return static_cast<u8>((b << k) | (b >> (8 - k))); }

// Powers of the generator 3 give every nonzero element and its logarithm;
// the inverse of 3^k is 3^(255-k), and 0 maps to 0.
constexpr std::array<u8, 256> make_sbox()
{
    std::array<u8, 256> exp{}, log{}, s{};
    u8 v = 1;
    for (int k = 0; k < 255; ++k) {
        exp[k] = v;
        log[v] = static_cast<u8>(k);
        v = static_cast<u8>(v ^ xtime(v)); // v * 3
    }
    for (int x = 0; x < 256; ++x) {
        u8 inv = x ? exp[(255 - log[x]) % 255] : 0;
        s[x] = static_cast<u8>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return s;
}
constexpr std::array<u8, 256> sbox = make_sbox();

using Table = std::array<u32, 256>;

constexpr u32 rotr32(u32 w, int k) { return k ? (w >> k) | (w << (32 - k)) : w; }

// Te0[x] is the column (2S(x), S(x), S(x), 3S(x)); Te1..Te3 are it rotated
// right by 8, 16 and 24 bits.
constexpr Table make_te(int rot)
{
    Table t{};
    for (unsigned x = 0; x < 256; ++x) {
        u8 s = sbox[x];
        u8 s2 = xtime(s);
        u32 col = (u32(s2) << 24) | (u32(s) << 16) | (u32(s) << 8) | u8(s2 ^ s);
        t[x] = rotr32(col, rot);
    }
    return t;
}

// S(x) in all four bytes, masked per position in the final round and the
// key expansion.
constexpr Table make_te4()
{
    Table t{};
    for (unsigned x = 0; x < 256; ++x)
        t[x] = u32(sbox[x]) * 0x01010101u;
    return t;
}

constexpr std::array<u32, 10> make_rcon()
{
    std::array<u32, 10> r{};
    u8 c = 1;
    for (auto& w : r) {
        w = u32(c) << 24;
        c = xtime(c);
    }
    return r;
}

// The five tables sit in one 5 KiB record, which stays in L1 on the frame
// paths and lets one base register reach every table (a fixed offset per
// table), leaving the other registers to the two interleaved states.
struct Tables {
    Table Te0, Te1, Te2, Te3, Te4;
};
alignas(64) inline constexpr Tables tables = {make_te(0), make_te(8), make_te(16), make_te(24), make_te4()};

} // namespace aes_gen

inline constexpr const aes_gen::Table& Te0 = aes_gen::tables.Te0;
inline constexpr const aes_gen::Table& Te1 = aes_gen::tables.Te1;
inline constexpr const aes_gen::Table& Te2 = aes_gen::tables.Te2;
inline constexpr const aes_gen::Table& Te3 = aes_gen::tables.Te3;
inline constexpr const aes_gen::Table& Te4 = aes_gen::tables.Te4;
inline constexpr std::array<u32, 10> rcon = aes_gen::make_rcon();

// Known entries of FIPS-197 (S-box, Figure 7; rcon) and of the usual
// published table form.
static_assert(aes_gen::sbox[0x00] == 0x63 && aes_gen::sbox[0x01] == 0x7c && aes_gen::sbox[0x53] == 0xed &&
              aes_gen::sbox[0xff] == 0x16);
static_assert(Te0[0x00] == 0xc66363a5u && Te0[0xff] == 0x2c16163au);
static_assert(Te1[0x00] == 0xa5c66363u && Te2[0x00] == 0x63a5c663u && Te3[0x00] == 0x6363a5c6u);
static_assert(Te4[0x53] == 0xededededu);
static_assert(rcon[0] == 0x01000000u && rcon[7] == 0x80000000u && rcon[8] == 0x1b000000u && rcon[9] == 0x36000000u);

#define AES_INLINE inline __attribute__((always_inline))

// A block as four big-endian words (column c in word c).
struct aes_state {
    u32 s0, s1, s2, s3;
};

AES_INLINE aes_state aes_load(const u8* in)
{
    return {get_be32(in), get_be32(in + 4), get_be32(in + 8), get_be32(in + 12)};
}

AES_INLINE void aes_store(u8* out, const aes_state& s)
{
    put_be32(out, s.s0);
    put_be32(out + 4, s.s1);
    put_be32(out + 8, s.s2);
    put_be32(out + 12, s.s3);
}

AES_INLINE aes_state aes_xor(const aes_state& a, const aes_state& b)
{
    return {a.s0 ^ b.s0, a.s1 ^ b.s1, a.s2 ^ b.s2, a.s3 ^ b.s3};
}

namespace aes_gen {

constexpr u32 b0(u32 w) { return w >> 24; }
constexpr u32 b1(u32 w) { return (w >> 16) & 0xff; }
constexpr u32 b2(u32 w) { return (w >> 8) & 0xff; }
constexpr u32 b3(u32 w) { return w & 0xff; }

AES_INLINE aes_state add_key(const aes_state& s, const u32* rk)
{
    return {s.s0 ^ rk[0], s.s1 ^ rk[1], s.s2 ^ rk[2], s.s3 ^ rk[3]};
}

// SubBytes, ShiftRows and MixColumns through the four tables, then
// AddRoundKey.
AES_INLINE aes_state full_round(const aes_state& s, const u32* rk)
{
    return {Te0[b0(s.s0)] ^ Te1[b1(s.s1)] ^ Te2[b2(s.s2)] ^ Te3[b3(s.s3)] ^ rk[0],
            Te0[b0(s.s1)] ^ Te1[b1(s.s2)] ^ Te2[b2(s.s3)] ^ Te3[b3(s.s0)] ^ rk[1],
            Te0[b0(s.s2)] ^ Te1[b1(s.s3)] ^ Te2[b2(s.s0)] ^ Te3[b3(s.s1)] ^ rk[2],
            Te0[b0(s.s3)] ^ Te1[b1(s.s0)] ^ Te2[b2(s.s1)] ^ Te3[b3(s.s2)] ^ rk[3]};
}

AES_INLINE u32 final_column(u32 a, u32 b, u32 c, u32 d, u32 k)
{
    return (Te4[b0(a)] & 0xff000000u) ^ (Te4[b1(b)] & 0x00ff0000u) ^ (Te4[b2(c)] & 0x0000ff00u) ^
           (Te4[b3(d)] & 0x000000ffu) ^ k;
}

// The last round has no MixColumns.
AES_INLINE aes_state final_round(const aes_state& s, const u32* rk)
{
    return {final_column(s.s0, s.s1, s.s2, s.s3, rk[0]), final_column(s.s1, s.s2, s.s3, s.s0, rk[1]),
            final_column(s.s2, s.s3, s.s0, s.s1, rk[2]), final_column(s.s3, s.s0, s.s1, s.s2, rk[3])};
}

} // namespace aes_gen

// One block, ten rounds.
AES_INLINE aes_state aes_encrypt(const u32* rk, const aes_state& in)
{
    aes_state s = aes_gen::add_key(in, rk);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r)
        s = aes_gen::full_round(s, rk + 4 * r);
    return aes_gen::final_round(s, rk + 40);
}

// Two independent blocks, rounds interleaved so that the lookups of one
// fill the latency of the other's.
AES_INLINE void aes_encrypt2(const u32* rk, aes_state* a, aes_state* b)
{
    aes_state x = aes_gen::add_key(*a, rk), y = aes_gen::add_key(*b, rk);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
        x = aes_gen::full_round(x, rk + 4 * r);
        y = aes_gen::full_round(y, rk + 4 * r);
    }
    *a = aes_gen::final_round(x, rk + 40);
    *b = aes_gen::final_round(y, rk + 40);
}

// Counter-mode caching for the CCM key stream. The counter blocks of one
// frame differ only in bytes 14 and 15, the low half of column 3. In round
// 1 only two of the sixteen lookups read those bytes (column 0's Te3 and
// column 1's Te2 term), so columns 2 and 3 of its result are the same for
// every counter; in round 2 half of the lookups read only those two
// columns. Both constant parts are computed once per frame. The cache is
// derived from the key: wipe it after use.
struct aes_ctr_cache {
    u32 s3;    // column 3 after the first AddRoundKey, counter bytes zero
    u32 r1[4]; // round 1 without the terms that read the counter bytes
    u32 r2[4]; // round 2 terms that read only round 1's constant columns
};

// a0: any counter block of the frame (bytes 14 and 15 are ignored).
AES_INLINE void aes_ctr_cache_init(const u32* rk, const u8* a0, aes_ctr_cache* c)
{
    using namespace aes_gen;
    aes_state s = add_key(aes_load(a0), rk);
    s.s3 = (get_be32(a0 + 12) & 0xffff0000u) ^ rk[3];
    c->s3 = s.s3;
    c->r1[0] = Te0[b0(s.s0)] ^ Te1[b1(s.s1)] ^ Te2[b2(s.s2)] ^ rk[4];
    c->r1[1] = Te0[b0(s.s1)] ^ Te1[b1(s.s2)] ^ Te3[b3(s.s0)] ^ rk[5];
    c->r1[2] = Te0[b0(s.s2)] ^ Te1[b1(s.s3)] ^ Te2[b2(s.s0)] ^ Te3[b3(s.s1)] ^ rk[6];
    c->r1[3] = Te0[b0(s.s3)] ^ Te1[b1(s.s0)] ^ Te2[b2(s.s1)] ^ Te3[b3(s.s2)] ^ rk[7];
    u32 t2 = c->r1[2], t3 = c->r1[3];
    c->r2[0] = Te2[b2(t2)] ^ Te3[b3(t3)] ^ rk[8];
    c->r2[1] = Te1[b1(t2)] ^ Te2[b2(t3)] ^ rk[9];
    c->r2[2] = Te0[b0(t2)] ^ Te1[b1(t3)] ^ rk[10];
    c->r2[3] = Te0[b0(t3)] ^ Te3[b3(t2)] ^ rk[11];
}

// One CCM step: the MAC state *a is encrypted beside counter block i of the
// cache, whose encryption goes to *s.
AES_INLINE void aes_encrypt2_ctr(const u32* rk, aes_state* a, const aes_ctr_cache* c, u16 i, aes_state* s)
{
    using namespace aes_gen;
    aes_state x = add_key(*a, rk);
    x = full_round(x, rk + 4);
    x = full_round(x, rk + 8);
    // Rounds 1 and 2 of the counter block: ten lookups, not 32.
    u32 s3 = c->s3 ^ i;
    u32 t0 = c->r1[0] ^ Te3[b3(s3)];
    u32 t1 = c->r1[1] ^ Te2[b2(s3)];
    aes_state y = {c->r2[0] ^ Te0[b0(t0)] ^ Te1[b1(t1)], c->r2[1] ^ Te0[b0(t1)] ^ Te3[b3(t0)],
                   c->r2[2] ^ Te2[b2(t0)] ^ Te3[b3(t1)], c->r2[3] ^ Te1[b1(t0)] ^ Te2[b2(t1)]};
#pragma GCC unroll 7
    for (int r = 3; r < 10; ++r) {
        x = full_round(x, rk + 4 * r);
        y = full_round(y, rk + 4 * r);
    }
    *a = final_round(x, rk + 40);
    *s = final_round(y, rk + 40);
}

#undef AES_INLINE
