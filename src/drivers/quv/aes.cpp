// AES-128 forward cipher (FIPS-197) in the 32-bit table form: each round is
// sixteen table lookups and XORs. CCM needs only the forward direction, so
// there is no decryption schedule and no inverse cipher.
//
// The tables are not written out: they are computed at compile time from
// the AES field arithmetic (the S-box is the multiplicative inverse followed
// by the affine map), and spot-checked against the standard below.

#include <array>

#include "aes.h"

namespace {

using Table = std::array<u32, 256>;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr u8 xtime(u8 a) { return static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00)); }

constexpr u8 gf_mul(u8 a, u8 b)
{
    u8 p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// a^254 is the inverse of a (and maps 0 to 0, as the S-box wants).
constexpr u8 gf_inv(u8 a)
{
    u8 result = 1;
    u8 base = a;
    for (unsigned e = 254; e; e >>= 1) {
        if (e & 1)
            result = gf_mul(result, base);
        base = gf_mul(base, base);
    }
    return result;
}

constexpr u8 rotl8(u8 b, int k) { return static_cast<u8>((b << k) | (b >> (8 - k))); }

constexpr u8 sbox(u8 x)
{
    u8 b = gf_inv(x);
    return static_cast<u8>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

constexpr u32 rotr32(u32 w, int k) { return k ? (w >> k) | (w << (32 - k)) : w; }

// Te0[x] is the column (2S(x), S(x), S(x), 3S(x)); Te1..Te3 are it rotated
// right by 8, 16 and 24 bits.
constexpr Table make_te(int rot)
{
    Table t{};
    for (unsigned x = 0; x < 256; ++x) {
        u8 s = sbox(static_cast<u8>(x));
        u32 col = (u32(gf_mul(s, 2)) << 24) | (u32(s) << 16) | (u32(s) << 8) | gf_mul(s, 3);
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
        t[x] = u32(sbox(static_cast<u8>(x))) * 0x01010101u;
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

// 5 KiB together: they stay in L1 on the frame paths.
alignas(64) constexpr Table Te0 = make_te(0);
alignas(64) constexpr Table Te1 = make_te(8);
alignas(64) constexpr Table Te2 = make_te(16);
alignas(64) constexpr Table Te3 = make_te(24);
alignas(64) constexpr Table Te4 = make_te4();
constexpr std::array<u32, 10> rcon = make_rcon();

// Known entries of FIPS-197 (S-box table, Figure 7) and of the usual
// published table form.
static_assert(sbox(0x00) == 0x63 && sbox(0x01) == 0x7c && sbox(0x53) == 0xed && sbox(0xff) == 0x16);
static_assert(Te0[0x00] == 0xc66363a5u && Te0[0xff] == 0x2c16163au);
static_assert(Te1[0x00] == 0xa5c66363u && Te2[0x00] == 0x63a5c663u && Te3[0x00] == 0x6363a5c6u);
static_assert(Te4[0x53] == 0xededededu);
static_assert(rcon[0] == 0x01000000u && rcon[7] == 0x80000000u && rcon[8] == 0x1b000000u &&
              rcon[9] == 0x36000000u);

constexpr u32 b0(u32 w) { return w >> 24; }
constexpr u32 b1(u32 w) { return (w >> 16) & 0xff; }
constexpr u32 b2(u32 w) { return (w >> 8) & 0xff; }
constexpr u32 b3(u32 w) { return w & 0xff; }

struct State {
    u32 s0, s1, s2, s3;
};

inline __attribute__((always_inline)) State load_state(const u8* in, const u32* rk)
{
    return {get_be32(in) ^ rk[0], get_be32(in + 4) ^ rk[1], get_be32(in + 8) ^ rk[2],
            get_be32(in + 12) ^ rk[3]};
}

inline __attribute__((always_inline)) void store_state(u8* out, const State& s)
{
    put_be32(out, s.s0);
    put_be32(out + 4, s.s1);
    put_be32(out + 8, s.s2);
    put_be32(out + 12, s.s3);
}

// SubBytes, ShiftRows and MixColumns through the four tables, then
// AddRoundKey.
inline __attribute__((always_inline)) State full_round(const State& s, const u32* rk)
{
    return {Te0[b0(s.s0)] ^ Te1[b1(s.s1)] ^ Te2[b2(s.s2)] ^ Te3[b3(s.s3)] ^ rk[0],
            Te0[b0(s.s1)] ^ Te1[b1(s.s2)] ^ Te2[b2(s.s3)] ^ Te3[b3(s.s0)] ^ rk[1],
            Te0[b0(s.s2)] ^ Te1[b1(s.s3)] ^ Te2[b2(s.s0)] ^ Te3[b3(s.s1)] ^ rk[2],
            Te0[b0(s.s3)] ^ Te1[b1(s.s0)] ^ Te2[b2(s.s1)] ^ Te3[b3(s.s2)] ^ rk[3]};
}

inline __attribute__((always_inline)) u32 final_column(u32 a, u32 b, u32 c, u32 d, u32 k)
{
    return (Te4[b0(a)] & 0xff000000u) ^ (Te4[b1(b)] & 0x00ff0000u) ^ (Te4[b2(c)] & 0x0000ff00u) ^
           (Te4[b3(d)] & 0x000000ffu) ^ k;
}

// The last round has no MixColumns.
inline __attribute__((always_inline)) State final_round(const State& s, const u32* rk)
{
    return {final_column(s.s0, s.s1, s.s2, s.s3, rk[0]), final_column(s.s1, s.s2, s.s3, s.s0, rk[1]),
            final_column(s.s2, s.s3, s.s0, s.s1, rk[2]), final_column(s.s3, s.s0, s.s1, s.s2, rk[3])};
}

} // namespace

// Expands a 128-bit key into the 44 schedule words, first byte of each word
// most significant, so the schedule does not depend on host byte order.
void rijndaelKeySetupEnc(u32 rk[AES_ROUND_KEY_WORDS], const u8 key[16])
{
    for (int i = 0; i < 4; ++i)
        rk[i] = get_be32(key + 4 * i);
    for (int i = 0; i < 10; ++i, rk += 4) {
        u32 t = rk[3];
        // SubWord(RotWord(t)) ^ rcon.
        rk[4] = rk[0] ^ (Te4[b1(t)] & 0xff000000u) ^ (Te4[b2(t)] & 0x00ff0000u) ^
                (Te4[b3(t)] & 0x0000ff00u) ^ (Te4[b0(t)] & 0x000000ffu) ^ rcon[i];
        rk[5] = rk[1] ^ rk[4];
        rk[6] = rk[2] ^ rk[5];
        rk[7] = rk[3] ^ rk[6];
    }
}

// One block, ten rounds. All of 'in' is read before 'out' is written, so
// they may be the same block.
void rijndaelEncrypt(const u32 rk[AES_ROUND_KEY_WORDS], const u8 in[16], u8 out[16])
{
    State s = load_state(in, rk);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r)
        s = full_round(s, rk + 4 * r);
    store_state(out, final_round(s, rk + 40));
}

// Two independent blocks under one schedule, rounds interleaved so that the
// lookups of one block fill the latency of the other's. Both inputs are read
// before any output is written; each input may be its own output.
void rijndaelEncrypt2(const u32 rk[AES_ROUND_KEY_WORDS], const u8 in_a[16], u8 out_a[16],
                      const u8 in_b[16], u8 out_b[16])
{
    State a = load_state(in_a, rk);
    State b = load_state(in_b, rk);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
        a = full_round(a, rk + 4 * r);
        b = full_round(b, rk + 4 * r);
    }
    a = final_round(a, rk + 40);
    b = final_round(b, rk + 40);
    store_state(out_a, a);
    store_state(out_b, b);
}
