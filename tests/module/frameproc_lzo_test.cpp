// Payload compression against liblzo2 itself as the oracle.
#include <set>

#include "fp_fixture.h"

using namespace fptest;

namespace {

struct Packed {
    int rc;
    sk_buff* before;
    sk_buff* after;
};

// Runs the compressor on a frame as the transmit path hands it over.
Packed compress(const Bytes& frame, Bytes* out = nullptr)
{
    sk_buff* skb = make_skb(frame);
    sk_buff* before = skb;
    const int rc = frameproc_compress_payld(&skb);
    if (out)
        *out = skb_contents(skb);
    if (rc == 1) {
        EXPECT_GE(skb_headroom(skb), 42u);
        EXPECT_GE(skb_tailroom(skb), 8);
    }
    kfree_skb(skb);
    return {rc, before, skb};
}

int decompress(const Bytes& payload, Bytes* out = nullptr)
{
    sk_buff* skb = make_skb(payload, 16, 0);
    sk_buff* before = skb;
    const int rc = frameproc_decompress_payld(&skb);
    if (rc != 1) {
        EXPECT_EQ(skb, before);
        EXPECT_EQ(skb_contents(skb), payload); // untouched
    }
    if (out)
        *out = skb_contents(skb);
    kfree_skb(skb);
    return rc;
}

std::string line(const char* fmt, int a, int b = 0)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Guards the lower limit: 43 bytes are never offered, 44 are.
TEST(FrameprocLzo, FramesOf43BytesOrLessAreNotCompressed)
{
    FpWorld w;
    EXPECT_EQ(compress(filled(43, 0)).rc, 0);
    EXPECT_TRUE(w.sim.logged("frameproc_compress_payld: frame too small to compress ( 43 bytes )\n"));
    w.sim.clear_log();
    const Bytes f44 = filled(44, 0);
    EXPECT_EQ(compress(f44).rc, 1);
    EXPECT_TRUE(w.sim.lines_with("too small").empty());
    EXPECT_TRUE(w.sim.logged(
        line("frameproc_compress_payld: compressed from 44 to %d bytes\n", static_cast<int>(lzo_pack(f44).size()))));
}

// Guards the compressed form: liblzo2's own stream, with room for the
// headers and the MIC; the transmit path marks it 0xC1.
TEST(FrameprocLzo, IdenticalBytesCompressAndAreSentAsLzo)
{
    FpWorld w;
    const Bytes frame = eth_frame(kPeerB, kPeerA, 0x0800, filled(986, 0x11));
    Bytes packed;
    EXPECT_EQ(compress(frame, &packed).rc, 1);
    EXPECT_EQ(packed, lzo_pack(frame));
    EXPECT_LT(packed.size(), frame.size() / 10);
    EXPECT_EQ(lzo_unpack(packed), frame);

    w.cfg().u8Compress = 1;
    ASSERT_EQ(tx(frame), 0);
    auto out = w.sim.take_tx();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], tunnel_frame(TunnelHdr{kPeerB, kPeerA, 0, 0, 0xC1, 0xE0}, packed));
}

// Guards the gain rule on random bytes, with the line's two numbers.
TEST(FrameprocLzo, RandomBytesAreSentAsTheyAre)
{
    FpWorld w;
    const Bytes frame = random_bytes(500, 3);
    const Packed p = compress(frame);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.after, p.before);
    EXPECT_TRUE(w.sim.logged(line("frameproc_compress_payld: could not compress frame, from %d to %d bytes\n", 500,
                                  static_cast<int>(lzo_pack(frame).size() + 2))));
    w.cfg().u8Compress = 1;
    ASSERT_EQ(tx(frame), 0);
    auto out = w.sim.take_tx();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][20], 0xC0);
    EXPECT_EQ(slice(out[0], 22), frame);
}

