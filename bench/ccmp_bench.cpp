// CCMP against OpenSSL's AES-128-CCM with the same parameters (13-byte
// nonce, 8-byte tag, no associated data), on 1500-byte payloads, plus the
// single AES block. Run with OPENSSL_ia32cap="~0x200000200000000" to compare
// with OpenSSL's software AES (AES-NI off).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "aes_core.h"
#include "ccmp.h"

namespace {

constexpr int kPayload = 1500;
constexpr u8 kKey[CCMP_TK_LEN] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr u8 kAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};

ccmp_key_ctx keyed()
{
    ccmp_key_ctx ctx{};
    const u8 seq[CCMP_SEQ_LEN] = {};
    hostap_ccmp_set_key(kKey, CCMP_TK_LEN, seq, &ctx);
    return ctx;
}

std::vector<u8> payload_frame()
{
    std::vector<u8> f(kPayload + CCMP_HDR_LEN + CCMP_MIC_LEN);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<u8>(i * 31);
    return f;
}

void bytes_counter(benchmark::State& state, int per_iter)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_iter);
}

void BM_rijndaelEncrypt(benchmark::State& state)
{
    u32 rk[AES_ROUND_KEY_WORDS];
    rijndaelKeySetupEnc(rk, kKey);
    u8 block[16] = {};
    for (auto _ : state) {
        rijndaelEncrypt(rk, block, block); // chained: latency, as the CBC-MAC sees it
        benchmark::DoNotOptimize(block);
    }
    bytes_counter(state, 16);
}
BENCHMARK(BM_rijndaelEncrypt);

// The interleaved pair the CCM loops use.
void BM_aes_encrypt2(benchmark::State& state)
{
    u32 rk[AES_ROUND_KEY_WORDS];
    rijndaelKeySetupEnc(rk, kKey);
    aes_state a{}, b{1, 2, 3, 4};
    for (auto _ : state) {
        aes_encrypt2(rk, &a, &b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    bytes_counter(state, 32);
}
BENCHMARK(BM_aes_encrypt2);

void BM_ccmp_encrypt_1500(benchmark::State& state)
{
    ccmp_key_ctx ctx = keyed();
    std::vector<u8> f = payload_frame();
    for (auto _ : state) {
        hostap_ccmp_encrypt(f.data(), kPayload, kAddr, &ctx);
        benchmark::DoNotOptimize(f.data());
        benchmark::ClobberMemory();
    }
    bytes_counter(state, kPayload);
}
BENCHMARK(BM_ccmp_encrypt_1500);

// Decrypting moves the plaintext over the header, so each round starts
// from a fresh copy of the protected frame (the copy is included).
void BM_ccmp_decrypt_1500(benchmark::State& state)
{
    ccmp_key_ctx ctx = keyed();
    std::vector<u8> sealed = payload_frame();
    hostap_ccmp_encrypt(sealed.data(), kPayload, kAddr, &ctx);
    std::vector<u8> f(sealed.size());
    for (auto _ : state) {
        std::memcpy(f.data(), sealed.data(), sealed.size());
        if (hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr, &ctx) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(f.data());
        benchmark::ClobberMemory();
    }
    bytes_counter(state, kPayload);
}
BENCHMARK(BM_ccmp_decrypt_1500);

// OpenSSL: one context with the key schedule kept, a new nonce per frame,
// as a driver would use it.
EVP_CIPHER_CTX* openssl_ctx(bool enc)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, enc);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CCMP_MIC_LEN, nullptr);
    EVP_CipherInit_ex(c, nullptr, nullptr, kKey, nullptr, enc);
    return c;
}

void nonce_for(u8 nonce[13], u16 pn)
{
    std::memset(nonce, 0, 13);
    std::memcpy(nonce + 1, kAddr, 6);
    nonce[7] = static_cast<u8>(pn >> 8);
    nonce[8] = static_cast<u8>(pn);
}

void BM_openssl_ccm_encrypt_1500(benchmark::State& state)
{
    EVP_CIPHER_CTX* c = openssl_ctx(true);
    std::vector<u8> in = payload_frame(), out(in.size());
    u8 nonce[13], tag[CCMP_MIC_LEN];
    u16 pn = 0;
    for (auto _ : state) {
        int outl = 0;
        nonce_for(nonce, ++pn);
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(c, out.data(), &outl, in.data(), kPayload);
        EVP_EncryptFinal_ex(c, out.data() + outl, &outl);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CCMP_MIC_LEN, tag);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(c);
    bytes_counter(state, kPayload);
}
BENCHMARK(BM_openssl_ccm_encrypt_1500);

void BM_openssl_ccm_decrypt_1500(benchmark::State& state)
{
    // Seal one frame with OpenSSL, then open it over and over.
    std::vector<u8> pt = payload_frame(), ct(kPayload), out(kPayload);
    u8 nonce[13], tag[CCMP_MIC_LEN];
    nonce_for(nonce, 1);
    {
        EVP_CIPHER_CTX* e = openssl_ctx(true);
        int outl = 0;
        EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(e, ct.data(), &outl, pt.data(), kPayload);
        EVP_EncryptFinal_ex(e, ct.data() + outl, &outl);
        EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, CCMP_MIC_LEN, tag);
        EVP_CIPHER_CTX_free(e);
    }
    EVP_CIPHER_CTX* c = openssl_ctx(false);
    for (auto _ : state) {
        int outl = 0;
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CCMP_MIC_LEN, tag);
        EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
        if (EVP_DecryptUpdate(c, out.data(), &outl, ct.data(), kPayload) <= 0)
            state.SkipWithError("OpenSSL refused the tag");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(c);
    bytes_counter(state, kPayload);
}
BENCHMARK(BM_openssl_ccm_decrypt_1500);

// OpenSSL's single block, for the per-block figure.
void BM_openssl_aes128_block(benchmark::State& state)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    u8 block[16] = {};
    for (auto _ : state) {
        int outl = 0;
        EVP_EncryptUpdate(c, block, &outl, block, 16);
        benchmark::DoNotOptimize(block);
    }
    EVP_CIPHER_CTX_free(c);
    bytes_counter(state, 16);
}
BENCHMARK(BM_openssl_aes128_block);

} // namespace
