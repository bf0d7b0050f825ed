// Fuzzes payload compression on its own, against liblzo2's own
// decompressor as the oracle.
//
// Input: a mode byte, then the payload.
//   bit 0 clear: the payload is offered to frameproc_decompress_payld as a
//     received compressed payload; it must succeed exactly when liblzo2
//     decodes it within 2048 bytes to at most 1600, with the same bytes,
//     and leave the frame untouched otherwise.
//   bit 0 set: the payload is a frame for frameproc_compress_payld; a
//     compressed result must decode back to the frame, and decompressing it
//     through the module must give the frame again when it is short enough.
//   bit 1: the operation's first allocation fails (it must then leave the
//     frame as it was).
//   bit 2: every log line is written.
#include <lzo1x.h>

#include "fuzz_unit.h"

using namespace fuzzhost;

namespace {

sk_buff* make_frame(const Bytes& b, unsigned int head, unsigned int tail)
{
    sk_buff* skb = skb_from(b, head, tail);
    if (!skb)
        die("alloc_skb failed");
    return skb;
}

Bytes bytes_of(const sk_buff* skb) { return skb_contents(skb); }

// liblzo2's answer for a received payload: its result and the bytes.
int oracle_decompress(const Bytes& in, Bytes* out)
{
    out->assign(2048, 0);
    lzo_uint n = out->size();
    int rc = lzo1x_decompress_safe(in.data(), in.size(), out->data(), &n, nullptr);
    out->resize(rc == LZO_E_OK ? n : 0);
    return rc;
}

void check_decompress(const Bytes& payload, bool fail_alloc)
{
    sk_buff* skb = make_frame(payload, 16, 0);
    sk_buff* orig = skb;
    Bytes expect;
    int orc = oracle_decompress(payload, &expect);
    bool should = !fail_alloc && orc == LZO_E_OK && expect.size() <= 1600;
    if (fail_alloc)
        kernel_fail_alloc_nth(kernel_alloc_count() + 1);
    int rc = frameproc_decompress_payld(&skb);
    kernel_fail_alloc_nth(0);
    if (rc == 1) {
        if (!should)
            die("decompression accepted what liblzo2 refuses");
        if (bytes_of(skb) != expect)
            die("decompressed bytes differ from liblzo2's");
    } else {
        if (rc != 0)
            die("decompression result neither 0 nor 1");
        if (should)
            die("decompression refused what liblzo2 accepts");
        if (skb != orig || bytes_of(skb) != payload)
            die("failed decompression changed the frame");
    }
    kfree_skb(skb);
}

void check_compress(const Bytes& frame, bool fail_alloc)
{
    // As the transmit path hands it over: 42 bytes of head room, 8 of tail.
    sk_buff* skb = make_frame(frame, 42, 8);
    sk_buff* orig = skb;
    if (fail_alloc)
        kernel_fail_alloc_nth(kernel_alloc_count() + 1);
    int rc = frameproc_compress_payld(&skb);
    kernel_fail_alloc_nth(0);
    if (rc != 1) {
        if (rc != 0)
            die("compression result neither 0 nor 1");
        if (skb != orig || bytes_of(skb) != frame)
            die("compression that did not pay changed the frame");
        kfree_skb(skb);
        return;
    }
    if (fail_alloc)
        die("compression succeeded without its buffer");
    Bytes packed = bytes_of(skb);
    if (packed.size() + 2 >= frame.size())
        die("compressed form used although it saves fewer than 3 bytes");
    // The transmit path pushes the CCMP and tunnel headers in front.
    if (skb_headroom(skb) < 26)
        die("compressed frame lacks head room for the headers");
    if (skb_tailroom(skb) < 8)
        die("compressed frame lacks tail room for the MIC");
    Bytes back(frame.size() + 64);
    lzo_uint n = back.size();
    if (lzo1x_decompress_safe(packed.data(), packed.size(), back.data(), &n, nullptr) != LZO_E_OK ||
        n != frame.size() || !std::equal(frame.begin(), frame.end(), back.begin()))
        die("compressed form does not decode to the frame");
    int drc = frameproc_decompress_payld(&skb);
    if (frame.size() <= 1600) {
        if (drc != 1 || bytes_of(skb) != frame)
            die("round trip through the module lost the frame");
    } else if (drc != 0) {
        die("decompressed frame above 1600 bytes accepted");
    }
    kfree_skb(skb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    std::uint8_t mode = in.u8();
    Bytes payload = in.take(4096);
    // The payload operations alone, without a loaded module: the kernel
    // side of the host, which checks for leaks at the end.
    SimKernel k(SimOptions{.eth1 = false, .keep_log = false});
    for (int i = 0; i < QUV_DBG_MODULES; ++i)
        WRITE_ONCE(dbgModuleLevels[i], mode & 4 ? 7 : 6);
    if (mode & 1)
        check_compress(payload, mode & 2);
    else
        check_decompress(payload, mode & 2);
    return 0;
}
