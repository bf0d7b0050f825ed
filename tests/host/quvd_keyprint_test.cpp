// quvd's key fingerprints: SHA-256 and HMAC-SHA-256 against OpenSSL over
// lengths around every block and padding boundary, the FIPS 180-4 "abc"
// vector as bytes, and fingerprints that tell keys apart and stay the same
// for one key within the process.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "keyprint.h"

namespace {

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(seed + i * 7);
    return v;
}

TEST(KeyprintTest, Sha256OfAbcIsTheStandardsVector)
{
    const u8 want[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                         0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                         0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    u8 got[32];
    sha256(reinterpret_cast<const u8*>("abc"), 3, got);
    EXPECT_EQ(0, std::memcmp(got, want, 32));
}

// Lengths that end just before, at and after the padding's 56-byte edge
// and the block's 64, over one and several blocks.
TEST(KeyprintTest, Sha256MatchesOpenSslAtEveryBoundary)
{
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
        const std::vector<u8> m = pattern(n, 3);
        u8 got[32], want[32];
        unsigned wlen = 0;
        sha256(m.data(), n, got);
        ASSERT_EQ(1, EVP_Digest(m.data(), n, want, &wlen, EVP_sha256(), nullptr));
        EXPECT_EQ(0, std::memcmp(got, want, 32)) << "length " << n;
    }
}

TEST(KeyprintTest, HmacMatchesOpenSsl)
{
    for (size_t klen : {0, 16, 32, 64})
        for (size_t mlen : {0, 16, 64, 100}) {
            // One byte more, so that an empty key is not a null pointer,
            // which OpenSSL refuses.
            const std::vector<u8> k = pattern(klen + 1, 11), m = pattern(mlen + 1, 5);
            u8 got[32], want[32];
            unsigned wlen = 0;
            hmac_sha256(k.data(), klen, m.data(), mlen, got);
            ASSERT_NE(nullptr, HMAC(EVP_sha256(), k.data(), static_cast<int>(klen), m.data(), mlen, want, &wlen));
            EXPECT_EQ(0, std::memcmp(got, want, 32)) << "key " << klen << ", message " << mlen;
        }
}

// One key gives one fingerprint in the process; another key (one bit
// apart) another; and the fingerprint is not the key's plain hash, so
// that it tells nothing outside the process.
TEST(KeyprintTest, FingerprintsAreSaltedAndStable)
{
    u8 key[16], other[16];
    for (int i = 0; i < 16; ++i)
        key[i] = other[i] = static_cast<u8>(i);
    other[15] ^= 1;
    u8 a[KEYPRINT_LEN], b[KEYPRINT_LEN], c[KEYPRINT_LEN], plain[32];
    ASSERT_TRUE(keyprint(key, sizeof key, a));
    ASSERT_TRUE(keyprint(key, sizeof key, b));
    ASSERT_TRUE(keyprint(other, sizeof other, c));
    EXPECT_EQ(0, std::memcmp(a, b, KEYPRINT_LEN));
    EXPECT_NE(0, std::memcmp(a, c, KEYPRINT_LEN));
    sha256(key, sizeof key, plain);
    EXPECT_NE(0, std::memcmp(a, plain, 32));
}

} // namespace
