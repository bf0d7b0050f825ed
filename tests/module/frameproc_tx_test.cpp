// The transmit path against tunnel frames built by hand from the format.
#include "fp_fixture.h"

using namespace fptest;

namespace {

std::vector<Wire> sent(SimHost& sim)
{
    std::vector<Wire> out;
    for (Bytes& b : sim.take_tx())
        out.push_back(Wire{std::move(b)});
    return out;
}

// A management message as the management device lays it out: discovery
// type, a byte, destination, source, the address it is for, then a body.
Bytes mgmt_msg(u16 type, const Mac& dst, const Mac& src, size_t body = 40)
{
    Bytes m = {static_cast<u8>(type >> 8), static_cast<u8>(type), 0x00};
    m.insert(m.end(), dst.begin(), dst.end());
    m.insert(m.end(), src.begin(), src.end());
    m.insert(m.end(), kBcast.begin(), kBcast.end());
    Bytes b = pattern(body, 0x30);
    m.insert(m.end(), b.begin(), b.end());
    return m;
}

// Guards against any change of the plain data framing.
TEST(FrameprocTx, DataFrameOf100BytesIsExactly122)
{
    FpWorld w;
    const Bytes frame = plain_frame(100);
    ASSERT_EQ(tx(frame), 0);
    auto out = w.sim.take_tx();
    ASSERT_EQ(out.size(), 1u);
    TunnelHdr h{kPeerB, kPeerA, 0, 0, 0xC0, 0xE0};
    EXPECT_EQ(out[0], tunnel_frame(h, frame));
    EXPECT_EQ(out[0].size(), 122u);
    EXPECT_EQ(be16(out[0], 12), 0x006C);
    EXPECT_TRUE(w.sim.logged("frameproc_tx: skb len 122, SNAP len 108, skb hdrm = 20\n"));
}

// Guards the CCMP framing: header, PN, MIC and nonce address.
TEST(FrameprocTx, ProtectedFrameIs134BytesAndOpensWithTheKey)
{
    FpWorld w;
    install_key(&w.cfg().sKey, kKey1);
    w.cfg().u8Encrypt = 1;
    const Bytes frame = plain_frame(100);
    ASSERT_EQ(tx(frame), 0);
    auto out = sent(w.sim);
    ASSERT_EQ(out.size(), 1u);
    const Wire& f = out[0];
    EXPECT_EQ(f.b.size(), 134u);
    EXPECT_EQ(f.len_field(), 120);
    EXPECT_EQ(f.type(), 0xC0);
    EXPECT_EQ(f.subtype(), 0xE1);
    EXPECT_EQ(f.frag_id(), 0);
    const Bytes prot = f.payload();
    EXPECT_EQ(prot[0], 0x00);
    EXPECT_EQ(prot[1], 0x01); // the first PN under a new key
    EXPECT_EQ(prot[2], 0x00);
    EXPECT_EQ(prot[3], 0x20);
    auto plain = ccm_open(kKey1, kPeerA, prot);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, frame);
    EXPECT_EQ(prot, ccm_protect(kKey1, kPeerA, 1, frame));
}

// Guards the PN advance kept in sKey, and its wrap.
TEST(FrameprocTx, ConsecutivePacketNumbersAndSKeyHoldsTheLast)
{
    FpWorld w;
    install_key(&w.cfg().sKey, kKey1);
    w.cfg().u8Encrypt = 1;
    const Bytes frame = plain_frame(60);
    ASSERT_EQ(tx(frame), 0);
    ASSERT_EQ(tx(frame), 0);
    auto out = sent(w.sim);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(be16(out[0].b, 22), 1);
    EXPECT_EQ(be16(out[1].b, 22), 2);
    EXPECT_NE(out[0].payload(), out[1].payload());
    EXPECT_EQ(w.cfg().sKey.tx_pn[0], 0);
    EXPECT_EQ(w.cfg().sKey.tx_pn[1], 2);

    w.cfg().sKey.tx_pn[0] = 0xFF;
    w.cfg().sKey.tx_pn[1] = 0xFF;
    ASSERT_EQ(tx(frame), 0);
    out = sent(w.sim);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(be16(out[0].b, 22), 0);
    EXPECT_EQ(w.cfg().sKey.tx_pn[0], 0);
    EXPECT_EQ(w.cfg().sKey.tx_pn[1], 0);
    EXPECT_TRUE(ccm_open(kKey1, kPeerA, out[0].payload()));
}

