// CCMP against OpenSSL's AES-128-CCM with the same parameters (13-byte
// nonce, 8-byte tag, no associated data), on 64-, 512- and 1500-byte
// payloads, plus the single AES block and a clock for cycles per byte.
//
// BM_ccmp_* run the implementation that the module chooses at start
// (the label names it): AES instructions where the processor has them,
// the table form under QUV_CLEARCPUID=aes. make bench (scripts/bench.sh)
// runs the AES-instruction form beside OpenSSL with AES-NI, and the table
// form beside OpenSSL without it (OPENSSL_ia32cap="~0x200000200000000").
// BM_ccmp_aesni_inflight compares the numbers of counter blocks in flight.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "aes_core.h"
#include "ccmp.h"
#include "ccmp_aesni.h"
#include "ccmp_cipher.h"
#include "kernel/cpufeature.h"

namespace {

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

std::vector<u8> payload_frame(int n)
{
    std::vector<u8> f(n + CCMP_HDR_LEN + CCMP_MIC_LEN);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<u8>(i * 31);
    return f;
}

void bytes_counter(benchmark::State& state, int64_t per_iter)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_iter);
}

// The clock: a chain of dependent one-cycle additions, for the cycles per
// byte that bench_table.py derives from the other rows.
void BM_clock_1000_adds(benchmark::State& state)
{
    u64 x = 0;
    for (auto _ : state) {
#if defined(__x86_64__)
        for (int k = 0; k < 100; ++k)
            __asm__ volatile(".rept 10\n\taddq $1, %0\n\t.endr" : "+r"(x));
#else
        state.SkipWithError("no clock chain for this processor");
        break;
#endif
    }
    benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_clock_1000_adds);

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

// The interleaved pair the table form's CCM loops use.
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

void encrypt_loop(benchmark::State& state, int n)
{
    ccmp_key_ctx ctx = keyed();
    std::vector<u8> f = payload_frame(n);
    for (auto _ : state) {
        hostap_ccmp_encrypt(f.data(), n, kAddr, &ctx);
        benchmark::DoNotOptimize(f.data());
        benchmark::ClobberMemory();
    }
    bytes_counter(state, n);
}

// Decrypting moves the plaintext over the header, so each round starts
// from a fresh copy of the protected frame; OpenSSL's rows copy the same.
void decrypt_loop(benchmark::State& state, int n)
{
    ccmp_key_ctx ctx = keyed();
    std::vector<u8> sealed = payload_frame(n);
    hostap_ccmp_encrypt(sealed.data(), n, kAddr, &ctx);
    std::vector<u8> f(sealed.size());
    for (auto _ : state) {
        std::memcpy(f.data(), sealed.data(), sealed.size());
        if (hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr, &ctx) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(f.data());
        benchmark::ClobberMemory();
    }
    bytes_counter(state, n);
}

// The implementation that module start would choose here.
void use_module_choice(benchmark::State& state)
{
    ccmp_cipher_select();
    state.SetLabel(ccmp_cipher_active()->what);
}

void BM_ccmp_encrypt(benchmark::State& state)
{
    use_module_choice(state);
    encrypt_loop(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ccmp_encrypt)->Arg(64)->Arg(512)->Arg(1500);

void BM_ccmp_decrypt(benchmark::State& state)
{
    use_module_choice(state);
    decrypt_loop(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ccmp_decrypt)->Arg(64)->Arg(512)->Arg(1500);

#if defined(__x86_64__)
// The AES-instruction form with 1, 2, 4 or 8 counter blocks in flight
// (range 0), encrypt and decrypt of 1500 bytes (range 1: 0 and 1).
const ccmp_cipher IN_FLIGHT[] = {
    ccmp_aesni::make_cipher<1>("1 in flight", "aesni"),
    ccmp_aesni::make_cipher<2>("2 in flight", "aesni"),
    ccmp_aesni::make_cipher<4>("4 in flight", "aesni"),
    ccmp_aesni::make_cipher<8>("8 in flight", "aesni"),
};

void BM_ccmp_aesni_inflight(benchmark::State& state)
{
    if (!ccmp_aesni_probe()) {
        state.SkipWithError("no AES instructions (or hidden by QUV_CLEARCPUID)");
        return;
    }
    const int w = static_cast<int>(state.range(0));
    const ccmp_cipher* c = nullptr;
    for (const ccmp_cipher& k : IN_FLIGHT)
        if (std::atoi(k.what) == w)
            c = &k;
    ccmp_cipher_set(c);
    state.SetLabel(state.range(1) ? "decrypt" : "encrypt");
    if (state.range(1))
        decrypt_loop(state, 1500);
    else
        encrypt_loop(state, 1500);
    ccmp_cipher_select();
}
BENCHMARK(BM_ccmp_aesni_inflight)->ArgsProduct({{1, 2, 4, 8}, {0, 1}});
#endif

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

void BM_openssl_ccm_encrypt(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    EVP_CIPHER_CTX* c = openssl_ctx(true);
    std::vector<u8> in = payload_frame(n), out(in.size());
    u8 nonce[13], tag[CCMP_MIC_LEN];
    u16 pn = 0;
    for (auto _ : state) {
        int outl = 0;
        nonce_for(nonce, ++pn);
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(c, out.data(), &outl, in.data(), n);
        EVP_EncryptFinal_ex(c, out.data() + outl, &outl);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CCMP_MIC_LEN, tag);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(c);
    bytes_counter(state, n);
}
BENCHMARK(BM_openssl_ccm_encrypt)->Arg(64)->Arg(512)->Arg(1500);

// Opens one frame sealed by OpenSSL over and over, in place in a fresh
// copy each time, as the CCMP rows do.
void BM_openssl_ccm_decrypt(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<u8> pt = payload_frame(n), ct(n), work(n);
    u8 nonce[13], tag[CCMP_MIC_LEN];
    nonce_for(nonce, 1);
    {
        EVP_CIPHER_CTX* e = openssl_ctx(true);
        int outl = 0;
        EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(e, ct.data(), &outl, pt.data(), n);
        EVP_EncryptFinal_ex(e, ct.data() + outl, &outl);
        EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, CCMP_MIC_LEN, tag);
        EVP_CIPHER_CTX_free(e);
    }
    EVP_CIPHER_CTX* c = openssl_ctx(false);
    for (auto _ : state) {
        int outl = 0;
        std::memcpy(work.data(), ct.data(), n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CCMP_MIC_LEN, tag);
        EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
        if (EVP_DecryptUpdate(c, work.data(), &outl, work.data(), n) <= 0)
            state.SkipWithError("OpenSSL refused the tag");
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(c);
    bytes_counter(state, n);
}
BENCHMARK(BM_openssl_ccm_decrypt)->Arg(64)->Arg(512)->Arg(1500);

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
