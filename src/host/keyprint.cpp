// Key fingerprints (keyprint.h): SHA-256 as FIPS 180-4 gives it, and HMAC
// as RFC 2104 does, small and plain; nothing here is on a frame path.
#include "keyprint.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a u32.
// The callers here pass constants from 2 to 25.
constexpr u32 rotr(u32 x, unsigned n) { return x >> n | x << (32 - n); }

// One 64-byte block into the state h.
void compress(u32 h[8], const u8* block)
{
    u32 w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = u32(block[4 * t]) << 24 | u32(block[4 * t + 1]) << 16 | u32(block[4 * t + 2]) << 8 | block[4 * t + 3];
    // The 16 words of the block are stretched to 64, one for each round; each new word reads only
    // earlier ones, at t-16, t-15, t-7 and t-2, so the order matters.
    for (int t = 16; t < 64; ++t) {
        const u32 s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const u32 s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // The eighth working variable is called k because h is already the state, which must stay
    // intact until the rounds' results are added to it.
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; ++t) {
        const u32 t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
        const u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    // The schedule starts with the block itself, which under HMAC can hold key bytes;
    // explicit_bzero is not optimised away as a plain memset of a dying array may be.
    explicit_bzero(w, sizeof w);
}

// SHA-256 of the concatenation of two parts (HMAC's inner and outer
// hashes are a pad and a message).
void sha256_2(const u8* p1, size_t n1, const u8* p2, size_t n2, u8 out[32])
{
    u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    u8 block[64];
    size_t fill = 0;
    const u64 bits = u64(n1 + n2) * 8;
    // A partly filled block carries over from one call to the next, so the two parts hash as one
    // message. On return fill is below 64, which leaves room for the 0x80 byte.
    auto feed = [&](const u8* p, size_t n) {
        while (n) {
            const size_t take = n < 64 - fill ? n : 64 - fill;
            std::memcpy(block + fill, p, take);
            fill += take;
            p += take;
            n -= take;
            if (fill == 64) {
                compress(h, block);
                fill = 0;
            }
        }
    };
    feed(p1, n1);
    feed(p2, n2);
    block[fill++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. A 55-byte message makes fill 56 and
    // still fits; a 56-byte one makes it 57, so this block is zero-filled and the length goes into
    // another.
    if (fill > 56) {
        std::memset(block + fill, 0, 64 - fill);
        compress(h, block);
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<u8>(bits >> (56 - 8 * i));
    compress(h, block);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<u8>(h[i] >> (24 - 8 * j));
    explicit_bzero(block, sizeof block);
    explicit_bzero(h, sizeof h);
}

// Held for both the flag and the salt, so that concurrent first calls agree on one salt.
std::mutex gSaltLock;
bool gHaveSalt;
u8 gSalt[32];

} // namespace

// The empty second part may be null, as feed copies nothing when n is 0.
void sha256(const u8* data, size_t len, u8 out[32]) { sha256_2(data, len, nullptr, 0, out); }

void hmac_sha256(const u8* key, size_t key_len, const u8* msg, size_t msg_len, u8 out[32])
{
    u8 pad[64] = {};
    u8 inner[32];
    std::memcpy(pad, key, key_len < sizeof pad ? key_len : sizeof pad);
    for (u8& b : pad)
        b ^= 0x36;
    sha256_2(pad, sizeof pad, msg, msg_len, inner);
    // Undoes the inner pad and applies the outer one in a single pass: a zero key byte, now 0x36,
    // becomes 0x5c.
    for (u8& b : pad)
        b ^= 0x36 ^ 0x5c;
    sha256_2(pad, sizeof pad, inner, sizeof inner, out);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(inner, sizeof inner);
}

bool keyprint(const u8* key, size_t len, u8 out[KEYPRINT_LEN])
{
    std::lock_guard<std::mutex> g(gSaltLock);
    if (!gHaveSalt) {
        size_t got = 0;
        while (got < sizeof gSalt) {
            const ssize_t r = getrandom(gSalt + got, sizeof gSalt - got, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        // Set only once all 32 bytes are in; after a failure the next call draws from the start.
        gHaveSalt = true;
    }
    // The salt is the HMAC key and the caller's key the message, so the 64-byte limit does not
    // bind len.
    hmac_sha256(gSalt, sizeof gSalt, key, len, out);
    return true;
}
