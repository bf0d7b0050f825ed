// CCMP protection of tunnel payloads: AES-128-CCM, 8-byte MIC, 2-byte length
// field, 16-bit packet number, no associated data.
#pragma once

#include <type_traits>

#include "aes.h"
#include "quv/quv_ioctl.h"

constexpr int CCMP_TK_LEN = 16;
// The sizes on the wire, which user space also counts.
constexpr int CCMP_HDR_LEN = QUV_CCMP_HDR_LEN;
constexpr int CCMP_MIC_LEN = QUV_CCMP_MIC_LEN;
constexpr int CCMP_PN_LEN = 2;
constexpr int CCMP_SEQ_LEN = 6;
constexpr u8 CCMP_EXT_IV = 0x20;

// One key context. Plain data: a byte-wise copy is a complete, working,
// independent context (the frame paths work on such snapshots).
struct ccmp_key_ctx {
    u8 key[CCMP_TK_LEN];
    u8 key_set;
    u8 key_idx;
    u32 format_errors;
    u32 replays;
    u32 decrypt_errors;
    u8 tx_pn[CCMP_PN_LEN];
    u8 rx_pn[CCMP_PN_LEN];
    u32 round_keys[AES_ROUND_KEY_WORDS];
    u8 tx_b0[16], tx_x[16], tx_s[16], tx_s0[16];
    u8 rx_b0[16], rx_s[16], rx_x[16];
    // Times tx_pn has come back to 0 since the key was installed: from the
    // first on, every frame repeats the nonce of an earlier one.
    u32 tx_pn_wraps;
};
static_assert(std::is_trivially_copyable_v<ccmp_key_ctx>);

// Adds one to tx_pn (after 0xffff it continues at 0) and counts a return
// to 0 in tx_pn_wraps. True when that return is the first since the key
// was installed.
bool ccmp_advance_tx_pn(ccmp_key_ctx* ctx);
int hostap_ccmp_set_key(const u8* key, int len, const u8* seq, ccmp_key_ctx* ctx);
int hostap_ccmp_get_key(u8* key, int len, u8* seq, ccmp_key_ctx* ctx);
// frame: 4 free bytes, n payload bytes, 8 free bytes. 0 or -1.
int hostap_ccmp_encrypt(u8* frame, int n, const u8* addr, ccmp_key_ctx* ctx);
// frame: CCMP header, ciphertext, MIC (len bytes). The key index or a
// negative code; the frame is unchanged unless the MIC matched.
int hostap_ccmp_decrypt(u8* frame, int len, const u8* addr, ccmp_key_ctx* ctx);
void ccmp_init_blocks(const u32* rk, const u8* addr, const u8* pn, int n, u8* b0, u8* x, u8* s0);
char* hostap_ccmp_print_stats(char* p, ccmp_key_ctx* ctx);
void dump_key(ccmp_key_ctx* ctx);
void frame_dump(const char* title, const u8* p, int n);
// Zeroes n bytes in a way the compiler may not remove as a dead store: for
// key material, including the key-context snapshots that the frame paths
// keep on their stacks (wipe them once the frame is done).
void memzero_explicit(void* p, size_t n);
