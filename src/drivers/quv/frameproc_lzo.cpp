// Payload compression: data frames cross the tunnel as LZO1X-1 streams when
// that saves at least 3 bytes. Both operations replace the caller's frame
// by a new buffer (result 1) or leave it exactly as it was (result 0).
#include <lzo/lzo1x.h>

#include "frameproc.h"
#include "quv_dbg.h"
#include "tunnel_frame.h"

namespace {

// The compressor's work memory: one static buffer of the size the library
// asks for on this host, used by one compression at a time (interrupts off
// around the call).
alignas(16) u8 lzo_wrkmem[LZO1X_1_MEM_COMPRESS];

constexpr unsigned int LZO_MIN_FRAME = 43;                    // this long or shorter: sent as it is
constexpr unsigned int LZO_MIN_SAVING = 3;                    // least gain for which the compressed form is used
constexpr unsigned int LZO_TX_HEADROOM = FP_TX_DATA_HEADROOM; // CCMP and tunnel headers go in front
constexpr unsigned int LZO_TX_BUF = 2115;
constexpr unsigned int LZO_TX_ROOM = LZO_TX_BUF - LZO_TX_HEADROOM;
constexpr unsigned int LZO_RX_HEADROOM = FP_RX_HEADROOM;
constexpr unsigned int LZO_RX_BUF = 2064;
constexpr lzo_uint LZO_RX_LIMIT = 2048;     // what the decompressor may write
constexpr lzo_uint LZO_RX_MAX_FRAME = 1600; // largest decompressed frame accepted

// LZO1X's documented worst case for n input bytes.
constexpr unsigned long lzo_worst(unsigned long n) { return n + n / 16 + 64 + 3; }
// The largest frame whose worst case fits the output room: longer frames
// are sent as they are, so the compressor never writes past its buffer.
// What a used compressed form leaves behind it (at least 3 bytes less than
// the frame) also takes the MIC.
constexpr unsigned int LZO_MAX_FRAME = [] {
    unsigned int n = 0;
    while (lzo_worst(n + 1) <= LZO_TX_ROOM)
        ++n;
    return n;
}();
static_assert(LZO_TX_ROOM - (LZO_MAX_FRAME - LZO_MIN_SAVING) >= CCMP_MIC_LEN);

const char* lzo_error_text(int rc)
{
    switch (rc) {
    case LZO_E_ERROR:
        return "LZO_E_ERROR";
    case LZO_E_OUT_OF_MEMORY:
        return "LZO_E_OUT_OF_MEMORY";
    case LZO_E_NOT_COMPRESSIBLE:
        return "LZO_E_NOT_COMPRESSIBLE";
    case LZO_E_INPUT_OVERRUN:
        return "LZO_E_INPUT_OVERRUN";
    case LZO_E_OUTPUT_OVERRUN:
        return "LZO_E_OUTPUT_OVERRUN";
    case LZO_E_LOOKBEHIND_OVERRUN:
        return "LZO_E_LOOKBEHIND_OVERRUN";
    case LZO_E_EOF_NOT_FOUND:
        return "LZO_E_EOF_NOT_FOUND";
    case LZO_E_INPUT_NOT_CONSUMED:
        return "LZO_E_INPUT_NOT_CONSUMED";
    default:
        return nullptr;
    }
}

// Result 1 of both operations: the outLen bytes written at out's data take
// the caller's frame's place, and the frame is released.
int replace_frame(sk_buff** pskb, sk_buff* out, lzo_uint outLen)
{
    skb_put(out, static_cast<unsigned int>(outLen));
    kfree_skb(*pskb);
    *pskb = out;
    return 1;
}

} // namespace

int frameproc_compress_payld(sk_buff** pskb)
{
    sk_buff* skb = *pskb;
    const unsigned int len = skb->len;
    if (len <= LZO_MIN_FRAME) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_compress_payld: frame too small to compress ( %d bytes )\n",
                 static_cast<int>(len));
        return 0;
    }
    if (skb_is_nonlinear(skb))
        return 0; // the transmit path hands over linear frames only
    if (len > LZO_MAX_FRAME) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_compress_payld: frame too big to compress ( %d bytes )\n",
                 static_cast<int>(len));
        return 0;
    }

    sk_buff* out = alloc_skb(LZO_TX_BUF, GFP_ATOMIC);
    if (!out) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_compress_payld: kmalloc failure\n");
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_compress_payld: lzo1x_1_compress: FAILED!!!\n");
        return 0;
    }
    skb_reserve(out, LZO_TX_HEADROOM);

    lzo_uint outLen = 0;
    unsigned long flags;
    local_irq_save(flags); // lzo_wrkmem is shared
    const int rc = lzo1x_1_compress(skb->data, len, out->data, &outLen, lzo_wrkmem);
    local_irq_restore(flags);

    if (rc != LZO_E_OK) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_compress_payld: lzo1x_1_compress: FAILED!!!\n");
        kfree_skb(out);
        return 0;
    }
    if (outLen + 2 >= len) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_compress_payld: could not compress frame, from %d to %d bytes\n",
                 static_cast<int>(len), static_cast<int>(outLen + 2));
        kfree_skb(out);
        return 0;
    }
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_compress_payld: compressed from %d to %d bytes\n", static_cast<int>(len),
             static_cast<int>(outLen));
    return replace_frame(pskb, out, outLen);
}

int frameproc_decompress_payld(sk_buff** pskb)
{
    sk_buff* skb = *pskb;
    // The receive path hands over linear frames; only the linear part is
    // ever read.
    const unsigned int inLen = skb_headlen(skb);
    lzo_uint outLen = LZO_RX_LIMIT;
    int rc;

    sk_buff* out = alloc_skb(LZO_RX_BUF, GFP_ATOMIC);
    if (!out) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_decompress_payld: kmalloc failure\n");
        rc = LZO_E_OUT_OF_MEMORY;
    } else {
        skb_reserve(out, LZO_RX_HEADROOM);
        rc = lzo1x_decompress_safe(skb->data, inLen, out->data, &outLen, nullptr);
    }

    if (rc != LZO_E_OK) {
        if (const char* text = lzo_error_text(rc))
            DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_decompress_payld: lzo1x_decompress: %s\n", text);
        else
            DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_decompress_payld: lzo1x_decompress: UNKNOWN ERROR (%d)!!!\n", rc);
        DBGPRINT(QUV_DBG_FRAMEPROC, 3,
                 "frameproc_decompress_payld: lzo1x_decompress: de-compression failed...(status:%d), (pb len:%d)\n", rc,
                 static_cast<int>(inLen));
        kfree_skb(out);
        return 0;
    }
    if (outLen > LZO_RX_MAX_FRAME) {
        DBGPRINT(QUV_DBG_FRAMEPROC, 3, "frameproc_decompress_payld: decompressed buffer too big!!! %d\n",
                 static_cast<int>(outLen));
        kfree_skb(out);
        return 0;
    }
    DBGPRINT(QUV_DBG_FRAMEPROC, 7, "frameproc_decompress_payld: decompressed from %d to %d bytes\n",
             static_cast<int>(inLen), static_cast<int>(outLen));
    return replace_frame(pskb, out, outLen);
}
