// CCMP protection of tunnel payloads: AES-128 in CCM mode (RFC 3610) with an
// 8-byte MIC, a 2-byte length field and no associated data. The nonce is
// priority 0, the tunnel frame's source address and the 16-bit PN.
//
// Protected part: PN high, PN low, 0, key id octet (ExtIV | index << 6),
// ciphertext, MIC.
//
// Each 16-byte step runs the CBC-MAC block and the counter block together
// (aes_encrypt2_ctr), with both states kept in registers from block to
// block, so a frame costs two block encryptions plus two per started
// payload block, and a check costs what a protection costs. The operations
// take no lock: callers hand them a private snapshot of a key context and
// wipe it afterwards (memzero_explicit).

#include "ccmp.h"

#include <cstdio>

#include "aes_core.h"
#include "kernel/kernel.h"

namespace {

constexpr int CCMP_BLOCK = 16;
constexpr u8 CCM_FLAGS_B0 = 0x19; // no AAD, M = 8 ((8-2)/2 << 3), L = 2 (2-1)
constexpr u8 CCM_FLAGS_A = 0x01;  // L = 2

// The r bytes (1 to 16) at p as a block, zero-padded as the CBC-MAC wants.
inline aes_state load_part(const u8* p, int r)
{
    if (r == CCMP_BLOCK)
        return aes_load(p);
    u8 blk[CCMP_BLOCK] = {};
    memcpy(blk, p, r);
    return aes_load(blk);
}

// The first r bytes (1 to 16) of s to p.
inline void store_part(u8* p, const aes_state& s, int r)
{
    if (r == CCMP_BLOCK) {
        aes_store(p, s);
        return;
    }
    u8 blk[CCMP_BLOCK];
    aes_store(blk, s);
    memcpy(p, blk, r);
}

// Decrypts the r ciphertext bytes at c with key stream s and writes them
// four bytes earlier; returns them zero-padded, as the CBC-MAC takes them.
inline aes_state open_block(u8* c, int r, const aes_state& s)
{
    aes_state p = aes_xor(load_part(c, r), s);
    store_part(c - CCMP_HDR_LEN, p, r);
    return r == CCMP_BLOCK ? p : load_part(c - CCMP_HDR_LEN, r);
}

// Length of block i (1-based) of an n-byte payload.
inline int block_len(int n, int i)
{
    int left = n - CCMP_BLOCK * (i - 1);
    return left < CCMP_BLOCK ? left : CCMP_BLOCK;
}

inline int block_count(int n) { return (n + CCMP_BLOCK - 1) / CCMP_BLOCK; }

// E(A_i), A_i being the counter block in a with i in bytes 14 and 15.
inline aes_state counter_stream(const u32* rk, u8* a, int i)
{
    put_be16(a + 14, static_cast<u16>(i));
    return aes_encrypt(rk, aes_load(a));
}

// Nonzero when the n bytes differ; the time does not depend on where.
u8 bytes_differ(const u8* a, const u8* b, int n)
{
    u8 diff = 0;
    for (int k = 0; k < n; ++k)
        diff |= static_cast<u8>(a[k] ^ b[k]);
    return diff;
}

void wipe_tx_scratch(ccmp_key_ctx* ctx)
{
    memzero_explicit(ctx->tx_b0, sizeof(ctx->tx_b0));
    memzero_explicit(ctx->tx_x, sizeof(ctx->tx_x));
    memzero_explicit(ctx->tx_s, sizeof(ctx->tx_s));
    memzero_explicit(ctx->tx_s0, sizeof(ctx->tx_s0));
}

void wipe_rx_scratch(ccmp_key_ctx* ctx)
{
    memzero_explicit(ctx->rx_b0, sizeof(ctx->rx_b0));
    memzero_explicit(ctx->rx_s, sizeof(ctx->rx_s));
    memzero_explicit(ctx->rx_x, sizeof(ctx->rx_x));
}

// Puts back the frame as received after a failed check. The forward pass
// left plaintext block i at offset 16(i-1), four bytes before its
// ciphertext; going from the last block to the first, each block's
// ciphertext is its plaintext XOR its key stream, written back four bytes
// later over bytes already restored or no longer needed.
void restore_ciphertext(u8* frame, int n, const u8 hdr[CCMP_HDR_LEN], ccmp_key_ctx* ctx)
{
    for (int i = block_count(n); i >= 1; --i) {
        int r = block_len(n, i);
        u8* p = frame + CCMP_BLOCK * (i - 1);
        aes_state s = counter_stream(ctx->round_keys, ctx->rx_b0, i);
        store_part(p + CCMP_HDR_LEN, aes_xor(load_part(p, r), s), r);
    }
    memcpy(frame, hdr, CCMP_HDR_LEN);
}

} // namespace