// Guards the 3-byte boundary: inputs whose compressed form is exactly 2 and
// exactly 3 bytes shorter, found by searching with the real library.
TEST(FrameprocLzo, TwoBytesShorterIsNotEnoughThreeIs)
{
    FpWorld w;
    std::optional<Bytes> two, three;
    for (size_t n = 44; n < 400 && !(two && three); ++n) {
        for (size_t k = n / 2; k <= n && !(two && three); ++k) {
            Bytes in = concat(random_bytes(k, static_cast<u32>(n)), filled(n - k, 0));
            const size_t c = lzo_pack(in).size();
            if (c + 2 == n && !two)
                two = in;
            if (c + 3 == n && !three)
                three = in;
        }
    }
    ASSERT_TRUE(two && three);
    EXPECT_EQ(compress(*two).rc, 0);
    EXPECT_EQ(compress(*three).rc, 1);
}

// Mended fault: the compressor wrote without a bound into 2073 bytes of
// output room; frames whose worst case (n + n/16 + 67) does not fit, that is
// frames over 1888 bytes, are now sent uncompressed with a level-7 line.
TEST(FrameprocLzo, FramesTooBigForTheOutputRoomAreSentUncompressed)
{
    FpWorld w;
    const Bytes big = compressible_frame(3000);
    EXPECT_EQ(compress(big).rc, 0);
    EXPECT_TRUE(w.sim.logged("frameproc_compress_payld: frame too big to compress ( 3000 bytes )\n"));
    EXPECT_EQ(compress(random_bytes(1889, 1)).rc, 0);
    EXPECT_TRUE(w.sim.logged("frameproc_compress_payld: frame too big to compress ( 1889 bytes )\n"));
    // The largest frame offered: incompressible bytes at their worst case.
    w.sim.clear_log();
    EXPECT_EQ(compress(random_bytes(1888, 1)).rc, 0);
    EXPECT_EQ(w.sim.lines_with("could not compress frame, from 1888").size(), 1u);

    // Through the transmit path: uncompressed, split as usual, intact.
    w.cfg().u8Compress = 1;
    ASSERT_EQ(tx(big, FP_TX_DATA, 42, 8), 0);
    auto out = w.sim.take_tx();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][20], 0xC0);
    EXPECT_EQ(concat(slice(out[0], 22), slice(out[1], 22)), big);
    EXPECT_EQ(slice(out[1], 22).size(), 1508u);
}

// The sender compresses frames up to 1888 bytes; the receiver refuses what
// expands beyond 1600.
TEST(FrameprocLzo, CompressedFrameAbove1600IsRefusedByTheReceiver)
{
    FpWorld w;
    Bytes packed;
    ASSERT_EQ(compress(compressible_frame(1700), &packed).rc, 1);
    EXPECT_EQ(decompress(packed), 0);
    EXPECT_TRUE(w.sim.logged("frameproc_decompress_payld: decompressed buffer too big!!! 1700\n"));
}

TEST(FrameprocLzo, CompressAllocationFailureSendsUncompressed)
{
    FpWorld w(FpOptions{.level = 3});
    const Bytes frame = filled(500, 0);
    sk_buff* skb = make_skb(frame);
    sk_buff* before = skb;
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(frameproc_compress_payld(&skb), 0);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(skb, before);
    EXPECT_EQ(skb_contents(skb), frame);
    kfree_skb(skb);
    ASSERT_EQ(w.sim.log().size(), 2u);
    EXPECT_EQ(w.sim.log()[0], "frameproc_compress_payld: kmalloc failure\n");
    EXPECT_EQ(w.sim.log()[1], "frameproc_compress_payld: lzo1x_1_compress: FAILED!!!\n");
}

