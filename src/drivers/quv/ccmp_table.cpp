// CCMP's block work in the AES table form (aes_core.h): the portable
// implementation, for every processor, and the reference the others are
// tested against.
//
// Each 16-byte step runs the CBC-MAC block and the counter block together
// (aes_encrypt2_ctr), with both states kept in registers from block to
// block, so a frame costs two block encryptions plus two per started
// payload block. The context's scratch blocks carry B0, A_0, S_0 and the
// last MAC and key-stream values between the steps, and are wiped before
// each operation returns. The lookups depend on key and data through the
// cache: this form is not constant-time.

#include "aes_core.h"
#include "ccmp_cipher.h"

namespace {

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

// E(A_i), A_i being the counter block in a with i in bytes 14 and 15.
inline aes_state counter_stream(const u32* rk, u8* a, int i)
{
    put_be16(a + 14, static_cast<u16>(i));
    return aes_encrypt(rk, aes_load(a));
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

// The payload is never part of the context: telling the compiler so spares
// reloads of the round keys and the cache after each store of ciphertext.
void table_seal(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* __restrict p, int n)
{
    const u32* rk = ctx->round_keys;
    ccmp_init_blocks(rk, addr, pn, n, ctx->tx_b0, ctx->tx_x, ctx->tx_s0);
    aes_ctr_cache ctr;
    aes_ctr_cache_init(rk, ctx->tx_b0, &ctr);

    // x: the CBC-MAC value; s: the key stream of block i.
    aes_state x = aes_load(ctx->tx_x), s{};
    u8* pos = p;
    for (int i = 1, m = ccmp_block_count(n); i <= m; ++i, pos += CCMP_BLOCK) {
        int r = ccmp_block_len(n, i);
        aes_state pt = load_part(pos, r);
        x = aes_xor(x, pt);
        aes_encrypt2_ctr(rk, &x, &ctr, static_cast<u16>(i), &s);
        store_part(pos, aes_xor(pt, s), r);
    }
    aes_store(ctx->tx_x, x);
    aes_store(ctx->tx_s, s);

    u8* mic = p + n;
    for (int k = 0; k < CCMP_MIC_LEN; ++k)
        mic[k] = ctx->tx_x[k] ^ ctx->tx_s0[k];
    memzero_explicit(&ctr, sizeof(ctr));
    wipe_tx_scratch(ctx);
}

// Software pipeline: the key stream of block i+1 runs beside the MAC of
// block i, which needs block i's plaintext.
void table_open(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* c, int n, u8 mic[CCMP_MIC_LEN])
{
    const u32* rk = ctx->round_keys;
    ccmp_init_blocks(rk, addr, pn, n, ctx->rx_b0, ctx->rx_x, ctx->rx_s);
    memcpy(mic, ctx->rx_s, CCMP_MIC_LEN); // S_0, before rx_s takes the key stream
    aes_ctr_cache ctr;
    aes_ctr_cache_init(rk, ctx->rx_b0, &ctr);

    int m = ccmp_block_count(n);
    aes_state x = aes_load(ctx->rx_x), s{};
    if (m > 0) {
        s = counter_stream(rk, ctx->rx_b0, 1);
        u8* pos = c;
        for (int i = 1; i < m; ++i, pos += CCMP_BLOCK) {
            x = aes_xor(x, open_block(pos, CCMP_BLOCK, s));
            aes_encrypt2_ctr(rk, &x, &ctr, static_cast<u16>(i + 1), &s);
        }
        x = aes_encrypt(rk, aes_xor(x, open_block(pos, ccmp_block_len(n, m), s)));
    }
    aes_store(ctx->rx_x, x);
    aes_store(ctx->rx_s, s);
    for (int k = 0; k < CCMP_MIC_LEN; ++k)
        mic[k] ^= ctx->rx_x[k];
    memzero_explicit(&ctr, sizeof(ctr));
    wipe_rx_scratch(ctx);
}

// The open pass left plaintext block i at c - 4 + 16(i-1), four bytes
// before its ciphertext; going from the last block to the first, each
// block's ciphertext is its plaintext XOR its key stream, written back
// four bytes later over bytes already restored or no longer needed.
void table_restore(ccmp_key_ctx* ctx, const u8* addr, const u8* pn, u8* c, int n)
{
    u8* a = ctx->rx_b0;
    ccmp_format_b0(a, addr, pn, n);
    a[0] = CCM_FLAGS_A;
    for (int i = ccmp_block_count(n); i >= 1; --i) {
        int r = ccmp_block_len(n, i);
        u8* q = c + CCMP_BLOCK * (i - 1);
        aes_state s = counter_stream(ctx->round_keys, a, i);
        store_part(q, aes_xor(load_part(q - CCMP_HDR_LEN, r), s), r);
    }
    wipe_rx_scratch(ctx);
}

} // namespace

extern const ccmp_cipher ccmp_cipher_table = {"AES table form", "table", table_seal, table_open, table_restore};

// B0 into b0 and E(B0) into x, then b0 becomes A_0 and S_0 = E(A_0) goes
// into s0. The two encryptions are independent and run as a pair.
void ccmp_init_blocks(const u32* rk, const u8* addr, const u8* pn, int n, u8* b0, u8* x, u8* s0)
{
    ccmp_format_b0(b0, addr, pn, n);
    aes_state mac = aes_load(b0);
    b0[0] = CCM_FLAGS_A;
    b0[14] = 0;
    b0[15] = 0;
    aes_state a0 = aes_load(b0);
    aes_encrypt2(rk, &mac, &a0);
    aes_store(x, mac);
    aes_store(s0, a0);
}