// Guards the warning of a transmit PN that wraps under its key: one
// level-4 line at the first wrap under each installed key (the frame with
// PN 0 goes out; the next repeats PN 1's nonce), none at later wraps under
// the same key, and each wrap counted in sKey for a status read-back. A
// new installation starts the count again, and the line with it. The
// count goes on below the gate.
TEST(FrameprocTx, PacketNumberWrapIsWarnedOncePerKeyAndCounted)
{
    FpWorld w(FpOptions{.level = 4});
    const std::string line = "frameproc_tx: CCMP packet number wrapped under the installed key, nonces repeat "
                             "from now on: install a new key\n";
    w.cfg().u8Encrypt = 1;
    const Bytes frame = plain_frame(60);
    auto wrap = [&] {
        put_be16(w.cfg().sKey.tx_pn, 0xfffe);
        for (u16 pn : {0xffff, 0x0000, 0x0001}) {
            ASSERT_EQ(tx(frame), 0);
            auto out = sent(w.sim);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(be16(out[0].b, 22), pn);
            EXPECT_TRUE(ccm_open(w.cfg().sKey.key, kPeerA, out[0].payload()));
        }
    };
    for (const u8* key : {kKey1, kKey2, kKey1}) {
        install_key(&w.cfg().sKey, key);
        EXPECT_EQ(w.cfg().sKey.tx_pn_wraps, 0u);
        w.sim.clear_log();
        wrap();
        EXPECT_EQ(w.sim.lines_with("wrapped"), std::vector<std::string>{line});
        EXPECT_EQ(w.cfg().sKey.tx_pn_wraps, 1u);
        w.sim.clear_log();
        wrap();
        EXPECT_TRUE(w.sim.lines_with("wrapped").empty());
        EXPECT_EQ(w.cfg().sKey.tx_pn_wraps, 2u);
    }
    w.sim.set_level(QUV_DBG_FRAMEPROC, 3);
    install_key(&w.cfg().sKey, kKey2);
    w.sim.clear_log();
    wrap();
    EXPECT_TRUE(w.sim.lines_with("wrapped").empty());
    EXPECT_EQ(w.cfg().sKey.tx_pn_wraps, 1u);
}

// Guards EAPoL passing in clear, also without a key, and the refusal of
// every other frame without a key.
TEST(FrameprocTx, EncryptionWithoutKeyRefusesAllButEapol)
{
    FpWorld w;
    w.cfg().u8Encrypt = 1;
    EXPECT_EQ(tx(plain_frame(100)), -14);
    EXPECT_TRUE(w.sim.logged("CCMP encrypt: Key not configured\n"));
    EXPECT_TRUE(w.sim.take_tx().empty());
    EXPECT_EQ(w.cfg().sKey.tx_pn[1], 0);

    const Bytes eapol = eth_frame(kPeerB, kPeerA, 0x888E, pattern(80));
    for (bool key : {false, true}) {
        if (key)
            install_key(&w.cfg().sKey, kKey1);
        ASSERT_EQ(tx(eapol), 0);
        auto out = w.sim.take_tx();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], tunnel_frame(TunnelHdr{kPeerB, kPeerA, 0, 0, 0xC0, 0xEE}, eapol));
    }
    EXPECT_EQ(w.cfg().sKey.tx_pn[1], 0); // EAPoL frames take no PN
}

struct SplitCase {
    const char* name;
    size_t len;
    u32 max;
    size_t first; // payload bytes of the first fragment (len: not split)
    size_t second;
};

