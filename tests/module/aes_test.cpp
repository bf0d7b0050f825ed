// AES-128 forward cipher: the FIPS-197 known answers, and OpenSSL's AES as
// an independent oracle for random keys and blocks.

#include "aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>

#include "aes_core.h"

namespace {

using Block = std::array<u8, 16>;

Block hex_block(const char* hex)
{
    Block b{};
    for (size_t i = 0; i < 16; ++i)
        b[i] = static_cast<u8>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

Block openssl_ecb(const Block& key, const Block& in)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Block out{};
    int outl = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &outl, in.data(), 16), 1);
    EXPECT_EQ(outl, 16);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// FIPS-197 Appendix A.1: expansion of 2b7e1516 28aed2a6 abf71588 09cf4f3c.
constexpr u32 kA1Words[AES_ROUND_KEY_WORDS] = {
    0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c, 0xa0fafe17, 0x88542cb1, 0x23a33939, 0x2a6c7605, 0xf2c295f2,
    0x7a96b943, 0x5935807a, 0x7359f67f, 0x3d80477d, 0x4716fe3e, 0x1e237e44, 0x6d7a883b, 0xef44a541, 0xa8525b7f,
    0xb671253b, 0xdb0bad00, 0xd4d1c6f8, 0x7c839d87, 0xcaf2b8bc, 0x11f915bc, 0x6d88a37a, 0x110b3efd, 0xdbf98641,
    0xca0093fd, 0x4e54f70e, 0x5f5fc9f3, 0x84a64fb2, 0x4ea6dc4f, 0xead27321, 0xb58dbad2, 0x312bf560, 0x7f8d292f,
    0xac7766f3, 0x19fadc21, 0x28d12941, 0x575c006e, 0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6,
};

// Guards against a wrong S-box, rcon or byte order in the schedule.
TEST(Aes, KeyExpansionMatchesFips197AppendixA1)
{
    Block key = hex_block("2b7e151628aed2a6abf7158809cf4f3c");
    u32 rk[AES_ROUND_KEY_WORDS];
    rijndaelKeySetupEnc(rk, key.data());
    for (int i = 0; i < AES_ROUND_KEY_WORDS; ++i)
        EXPECT_EQ(rk[i], kA1Words[i]) << "word " << i;
}

// Known answers: Appendix C.1 (example vector) and Appendix B (cipher
// walk-through).
TEST(Aes, CipherMatchesFips197Vectors)
{
    struct Case {
        const char *key, *in, *out;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const Case& c : cases) {
        u32 rk[AES_ROUND_KEY_WORDS];
        Block key = hex_block(c.key), in = hex_block(c.in), out{};
        rijndaelKeySetupEnc(rk, key.data());
        rijndaelEncrypt(rk, in.data(), out.data());
        EXPECT_EQ(out, hex_block(c.out)) << c.key;
    }
}

// Guards against writing output before all input is read, and against a
// schedule that depends on where it lives (contexts are copied byte-wise).
TEST(Aes, InPlaceAndCopiedScheduleAgreeWithOpenSsl)
{
    std::mt19937 rng(197);
    for (int iter = 0; iter < 200; ++iter) {
        Block key, in;
        for (auto& b : key)
            b = static_cast<u8>(rng());
        for (auto& b : in)
            b = static_cast<u8>(rng());
        u32 rk[AES_ROUND_KEY_WORDS];
        rijndaelKeySetupEnc(rk, key.data());
        u32 copy[AES_ROUND_KEY_WORDS];
        std::memcpy(copy, rk, sizeof(rk));

        Block expect = openssl_ecb(key, in);
        Block out{};
        rijndaelEncrypt(rk, in.data(), out.data());
        EXPECT_EQ(out, expect);

        Block inplace = in;
        rijndaelEncrypt(copy, inplace.data(), inplace.data());
        EXPECT_EQ(inplace, expect);
    }
}

// The interleaved pair and the cached counter-mode step must give exactly
// what single encryptions give, for every counter shape (the cache must
// not depend on bytes 14 and 15 of the block it was made from).
TEST(Aes, PairAndCounterStepEqualSingles)
{
    std::mt19937 rng(2);
    for (int iter = 0; iter < 50; ++iter) {
        Block key, a, b;
        for (auto* blk : {&key, &a, &b})
            for (auto& x : *blk)
                x = static_cast<u8>(rng());
        u32 rk[AES_ROUND_KEY_WORDS];
        rijndaelKeySetupEnc(rk, key.data());
        Block ea{}, eb{};
        rijndaelEncrypt(rk, a.data(), ea.data());
        rijndaelEncrypt(rk, b.data(), eb.data());

        aes_state sa = aes_load(a.data()), sb = aes_load(b.data());
        aes_encrypt2(rk, &sa, &sb);
        Block oa{}, ob{};
        aes_store(oa.data(), sa);
        aes_store(ob.data(), sb);
        EXPECT_EQ(oa, ea);
        EXPECT_EQ(ob, eb);

        aes_ctr_cache ctr;
        aes_ctr_cache_init(rk, b.data(), &ctr);
        for (u32 i : {0u, 1u, 2u, 255u, 256u, 4095u, 0xffffu, static_cast<u32>(rng() & 0xffff)}) {
            Block counter = b;
            put_be16(counter.data() + 14, static_cast<u16>(i));
            Block es{};
            rijndaelEncrypt(rk, counter.data(), es.data());
            aes_state mac = aes_load(a.data()), ks{};
            aes_encrypt2_ctr(rk, &mac, &ctr, static_cast<u16>(i), &ks);
            Block om{}, os{};
            aes_store(om.data(), mac);
            aes_store(os.data(), ks);
            EXPECT_EQ(om, ea);
            EXPECT_EQ(os, es) << "counter " << i;
        }
    }
}

} // namespace