// Guards the decompressor's limits: 1600 accepted, 1601 refused, beyond
// 2048 an output overrun.
TEST(FrameprocLzo, DecompressionLimits)
{
    FpWorld w;
    const Bytes f1600 = compressible_frame(1600);
    const Bytes p1600 = lzo_pack(f1600);
    Bytes out;
    EXPECT_EQ(decompress(p1600, &out), 1);
    EXPECT_EQ(out, f1600);
    EXPECT_TRUE(w.sim.logged(
        line("frameproc_decompress_payld: decompressed from %d to %d bytes\n", static_cast<int>(p1600.size()), 1600)));

    EXPECT_EQ(decompress(lzo_pack(compressible_frame(1601))), 0);
    EXPECT_TRUE(w.sim.logged("frameproc_decompress_payld: decompressed buffer too big!!! 1601\n"));

    w.sim.clear_log();
    const Bytes p2049 = lzo_pack(compressible_frame(2049));
    EXPECT_EQ(decompress(p2049), 0);
    ASSERT_EQ(w.sim.log().size(), 2u);
    EXPECT_EQ(w.sim.log()[0], "frameproc_decompress_payld: lzo1x_decompress: LZO_E_OUTPUT_OVERRUN\n");
    EXPECT_EQ(w.sim.log()[1],
              line("frameproc_decompress_payld: lzo1x_decompress: de-compression failed...(status:%d), (pb len:%d)\n",
                   -5, static_cast<int>(p2049.size())));
    // 2048 exactly still fits the decompressor (and is then too big).
    EXPECT_EQ(decompress(lzo_pack(compressible_frame(2048))), 0);
    EXPECT_TRUE(w.sim.logged("frameproc_decompress_payld: decompressed buffer too big!!! 2048\n"));
}

// Broken streams fail with liblzo2's own code and its line; the frame is
// left as it was.
TEST(FrameprocLzo, BrokenStreamsFailWithTheLibrarysCode)
{
    const char* names[] = {"",
                           "LZO_E_ERROR",
                           "LZO_E_OUT_OF_MEMORY",
                           "LZO_E_NOT_COMPRESSIBLE",
                           "LZO_E_INPUT_OVERRUN",
                           "LZO_E_OUTPUT_OVERRUN",
                           "LZO_E_LOOKBEHIND_OVERRUN",
                           "LZO_E_EOF_NOT_FOUND",
                           "LZO_E_INPUT_NOT_CONSUMED"};
    const Bytes good = lzo_pack(compressible_frame(400));
    const Bytes streams[] = {
        random_bytes(100, 5),
        random_bytes(300, 6),
        slice(good, 0, good.size() - 3), // end marker missing
        concat(good, Bytes{0, 0, 0}),    // bytes after the end
        Bytes{0x11, 0x00, 0x00},         // just an end marker: empty output
        {},
    };
    FpWorld w(FpOptions{.level = 3});
    std::set<int> codes;
    for (const Bytes& s : streams) {
        w.sim.clear_log();
        Bytes oracle(2048);
        lzo_uint n = oracle.size();
        const int orc = lzo1x_decompress_safe(s.data(), s.size(), oracle.data(), &n, nullptr);
        SCOPED_TRACE(orc);
        const int rc = decompress(s);
        if (orc == LZO_E_OK) {
            EXPECT_EQ(rc, 1);
            continue;
        }
        EXPECT_EQ(rc, 0);
        codes.insert(orc);
        ASSERT_LT(orc, 0);
        ASSERT_GE(orc, -8);
        ASSERT_EQ(w.sim.log().size(), 2u);
        EXPECT_EQ(w.sim.log()[0], std::string("frameproc_decompress_payld: lzo1x_decompress: ") + names[-orc] + "\n");
        EXPECT_EQ(w.sim.log()[1],
                  line("frameproc_decompress_payld: lzo1x_decompress: de-compression failed...(status:%d), "
                       "(pb len:%d)\n",
                       orc, static_cast<int>(s.size())));
    }
    EXPECT_GE(codes.size(), 3u) << "the streams should fail in different ways";
}

TEST(FrameprocLzo, DecompressAllocationFailureWritesThreeLines)
{
    FpWorld w(FpOptions{.level = 3});
    const Bytes packed = lzo_pack(compressible_frame(300));
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(2); // make_skb is the first
    EXPECT_EQ(decompress(packed), 0);
    kernel_fail_alloc_nth(0);
    ASSERT_EQ(w.sim.log().size(), 3u);
    EXPECT_EQ(w.sim.log()[0], "frameproc_decompress_payld: kmalloc failure\n");
    EXPECT_EQ(w.sim.log()[1], "frameproc_decompress_payld: lzo1x_decompress: LZO_E_OUT_OF_MEMORY\n");
    EXPECT_EQ(w.sim.log()[2],
              line("frameproc_decompress_payld: lzo1x_decompress: de-compression failed...(status:%d), (pb len:%d)\n",
                   -2, static_cast<int>(packed.size())));
}

} // namespace