// Guards the split rule: excess raised to 64, never a third fragment.
TEST(FrameprocTx, SplitTable)
{
    const SplitCase cases[] = {
        {"1514 split 1450+64", 1514, 1492, 1450, 64},     {"1500 split 1436+64", 1500, 1492, 1436, 64},
        {"3000 split 1492+1508", 3000, 1492, 1492, 1508}, {"exact max not split", 1492, 1492, 1492, 0},
        {"max+1 at 1000", 1001, 1000, 937, 64},           {"exact 1000 not split", 1000, 1000, 1000, 0},
        {"excess 100 kept", 1100, 1000, 1000, 100},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        FpWorld w;
        w.cfg().u32MaxPyld = c.max;
        const Bytes frame = plain_frame(c.len);
        ASSERT_EQ(tx(frame), 0);
        auto out = sent(w.sim);
        if (!c.second) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].b, tunnel_frame(TunnelHdr{kPeerB, kPeerA, 0, 0, 0xC0, 0xE0}, frame));
            continue;
        }
        ASSERT_EQ(out.size(), 2u);
        // The first split after load carries ID 2.
        TunnelHdr h{kPeerB, kPeerA, 2, 0, 0xC0, 0xE0};
        EXPECT_EQ(out[0].b, tunnel_frame(h, slice(frame, 0, c.first)));
        h.part = 1;
        EXPECT_EQ(out[1].b, tunnel_frame(h, slice(frame, c.first)));
        EXPECT_EQ(out[1].payload().size(), c.second);
        if (c.len == 1514) {
            EXPECT_EQ(out[0].b.size(), 1472u);
            EXPECT_EQ(out[1].b.size(), 86u);
            EXPECT_TRUE(w.sim.logged("frameproc_tx: Over by 22 bytes\n"));
            EXPECT_TRUE(w.sim.logged("frameproc_tx: skb len 1472, SNAP len 1458, skb hdrm = 20\n"));
            EXPECT_TRUE(w.sim.logged("frameproc_tx: SECOND FRAG, skb len 86, SNAP len 72, skb hdrm = 16\n"));
        }
    }
}

// Mended fault: a maximum payload below 64, or at 2^31 and above, made the
// split read and trim past the frame. Rule: split only when the raised
// excess leaves the first fragment at least one byte; never under a
// maximum of 2^31 or more. Whatever the setting, the parts rebuild the
// frame exactly and the second is at least 64 bytes.
TEST(FrameprocTx, OddMaximumPayloadsNeverSplitPastTheFrame)
{
    const u32 maxima[] = {0, 1, 10, 63, 64, 65, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    const size_t sizes[] = {14, 50, 64, 65, 100, 200};
    FpWorld w;
    for (u32 m : maxima) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << "max " << m << " len " << n);
            w.cfg().u32MaxPyld = m;
            const Bytes frame = plain_frame(n);
            ASSERT_EQ(tx(frame), 0);
            auto out = sent(w.sim);
            ASSERT_GE(out.size(), 1u);
            ASSERT_LE(out.size(), 2u);
            Bytes joined;
            for (const Wire& f : out) {
                EXPECT_EQ(f.len_field(), f.b.size() - 14);
                joined = concat(joined, f.payload());
            }
            EXPECT_EQ(joined, frame);
            if (out.size() == 2) {
                EXPECT_LT(m, 0x80000000u);
                EXPECT_GT(n, m);
                EXPECT_GE(out[1].payload().size(), 64u);
                EXPECT_GE(out[0].payload().size(), 1u);
                EXPECT_EQ(out[0].frag_id(), out[1].frag_id());
            } else {
                EXPECT_EQ(out[0].frag_id(), 0);
                // Not split only when the frame fits, the maximum is huge, or
                // a second part of at least 64 bytes would leave nothing.
                EXPECT_TRUE(n <= m || m >= 0x80000000u || std::max<size_t>(n - m, 64) >= n);
            }
        }
    }
}

// Guards the counter rule: after 0xFFFF comes 1, never 0.
TEST(FrameprocTx, FragmentIdWrapsPastZero)
{
    FpWorld w;
    EXPECT_EQ(gu16FragID, 1);
    gu16FragID = 0xFFFE; // as after 65533 splits
    const Bytes frame = plain_frame(1514);
    for (u16 want : {0xFFFF, 0x0001, 0x0002}) {
        ASSERT_EQ(tx(frame), 0);
        auto out = sent(w.sim);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].frag_id(), want);
        EXPECT_EQ(out[1].frag_id(), want);
        EXPECT_EQ(out[0].part(), 0);
        EXPECT_EQ(out[1].part(), 1);
    }
}

