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

#include "fuzz_host.h"

using namespace fuzzhost;

namespace {

[[noreturn]] void wrong(const char* what)
{
    std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
    std::abort();
}

sk_buff* make_frame(const Bytes& b, unsigned int head, unsigned int tail)
{
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(b.size()) + head + tail, GFP_ATOMIC);
    if (!skb)
        wrong("alloc_skb failed");
    skb_reserve(skb, static_cast<int>(head));
    if (!b.empty())
        std::memcpy(skb_put(skb, static_cast<unsigned int>(b.size())), b.data(), b.size());
    return skb;
}

Bytes bytes_of(const sk_buff* skb)
{
    Bytes b(skb->len);
    if (skb->len)
        skb_copy_bits(skb, 0, b.data(), static_cast<int>(skb->len));
    return b;
}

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
            wrong("decompression accepted what liblzo2 refuses");
        if (bytes_of(skb) != expect)
            wrong("decompressed bytes differ from liblzo2's");
    } else {
        if (rc != 0)
            wrong("decompression result neither 0 nor 1");
        if (should)
            wrong("decompression refused what liblzo2 accepts");
        if (skb != orig || bytes_of(skb) != payload)
            wrong("failed decompression changed the frame");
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
            wrong("compression result neither 0 nor 1");
        if (skb != orig || bytes_of(skb) != frame)
            wrong("compression that did not pay changed the frame");
        kfree_skb(skb);
        return;
    }
    if (fail_alloc)
        wrong("compression succeeded without its buffer");
    Bytes packed = bytes_of(skb);
    if (packed.size() + 2 >= frame.size())
        wrong("compressed form used although it saves fewer than 3 bytes");
    // The transmit path pushes the CCMP and tunnel headers in front.
    if (skb_headroom(skb) < 26)
        wrong("compressed frame lacks head room for the headers");
    if (skb_tailroom(skb) < 8)
        wrong("compressed frame lacks tail room for the MIC");
    Bytes back(frame.size() + 64);
    lzo_uint n = back.size();
    if (lzo1x_decompress_safe(packed.data(), packed.size(), back.data(), &n, nullptr) != LZO_E_OK ||
        n != frame.size() || !std::equal(frame.begin(), frame.end(), back.begin()))
        wrong("compressed form does not decode to the frame");
    int drc = frameproc_decompress_payld(&skb);
    if (frame.size() <= 1600) {
        if (drc != 1 || bytes_of(skb) != frame)
            wrong("round trip through the module lost the frame");
    } else if (drc != 0) {
        wrong("decompressed frame above 1600 bytes accepted");
    }
    kfree_skb(skb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    std::uint8_t mode = in.u8();
    Bytes payload = in.take(4096);
    kernel_reset();
    kernel_set_log_sink([](int, const char*, size_t, void*) {}, nullptr);
    for (int i = 0; i < QUV_DBG_MODULES; ++i)
        WRITE_ONCE(dbgModuleLevels[i], mode & 4 ? 7 : 6);
    if (mode & 1)
        check_compress(payload, mode & 2);
    else
        check_decompress(payload, mode & 2);
    kernel_set_log_sink(nullptr, nullptr);
    std::string leaks = kernel_leak_report();
    if (!leaks.empty()) {
        std::fprintf(stderr, "QUV-LEAK: %s\n", leaks.c_str());
        std::abort();
    }
    return 0;
}
