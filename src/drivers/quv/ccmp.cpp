// CCMP protection of tunnel payloads: AES-128 in CCM mode (RFC 3610) with an
// 8-byte MIC, a 2-byte length field and no associated data. The nonce is
// priority 0, the tunnel frame's source address and the 16-bit PN.
//
// Protected part: PN high, PN low, 0, key id octet (ExtIV | index << 6),
// ciphertext, MIC.
//
// This is the frame code: checks, packet numbers, the header, the MIC
// comparison, counters and log lines. The block work goes through the
// implementation chosen at module start (ccmp_cipher.h): the table form
// everywhere, AES instructions where the processor has them. A frame
// costs two block encryptions plus two per started payload block, and a
// check costs what a protection costs. The operations take no lock:
// callers hand them a private snapshot of a key context and wipe it
// afterwards (memzero_explicit).

#include "ccmp.h"

#include <cstdio>

#include "ccmp_cipher.h"
#include "kernel/kernel.h"

namespace {

// Nonzero when the n bytes differ; the time does not depend on where.
u8 bytes_differ(const u8* a, const u8* b, int n)
{
    u8 diff = 0;
    for (int k = 0; k < n; ++k)
        diff |= static_cast<u8>(a[k] ^ b[k]);
    return diff;
}

} // namespace

bool ccmp_advance_tx_pn(ccmp_key_ctx* ctx)
{
    if (++ctx->tx_pn[1] != 0 || ++ctx->tx_pn[0] != 0)
        return false;
    return ++ctx->tx_pn_wraps == 1;
}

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

    ccmp_advance_tx_pn(ctx);

    frame[0] = ctx->tx_pn[0];
    frame[1] = ctx->tx_pn[1];
    frame[2] = 0;
    frame[3] = static_cast<u8>(CCMP_EXT_IV | (ctx->key_idx << 6));
    ccmp_cipher_active()->seal(ctx, addr, ctx->tx_pn, frame + CCMP_HDR_LEN, n);
    return 0;
}

// Checks and decrypts a protected part of len bytes. On success the n
// plaintext bytes start at frame[0] (where the header was) and the key
// index is returned; on every failure the frame is exactly as received.
//
// The check writes each plaintext block four bytes before its ciphertext,
// over the header or ciphertext already consumed, so a match needs no
// further pass; a mismatch puts the ciphertext back (the implementation's
// restore), which costs extra only on that path.
int hostap_ccmp_decrypt(u8* frame, int len, const u8* addr, ccmp_key_ctx* ctx)
{
    int n = len - (CCMP_HDR_LEN + CCMP_MIC_LEN);
    if (n < 0) {
        ctx->format_errors++;
        printk("CCMP: received packet without any data from %02x%02x%02x%02x%02x%02x\n", addr[0], addr[1], addr[2],
               addr[3], addr[4], addr[5]);
        return -1;
    }
    if (!(frame[3] & CCMP_EXT_IV)) {
        ctx->format_errors++;
        printk("CCMP: received packet without ExtIV flag from %02x%02x%02x%02x%02x%02x\n", addr[0], addr[1], addr[2],
               addr[3], addr[4], addr[5]);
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
    const ccmp_cipher* c = ccmp_cipher_active();
    u8 mic[CCMP_MIC_LEN];
    c->open(ctx, addr, hdr, frame + CCMP_HDR_LEN, n, mic);
    const u8 differ = bytes_differ(mic, rx_mic, CCMP_MIC_LEN);
    memzero_explicit(mic, sizeof(mic));
    if (differ) {
        c->restore(ctx, addr, hdr, frame + CCMP_HDR_LEN, n);
        memcpy(frame, hdr, CCMP_HDR_LEN);
        ctx->decrypt_errors++;
        printk("CCMP: decrypt failed: STA=%02x%02x%02x%02x%02x%02x\n", addr[0], addr[1], addr[2], addr[3], addr[4],
               addr[5]);
        return -5;
    }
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
                    ctx->key_idx, ctx->key_set, ctx->tx_pn[0], ctx->tx_pn[1], 0u, 0u, 0u, 0u, ctx->rx_pn[0],
                    ctx->rx_pn[1], 0u, 0u, 0u, 0u, static_cast<int>(ctx->format_errors), static_cast<int>(ctx->replays),
                    static_cast<int>(ctx->decrypt_errors));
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