// Guards HMB framing: never split, the radio's address, the device's own.
TEST(FrameprocTx, HmbGoesOutWholeToTheRadio)
{
    FpWorld w;
    memcpy(w.cfg().au8SeqAddr, kRadio.data(), 6);
    Mac own;
    memcpy(own.data(), static_cast<QuvDev*>(w.cfg().pvParent)->psNetDev->dev_addr, 6);
    if (w.sim.quv0()) {
        EXPECT_EQ(memcmp(own.data(), w.sim.quv0()->dev_addr, 6), 0); // quv0's own address
    }
    for (size_t n : {10u, 1492u, 3000u}) {
        const Bytes msg = pattern(n, 3);
        ASSERT_EQ(tx(msg, FP_TX_HMB, 38, 0), 0);
        auto out = w.sim.take_tx();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], tunnel_frame(TunnelHdr{kRadio, own, 0, 0, 0xAC, 0xE5}, msg));
    }
}

// Guards the management address rules and their lines.
TEST(FrameprocTx, ManagementAddressRules)
{
    struct Case {
        u16 type;
        bool bcast; // destination broadcast
        bool dst;   // destination from the message
        const char* line;
        int level;
    };
    const std::string req = "frameproc_tx: Sending discovery request bcast from 02:00:00:00:00:0a\n";
    const std::string rep =
        "frameproc_tx: Sending discovery reply/update/ack to 02:00:00:00:00:0b from 02:00:00:00:00:0a\n";
    const std::string unk = "frameproc_tx: unknonwn discovery type\n";
    const Case cases[] = {
        {0, false, false, unk.c_str(), 3},      {1, true, false, req.c_str(), 7}, {2, false, true, rep.c_str(), 7},
        {4, false, true, rep.c_str(), 7},       {6, false, true, rep.c_str(), 7}, {7, false, false, unk.c_str(), 3},
        {0x0102, false, false, unk.c_str(), 3},
    };
    FpWorld w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        w.sim.set_level(QUV_DBG_FRAMEPROC, c.level);
        w.sim.clear_log();
        const Bytes msg = mgmt_msg(c.type, kPeerB, kPeerA);
        ASSERT_EQ(tx(msg, FP_TX_MGMT, 38, 0), 0);
        auto out = w.sim.take_tx();
        ASSERT_EQ(out.size(), 1u);
        const Mac dst = c.bcast ? kBcast : c.dst ? kPeerB : Mac{};
        EXPECT_EQ(out[0], tunnel_frame(TunnelHdr{dst, kPeerA, 0, 0, 0xD1, 0x5C}, msg));
        EXPECT_TRUE(w.sim.logged(c.line));
        // One level below, the line is gated off.
        w.sim.set_level(QUV_DBG_FRAMEPROC, c.level - 1);
        w.sim.clear_log();
        ASSERT_EQ(tx(msg, FP_TX_MGMT, 38, 0), 0);
        w.sim.take_tx();
        EXPECT_FALSE(w.sim.logged(c.line));
    }
}

// Management messages are split like data frames.
TEST(FrameprocTx, LongManagementMessageIsSplit)
{
    FpWorld w;
    const Bytes msg = mgmt_msg(2, kPeerB, kPeerA, 1500);
    ASSERT_EQ(tx(msg, FP_TX_MGMT, 38, 0), 0);
    auto out = sent(w.sim);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(concat(out[0].payload(), out[1].payload()), msg);
    EXPECT_EQ(out[1].payload().size(), 64u);
    EXPECT_EQ(out[0].type(), 0xD1);
}

// Guards -19 for every kind with one line each, and the frame released.
TEST(FrameprocTx, NoInterfaceRefusesEveryKind)
{
    FpWorld w(FpOptions{.bind = false});
    w.sim.set_level(QUV_DBG_FRAMEPROC, 3);
    for (int kind : {FP_TX_DATA, FP_TX_MGMT, FP_TX_HMB}) {
        w.sim.clear_log();
        EXPECT_EQ(tx(plain_frame(100), kind), -19);
        ASSERT_EQ(w.sim.log().size(), 1u);
        EXPECT_EQ(w.sim.log()[0], "frameproc_tx: Device Not configured\n");
    }
    EXPECT_TRUE(w.sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards the path taken when the second buffer cannot be had: the frame
// goes out whole as part 0 of a new ID.
TEST(FrameprocTx, SecondBufferMissingSendsTheFrameWholeAsPartZero)
{
    FpWorld w;
    const Bytes frame = plain_frame(1514);
    sk_buff* skb = make_skb(frame);
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(tx_skb(skb), 0);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(kernel_failed_allocs(), 1u);
    EXPECT_TRUE(w.sim.logged("frameproc_tx: failed to allocate 2nd skb\n"));
    auto out = w.sim.take_tx();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], tunnel_frame(TunnelHdr{kPeerB, kPeerA, 2, 0, 0xC0, 0xE0}, frame));
}

