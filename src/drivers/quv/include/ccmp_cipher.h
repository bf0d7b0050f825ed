// The block work of CCMP, one record per implementation. The frame code
// (ccmp.cpp) checks, numbers and frames a protected part and compares the
// MIC; an implementation runs the CBC-MAC and the counter-mode key stream
// over the payload, for the nonce that the frame code hands it. All give
// the same bytes; they differ in speed and in what their time depends on.
//
// Implementations: the table form (ccmp_table.cpp, every processor, and
// the reference) and AES instructions on x86-64 (ccmp_aesni.cpp). One is
// chosen when the module starts (ccmp_cipher_select, ccmp_cipher.cpp).
// Another processor's instructions are one more source with a probe,
// listed in the probe table of ccmp_cipher.cpp; the frame code does not
// change.
#pragma once

#include "ccmp.h"

struct ccmp_cipher {
    // Which implementation this is: in words, and as the status entry's
    // "cipher" line names it.
    const char* what;
    const char* name;
    // Encrypts the n payload bytes (0 to 65535) at p in place and writes the
    // 8-byte MIC at p + n. addr (6 bytes) and pn (2 bytes) give the nonce.
    void (*seal)(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* p, int n);
    // Decrypts the n ciphertext bytes at c and writes the plaintext 4 bytes
    // earlier, from c - 4 on, leaving the bytes from c - 4 + n on as they
    // were; mic receives the MIC that the plaintext gives, for the frame
    // code to compare with the received one.
    void (*open)(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* c, int n, u8 mic[CCMP_MIC_LEN]);
    // Undoes open after a failed check: the ciphertext goes back to c from
    // the plaintext at c - 4. The 4 bytes before c are the frame code's.
    void (*restore)(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* c, int n);
};

constexpr int CCMP_BLOCK = 16;
constexpr u8 CCM_FLAGS_B0 = 0x19; // no AAD, M = 8 ((8-2)/2 << 3), L = 2 (2-1)
constexpr u8 CCM_FLAGS_A = 0x01;  // L = 2

// B0: flags, priority 0, address, PN, four zero bytes, the payload length.
inline void ccmp_format_b0(u8 b0[CCMP_BLOCK], const u8* addr, const u8* pn, int n)
{
    b0[0] = CCM_FLAGS_B0;
    b0[1] = 0; // priority
    memcpy(b0 + 2, addr, 6);
    b0[8] = pn[0];
    b0[9] = pn[1];
    memset(b0 + 10, 0, 4);
    put_be16(b0 + 14, static_cast<u16>(n));
}

// Blocks of an n-byte payload, and the length of block i (1-based).
inline int ccmp_block_count(int n) { return (n + CCMP_BLOCK - 1) / CCMP_BLOCK; }
inline int ccmp_block_len(int n, int i)
{
    int left = n - CCMP_BLOCK * (i - 1);
    return left < CCMP_BLOCK ? left : CCMP_BLOCK;
}

extern const ccmp_cipher ccmp_cipher_table;
#if defined(__x86_64__)
// Runs only where the processor has AES-NI, SSSE3 and SSE4.1.
extern const ccmp_cipher ccmp_cipher_aesni;
#endif
// The AES-instruction form when this processor offers the instructions it
// needs (and the host does not hide them), else null.
const ccmp_cipher* ccmp_aesni_probe();

// Module start: the fastest implementation the processor offers, with a
// level-6 line of the frame processor's saying which.
void ccmp_cipher_select();
// The implementation in use (the table form until a selection).
const ccmp_cipher* ccmp_cipher_active();
// Makes c the one in use: for tests and benchmarks that run each in turn;
// no frame may be on its way meanwhile.
void ccmp_cipher_set(const ccmp_cipher* c);