// Clears n bytes in a way the compiler may not drop as a dead store: the
// barrier tells it the zeroed memory is still read.
void memzero_explicit(void* p, size_t n)
{
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Installs (len 16) or clears (len 0) the key. Every path that does not
// return early wipes the whole context first, so no byte of a previous key
// or its schedule survives a replacement, a clear or a bad length; the key
// index is kept.
int hostap_ccmp_set_key(const u8* key, int len, const u8* seq, ccmp_key_ctx* ctx)
{
    // Only lengths that fit the key field are compared, and key bytes only
    // against a key that is installed: the zeroed field of an empty context
    // is no key, so an all-zero key must not pass for "the same" there and
    // be answered 0 with nothing installed. Length 0 always matches.
    bool comparable = len == 0 || (len > 0 && len <= CCMP_TK_LEN && key && ctx->key_set);
    if (!seq && comparable && bytes_differ(ctx->key, key, len) == 0) {
        printk("CCMP: hostap_ccmp_set_key: same key, and no new seq number...do nothing\n");
        return 0;
    }

    u8 key_idx = ctx->key_idx;
    memzero_explicit(ctx, sizeof(*ctx));
    ctx->key_idx = key_idx;

    if (len == CCMP_TK_LEN && key) {
        memcpy(ctx->key, key, CCMP_TK_LEN);
        ctx->key_set = 1;
        if (seq) {
            ctx->rx_pn[0] = seq[5];
            ctx->rx_pn[1] = seq[4];
        }
        rijndaelKeySetupEnc(ctx->round_keys, ctx->key);
        return 0;
    }
    if (len == 0) {
        printk("CCMP: hostap_ccmp_set_key: len == 0\n");
        return 0;
    }
    printk("CCMP: hostap_ccmp_set_key: invalid key length: %d\n", len);
    return -1;
}

// Copies the installed key out (16 bytes) and the transmit PN in the
// six-byte sequence form: byte 5 high, byte 4 low, bytes 0 to 3 zero.
int hostap_ccmp_get_key(u8* key, int len, u8* seq, ccmp_key_ctx* ctx)
{
    if (len < CCMP_TK_LEN) {
        printk("CCMP: hostap_ccmp_get_key: invalid len: %d\n", len);
        return -1;
    }
    if (!ctx->key_set) {
        printk("CCMP: hostap_ccmp_get_key: no key set\n");
        return 0;
    }
    memcpy(key, ctx->key, CCMP_TK_LEN);
    if (seq) {
        memset(seq, 0, CCMP_SEQ_LEN);
        seq[4] = ctx->tx_pn[1];
        seq[5] = ctx->tx_pn[0];
    }
    return CCMP_TK_LEN;
}

// B0 into b0 and E(B0) into x, then b0 becomes A_0 and S_0 = E(A_0) goes
// into s0. The two encryptions are independent and run as a pair.
void ccmp_init_blocks(const u32* rk, const u8* addr, const u8* pn, int n, u8* b0, u8* x, u8* s0)
{
    b0[0] = CCM_FLAGS_B0;
    b0[1] = 0; // priority
    memcpy(b0 + 2, addr, 6);
    b0[8] = pn[0];
    b0[9] = pn[1];
    memset(b0 + 10, 0, 4);
    put_be16(b0 + 14, static_cast<u16>(n));

    aes_state mac = aes_load(b0);
    b0[0] = CCM_FLAGS_A;
    b0[14] = 0;
    b0[15] = 0;
    aes_state a0 = aes_load(b0);
    aes_encrypt2(rk, &mac, &a0);
    aes_store(x, mac);
    aes_store(s0, a0);
}

// Protects the n payload bytes at frame + 4 in place, writes the CCMP
// header into the 4 bytes before them and the MIC into the 8 after them
// (the caller provides that room). Advances tx_pn first, so the first
// frame under a new key carries PN 1.
int hostap_ccmp_encrypt(u8* frame, int n, const u8* addr, ccmp_key_ctx* ctx)
{
    if (!ctx->key_set) {
        printk("CCMP encrypt: Key not configured\n");
        return -1;
    }
    // The 2-byte length field cannot describe more.
    if (n < 0 || n > 0xffff) {
        printk("CCMP encrypt: invalid payload length: %d\n", n);
        return -1;
    }

    if (++ctx->tx_pn[1] == 0)
        ++ctx->tx_pn[0];

    frame[0] = ctx->tx_pn[0];
    frame[1] = ctx->tx_pn[1];
    frame[2] = 0;
    frame[3] = static_cast<u8>(CCMP_EXT_IV | (ctx->key_idx << 6));

    const u32* rk = ctx->round_keys;
    ccmp_init_blocks(rk, addr, ctx->tx_pn, n, ctx->tx_b0, ctx->tx_x, ctx->tx_s0);
    aes_ctr_cache ctr;
    aes_ctr_cache_init(rk, ctx->tx_b0, &ctr);

    // x: the CBC-MAC value; s: the key stream of block i.
    aes_state x = aes_load(ctx->tx_x), s{};
    u8* pos = frame + CCMP_HDR_LEN;
    for (int i = 1, m = block_count(n); i <= m; ++i, pos += CCMP_BLOCK) {
        int r = block_len(n, i);
        aes_state p = load_part(pos, r);
        x = aes_xor(x, p);
        aes_encrypt2_ctr(rk, &x, &ctr, static_cast<u16>(i), &s);
        store_part(pos, aes_xor(p, s), r);
    }
    aes_store(ctx->tx_x, x);
    aes_store(ctx->tx_s, s);

    u8* mic = frame + CCMP_HDR_LEN + n;
    for (int k = 0; k < CCMP_MIC_LEN; ++k)
        mic[k] = ctx->tx_x[k] ^ ctx->tx_s0[k];
    memzero_explicit(&ctr, sizeof(ctr));
    wipe_tx_scratch(ctx);
    return 0;
}

// Checks and decrypts a protected part of len bytes. On success the n
// plaintext bytes start at frame[0] (where the header was) and the key
// index is returned; on every failure the frame is exactly as received.
//
// The check writes each plaintext block four bytes before its ciphertext,
// over the header or ciphertext already consumed, so a match needs no
// further pass; a mismatch puts the ciphertext back (restore_ciphertext),
// which costs extra only on that path.
int hostap_ccmp_decrypt(u8* frame, int len, const u8* addr, ccmp_key_ctx* ctx)
{
    int n = len - (CCMP_HDR_LEN + CCMP_MIC_LEN);
    if (n < 0) {
        ctx->format_errors++;
        printk("CCMP: received packet without any data from %02x%02x%02x%02x%02x%02x\n", addr[0], addr[1],
               addr[2], addr[3], addr[4], addr[5]);
        return -1;
    }
    if (!(frame[3] & CCMP_EXT_IV)) {
        ctx->format_errors++;
        printk("CCMP: received packet without ExtIV flag from %02x%02x%02x%02x%02x%02x\n", addr[0], addr[1],
               addr[2], addr[3], addr[4], addr[5]);
        return -2;
    }
    int keyidx = frame[3] >> 6;
    if (keyidx != ctx->key_idx) {
        printk("CCMP: RX tkey->key_idx=%d frame keyidx=%d\n", ctx->key_idx, keyidx);
        return -6;
    }
    if (!ctx->key_set) {
        printk("CCMP: received packet from %02x%02x%02x%02x%02x%02x with keyid=%d that does not have a "
               "configured key\n",
               addr[0], addr[1], addr[2], addr[3], addr[4], addr[5], keyidx);
        return -3;
    }

    // No replay check: the PN only goes into the nonce.
    u8 hdr[CCMP_HDR_LEN];
    memcpy(hdr, frame, CCMP_HDR_LEN);
    const u8* rx_mic = frame + CCMP_HDR_LEN + n;

    const u32* rk = ctx->round_keys;
    ccmp_init_blocks(rk, addr, hdr, n, ctx->rx_b0, ctx->rx_x, ctx->rx_s);
    u8 expect[CCMP_MIC_LEN];
    for (int k = 0; k < CCMP_MIC_LEN; ++k)
        expect[k] = rx_mic[k] ^ ctx->rx_s[k];
    aes_ctr_cache ctr;
    aes_ctr_cache_init(rk, ctx->rx_b0, &ctr);

    // Software pipeline: the key stream of block i+1 runs beside the MAC of
    // block i, which needs block i's plaintext.
    int m = block_count(n);
    aes_state x = aes_load(ctx->rx_x), s{};
    if (m > 0) {
        s = counter_stream(rk, ctx->rx_b0, 1);
        u8* c = frame + CCMP_HDR_LEN;
        for (int i = 1; i < m; ++i, c += CCMP_BLOCK) {
            x = aes_xor(x, open_block(c, CCMP_BLOCK, s));
            aes_encrypt2_ctr(rk, &x, &ctr, static_cast<u16>(i + 1), &s);
        }
        x = aes_encrypt(rk, aes_xor(x, open_block(c, block_len(n, m), s)));
    }
    aes_store(ctx->rx_x, x);
    aes_store(ctx->rx_s, s);
    memzero_explicit(&ctr, sizeof(ctr));

    if (bytes_differ(ctx->rx_x, expect, CCMP_MIC_LEN)) {
        restore_ciphertext(frame, n, hdr, ctx);
        wipe_rx_scratch(ctx);
        ctx->decrypt_errors++;
        printk("CCMP: decrypt failed: STA=%02x%02x%02x%02x%02x%02x\n", addr[0], addr[1], addr[2], addr[3],
               addr[4], addr[5]);
        return -5;
    }
    wipe_rx_scratch(ctx);
    ctx->rx_pn[0] = hdr[0];
    ctx->rx_pn[1] = hdr[1];
    return keyidx;
}

// One statistics line; returns the position just after it. Each PN is shown
// as six bytes: its own two, then zeros.
char* hostap_ccmp_print_stats(char* p, ccmp_key_ctx* ctx)
{
    int w = sprintf(p,
                    "key[%d] alg=CCMP key_set=%d tx_pn=%02x%02x%02x%02x%02x%02x "
                    "rx_pn=%02x%02x%02x%02x%02x%02x format_errors=%d replays=%d decrypt_errors=%d\n",
                    ctx->key_idx, ctx->key_set, ctx->tx_pn[0], ctx->tx_pn[1], 0, 0, 0, 0, ctx->rx_pn[0],
                    ctx->rx_pn[1], 0, 0, 0, 0, static_cast<int>(ctx->format_errors),
                    static_cast<int>(ctx->replays), static_cast<int>(ctx->decrypt_errors));
    return p + w;
}

// Shows the state of a context; never its key bytes.
void dump_key(ccmp_key_ctx* ctx)
{
    printk("Dump Key info:\n");
    printk("Key set = %d\n", ctx->key_set);
    printk("Key index = %d\n", ctx->key_idx);
}

// The title, then the bytes in hex, sixteen to a line, then a blank line
// end. Each line of sixteen goes out as one printk.
void frame_dump(const char* title, const u8* p, int n)
{
    printk("%s\n", title);
    char line[CCMP_BLOCK * 3 + 2];
    int used = 0;
    for (int k = 0; k < n; ++k) {
        used += snprintf(line + used, sizeof(line) - used, "%02x ", p[k]);
        if ((k + 1) % CCMP_BLOCK == 0) {
            line[used++] = '\n';
            line[used] = '\0';
            printk("%s", line);
            used = 0;
        }
    }
    if (used)
        printk("%s", line);
    printk("\n");
}