// Mended fault: frames too short for the fields their kind reads were read
// past their end. They are dropped, with a level-3 line, result -22.
TEST(FrameprocTx, FramesTooShortForTheirHeaderFieldsAreDropped)
{
    FpWorld w;
    EXPECT_EQ(tx(pattern(13)), -22);
    EXPECT_TRUE(w.sim.logged("frameproc_tx: data frame too short ( 13 bytes ), drop\n"));
    EXPECT_EQ(tx(pattern(14), FP_TX_MGMT), -22);
    EXPECT_TRUE(w.sim.logged("frameproc_tx: management message too short ( 14 bytes ), drop\n"));
    EXPECT_EQ(tx(pattern(100), 9), -22);
    EXPECT_TRUE(w.sim.logged("frameproc_tx: unknown frame kind 9, drop\n"));
    EXPECT_TRUE(w.sim.take_tx().empty());
    // The shortest frames of each kind that hold their fields go out.
    EXPECT_EQ(tx(eth_frame(kPeerB, kPeerA, 0x0800, {})), 0);
    EXPECT_EQ(tx(mgmt_msg(1, kPeerB, kPeerA, 0), FP_TX_MGMT), 0);
    EXPECT_EQ(tx({}, FP_TX_HMB), 0);
    EXPECT_EQ(w.sim.take_tx().size(), 3u);
}

// Guards the 16-bit length field: a part whose LLC/SNAP bytes and payload
// would not fit it is refused rather than sent with a wrapped length (the
// receiver would cut it). The longest part that fits goes out.
TEST(FrameprocTx, PartsLongerThanTheLengthFieldAreRefused)
{
    FpWorld w;
    w.cfg().u32MaxPyld = 0x7FFFFFFF;
    EXPECT_EQ(tx(plain_frame(0xFFFF - 8 + 1)), -22);
    EXPECT_TRUE(w.sim.logged("frameproc_tx: frame too long for the tunnel ( 65528 bytes ), drop\n"));
    EXPECT_TRUE(w.sim.take_tx().empty());
    EXPECT_EQ(tx(plain_frame(0xFFFF - 8)), 0);
    auto out = sent(w.sim);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].len_field(), 0xFFFFu);
    // A split whose second part alone is too long is refused whole.
    w.cfg().u32MaxPyld = 1492;
    EXPECT_EQ(tx(plain_frame(1492 + 0xFFFF)), -22);
    EXPECT_TRUE(w.sim.take_tx().empty());
}

// Guards against a refused frame using anything up: every length check
// comes before the packet number is taken and before a fragment ID is
// drawn, and a frame too long is refused with -22 (not -14, "no key", with
// a key installed). The next frame carries PN 1 and the next ID.
TEST(FrameprocTx, FrameRefusedForItsLengthUsesUpNoPacketNumberOrFragmentId)
{
    struct Case {
        const char* name;
        size_t len;
        u32 max;
        bool encrypt;
    };
    const Case cases[] = {
        // CCM's length field: a payload over 65535 bytes, not split.
        {"protected payload over 65535", 70000, 0x7FFFFFFF, true},
        // Fits CCM, but the tunnel frame's length field does not.
        {"protected, whole part too long", 0xFFFF - 8 - 12 + 1, 0x7FFFFFFF, true},
        // Both parts would fit their length fields, CCM's does not.
        {"protected payload over 65535, split", 100000, 50000, true},
        // The second part is too long for its length field.
        {"clear, second part too long", 1492 + 0xFFFF, 1492, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpWorld w;
        install_key(&w.cfg().sKey, kKey1);
        w.cfg().u8Encrypt = c.encrypt;
        w.cfg().u32MaxPyld = c.max;
        const u16 id = gu16FragID;
        const ccmp_key_ctx before = w.cfg().sKey;
        EXPECT_EQ(tx(plain_frame(c.len)), -22);
        EXPECT_EQ(w.sim.lines_with("frameproc_tx: frame too long for the tunnel").size(), 1u);
        EXPECT_TRUE(w.sim.lines_with("CCMP").empty());
        EXPECT_TRUE(w.sim.take_tx().empty());
        EXPECT_EQ(gu16FragID, id);
        EXPECT_EQ(memcmp(&before, &w.cfg().sKey, sizeof before), 0);
        EXPECT_EQ(kernel_get_counts().skbs, 0);

        const Bytes frame = plain_frame(1600);
        w.cfg().u32MaxPyld = 1492;
        ASSERT_EQ(tx(frame), 0);
        auto out = sent(w.sim);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].frag_id(), static_cast<u16>(id + 1));
        if (c.encrypt) {
            EXPECT_EQ(be16(out[0].b, 22), 1) << "PN";
            EXPECT_TRUE(ccm_open(kKey1, kPeerA, concat(out[0].payload(), out[1].payload())));
        }
    }
}

// A caller that hands over a frame without head or tail room (or a shared
// or non-linear one) still gets correct tunnel frames: the path takes a
// private linear copy.
TEST(FrameprocTx, FrameWithoutRoomIsCopiedNotOverrun)
{
    FpWorld w;
    install_key(&w.cfg().sKey, kKey1);
    w.cfg().u8Encrypt = 1;
    const Bytes frame = plain_frame(200);
    ASSERT_EQ(tx(frame, FP_TX_DATA, 0, 0), 0);
    auto out = sent(w.sim);
    ASSERT_EQ(out.size(), 1u);
    auto plain = ccm_open(kKey1, kPeerA, out[0].payload());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, frame);

    sk_buff* skb = make_skb(frame);
    sk_buff* other = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(tx_skb(skb), 0);
    EXPECT_EQ(skb_contents(other), frame); // the other holder sees no change
    kfree_skb(other);
    EXPECT_EQ(sent(w.sim).size(), 1u);

    // A non-linear EAPoL frame whose Ethernet type lies outside the main
    // buffer is still recognised, and still goes in clear.
    const Bytes eapol = eth_frame(kPeerB, kPeerA, 0x888E, pattern(80));
    skb = make_skb(eapol);
    kernel_skb_make_nonlinear(skb, static_cast<unsigned int>(eapol.size() - 4));
    EXPECT_EQ(tx_skb(skb), 0);
    auto out2 = w.sim.take_tx();
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_EQ(out2[0], tunnel_frame(TunnelHdr{kPeerB, kPeerA, 0, 0, 0xC0, 0xEE}, eapol));
}

// Compression and protection together: the payload is the CCMP protection
// of the LZO form, type C1, subtype E1, split after both.
TEST(FrameprocTx, CompressedThenProtectedThenSplit)
{
    FpWorld w;
    install_key(&w.cfg().sKey, kKey1);
    w.cfg().u8Encrypt = 1;
    w.cfg().u8Compress = 1;
    const Bytes frame = compressible_frame(1500);
    ASSERT_EQ(tx(frame), 0);
    auto out = sent(w.sim);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type(), 0xC1);
    EXPECT_EQ(out[0].subtype(), 0xE1);
    auto packed = ccm_open(kKey1, kPeerA, out[0].payload());
    ASSERT_TRUE(packed);
    EXPECT_EQ(*packed, lzo_pack(frame));

    // Random bytes do not shrink: protected, uncompressed, split.
    const Bytes big = plain_frame(1514);
    ASSERT_EQ(tx(big), 0);
    out = sent(w.sim);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type(), 0xC0);
    EXPECT_EQ(out[1].subtype(), 0xE1);
    EXPECT_EQ(out[1].payload().size(), 64u); // excess 34 raised to 64
    auto plain = ccm_open(kKey1, kPeerA, concat(out[0].payload(), out[1].payload()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, big);
}

// After unbinding, frames still go out on the interface.
TEST(FrameprocTx, UnhookedInterfaceStillTransmits)
{
    FpWorld w;
    ASSERT_EQ(frameproc_remove_if("eth1", 4), 0);
    EXPECT_EQ(tx(plain_frame(100)), 0);
    EXPECT_EQ(w.sim.take_tx().size(), 1u);
}

} // namespace
