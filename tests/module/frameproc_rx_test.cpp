// The receive path against tunnel frames built by hand from the format.
#include <fcntl.h>

#include "fp_fixture.h"
#include "quvchr.h"

using namespace fptest;

namespace {

Bytes data_frame(const Bytes& payload, u16 id = 0, u8 part = 0, u8 type = 0xC0, u8 sub = 0xE0, const Mac& src = kPeerA)
{
    return tunnel_frame(TunnelHdr{kPeerB, src, id, part, type, sub}, payload);
}

// True when nothing but the entry and length-trace lines was logged: a
// silent drop.
bool silent(const SimHost& sim)
{
    for (const std::string& l : sim.log())
        if (l != "frameproc_rx: ENTER\n" && l.rfind("frameproc_rx: rxPayloadLen ", 0) != 0)
            return false;
    return true;
}

// Guards the padding trim with its lines, on the example of a 20-byte
// payload padded to 60 bytes by the sender's hardware.
TEST(FrameprocRx, PaddingIsTrimmedByTheLengthField)
{
    FpWorld w;
    const Bytes inner = eth_frame(kPeerB, kPeerA, 0x0800, pattern(6));
    ASSERT_EQ(inner.size(), 20u);
    const Bytes wire = pad60(data_frame(inner));
    ASSERT_EQ(wire.size(), 60u);
    w.sim.inject_rx(wire);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], inner);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: rxPayloadLen 46, 802.3 len 28\n"));
    EXPECT_TRUE(w.sim.logged("frameproc_rx: length 46 doesn't match 28\n"));
    EXPECT_TRUE(w.sim.logged("frameproc_rx: got more than was sent, trim off 18\n"));
    EXPECT_EQ(w.sim.lines_with("frameproc_rx: before: len 60 h ").size(), 1u);
    EXPECT_EQ(w.sim.lines_with("frameproc_rx: after:  len 42 h ").size(), 1u);
    // The mismatch line is level 6: written at the default level.
    w.sim.set_level(QUV_DBG_FRAMEPROC, 6);
    w.sim.clear_log();
    w.sim.inject_rx(wire);
    ASSERT_EQ(w.sim.log().size(), 1u);
    EXPECT_EQ(w.sim.log()[0], "frameproc_rx: length 46 doesn't match 28\n");
}

// A length field larger than what arrived: logged, passed on as it came.
TEST(FrameprocRx, LongerLengthFieldPassesWhatArrived)
{
    FpWorld w;
    const Bytes inner = plain_frame(100);
    Bytes wire = data_frame(inner);
    wire[12] = 0x01; // 0x016C: 256 more than sent
    w.sim.inject_rx(wire);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], inner);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: length 108 doesn't match 364\n"));
    EXPECT_TRUE(w.sim.lines_with("trim off").empty());
}

// Mended fault: frames shorter than the fields a step reads were read past
// their end. Frames without room for the LLC/SNAP bytes are dropped as
// non-SNAP; frames cut below the 22-byte header are dropped silently.
TEST(FrameprocRx, TooShortFramesAreDroppedInsideTheirBounds)
{
    FpWorld w;
    for (size_t n : {14u, 15u, 16u}) {
        w.sim.clear_log();
        Bytes wire = slice(data_frame({}), 0, n);
        EXPECT_EQ(rx_direct(wire), -1) << n;
        EXPECT_TRUE(w.sim.logged("frameproc_rx: Dropping non-SNAP packet\n")) << n;
    }
    // A 60-byte frame with length field 3 is cut to 17 bytes.
    Bytes wire = pad60(data_frame(pattern(30)));
    wire[12] = 0;
    wire[13] = 3;
    w.sim.clear_log();
    EXPECT_EQ(rx_direct(wire), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: got more than was sent, trim off 43\n"));
    EXPECT_TRUE(w.sim.lines_with("Dropping").empty());
    // A 21-byte frame: no room for the type bytes.
    w.sim.clear_log();
    EXPECT_EQ(rx_direct(slice(data_frame({}), 0, 21)), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: length 7 doesn't match 8\n"));
    EXPECT_TRUE(w.sim.lines_with("Dropping").empty());
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Mended fault: a data frame shorter than an Ethernet header reached the
// data callback, which reads one. Dropped here with a level-7 line.
TEST(FrameprocRx, DataFrameShorterThanEthernetHeaderIsDropped)
{
    FpWorld w;
    for (size_t n : {0u, 1u, 13u}) {
        w.sim.clear_log();
        EXPECT_EQ(rx_direct(data_frame(pattern(n))), -1);
        EXPECT_TRUE(w.sim.logged("frameproc_rx: Dropping short data frame ( " + std::to_string(n) + " bytes )\n"));
    }
    EXPECT_EQ(rx_direct(data_frame(pattern(14))), 0);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], pattern(14));
}

TEST(FrameprocRx, NonSnapFramesAreDropped)
{
    FpWorld w;
    const Bytes ip = eth_frame(kPeerB, kPeerA, 0x0800, ipv4_packet({10, 0, 0, 1}, {10, 0, 0, 2}, 17, pattern(30)));
    EXPECT_EQ(rx_direct(ip), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: Dropping non-SNAP packet\n"));
    // Any SNAP frame counts as a tunnel frame: unknown bytes 17-21 and ID 0
    // make it a data frame.
    Bytes snap = data_frame(plain_frame(40), 0, 0, 0x00, 0x00);
    snap[20] = 0x08;
    snap[21] = 0x00;
    EXPECT_EQ(rx_direct(snap), 0);
    EXPECT_EQ(delivered().size(), 1u);
}

// Guards step 3: the tap's copies of sent frames never come back up.
TEST(FrameprocRx, OwnTransmittedCopiesAreDropped)
{
    FpWorld w;
    ASSERT_EQ(tx(plain_frame(100)), 0);
    EXPECT_EQ(w.sim.take_tx().size(), 1u);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: Dropping malformed packet\n"));
    w.sim.clear_log();
    EXPECT_EQ(kernel_netif_outgoing(w.sim.eth1(), data_frame(plain_frame(100)).data(), 122), 1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: Dropping malformed packet\n"));
    EXPECT_TRUE(delivered().empty());
}

// A management message with the address it is for at payload bytes 15-20.
Bytes mgmt_wire(const Mac& forAddr, size_t len = 204, u16 id = 0)
{
    Bytes m = pattern(len, 1);
    for (size_t i = 0; i < 6 && 15 + i < len; ++i)
        m[15 + i] = forAddr[i];
    return tunnel_frame(TunnelHdr{kBcast, kPeerA, id, 0, 0xD1, 0x5C}, m);
}

// Guards the management address filter and whole delivery.
TEST(FrameprocRx, ManagementAddressFilter)
{
    FpWorld w;
    memcpy(w.cfg().au8SeqAddr, kRadio.data(), 6);
    SimFile reader(QUVMGMT_MAJOR_NUM, 0, O_NONBLOCK); // the device, once loaded
    struct Case {
        Mac forAddr;
        u16 id;
        int rc;
    };
    for (const Case& c : {Case{kBcast, 0, 0}, Case{kRadio, 0, 0}, Case{kPeerB, 0, -1}, Case{kBcast, 0x1234, 0}}) {
        w.sim.clear_log();
        const Bytes wire = mgmt_wire(c.forAddr, 204, c.id);
        EXPECT_EQ(rx_direct(wire), c.rc);
        if (c.rc < 0) {
            EXPECT_TRUE(silent(w.sim));
        }
        if (c.rc == 0 && reader.is_open()) {
            Bytes got;
            ASSERT_GT(reader.read(204, &got), 0);
            EXPECT_EQ(slice(got, 0, 204), slice(wire, 22));
        }
    }
    EXPECT_TRUE(delivered().empty());
}

// Mended fault: the address test read payload bytes 15-20 of messages
// shorter than 21 bytes. Such a message matches nothing and is dropped
// without a line, like a message for another address.
TEST(FrameprocRx, ShortManagementMessageMatchesNothing)
{
    FpWorld w;
    for (size_t n : {0u, 15u, 20u}) {
        w.sim.clear_log();
        EXPECT_EQ(rx_direct(mgmt_wire(kBcast, n)), -1) << n;
        EXPECT_TRUE(silent(w.sim));
    }
    EXPECT_EQ(rx_direct(mgmt_wire(kBcast, 21)), 0);
}

// Guards the classification: only the exact type/subtype pairs are
// management or HMB; every other pair is data.
TEST(FrameprocRx, OddTypeBytesAreData)
{
    FpWorld w;
    const Bytes inner = plain_frame(60);
    const std::pair<u8, u8> data[] = {{0xD1, 0xE0}, {0xAC, 0xE0}, {0xC0, 0x5C}, {0x00, 0xE5}, {0xC0, 0x77}};
    for (auto [t, s] : data)
        EXPECT_EQ(rx_direct(data_frame(inner, 0, 0, t, s)), 0);
    ASSERT_EQ(delivered().size(), 5u);
    for (const Bytes& d : delivered())
        EXPECT_EQ(d, inner);
    // HMB frames go to their device whatever their fragment ID.
    delivered().clear();
    EXPECT_EQ(rx_direct(data_frame(inner, 9, 0, 0xAC, 0xE5)), 0);
    EXPECT_TRUE(delivered().empty());
}

// Guards reassembly in both orders, with the lines.
TEST(FrameprocRx, FragmentsJoinInEitherOrder)
{
    FpWorld w;
    const Bytes inner = plain_frame(1514);
    const Bytes f0 = data_frame(slice(inner, 0, 1450), 5, 0);
    const Bytes f1 = data_frame(slice(inner, 1450), 5, 1);
    for (bool reverse : {false, true}) {
        w.sim.clear_log();
        delivered().clear();
        EXPECT_EQ(rx_direct(reverse ? f1 : f0), 0);
        EXPECT_TRUE(w.sim.logged(reverse ? "frameproc_rx: NEW FRAG in...ID = 5, part 2\n"
                                         : "frameproc_rx: NEW FRAG in...ID = 5, part 1\n"));
        EXPECT_TRUE(delivered().empty());
        EXPECT_EQ(rx_direct(reverse ? f0 : f1), 0);
        EXPECT_TRUE(w.sim.logged(reverse ? "frameproc_rx: FRAG part 1 in.  Part 2 saved off\n"
                                         : "frameproc_rx: FRAG part 2 in.  Part 1 saved off\n"));
        ASSERT_EQ(delivered().size(), 1u);
        EXPECT_EQ(delivered()[0], inner);
        EXPECT_EQ(kernel_get_counts().skbs, 0);
    }
}

// Mended fault: the same part twice under one ID released both halves, so
// a duplicated half cost its frame, and a frame reusing the ID of one that
// lost its partner was lost too, leaving its own partner an orphan. The
// newer half takes the waiting one's place instead.
TEST(FrameprocRx, SamePartAgainTakesTheWaitingHalfsPlace)
{
    FpWorld w;
    const Bytes inner = plain_frame(400);
    const Bytes f0 = data_frame(slice(inner, 0, 200), 7, 0);
    const Bytes f1 = data_frame(slice(inner, 200, 200), 7, 1);
    const Bytes stale0 = data_frame(pattern(200), 7, 0);
    const Bytes stale1 = data_frame(pattern(200), 7, 1);
    const std::vector<Bytes> orders[] = {{f0, f0, f1}, {f1, f1, f0}, {stale0, f0, f1}, {stale1, f1, f0}};
    for (const std::vector<Bytes>& order : orders) {
        delivered().clear();
        w.sim.clear_log();
        const unsigned long ulDropped = gpsQuvDev->sStats.rx_dropped;
        EXPECT_EQ(rx_direct(order[0]), 0);
        EXPECT_EQ(rx_direct(order[1]), 0);
        EXPECT_EQ(w.sim.lines_with("frameproc_rx: Same part again, dropping waiting frag...ID = 7, part ").size(), 1u);
        EXPECT_EQ(kernel_get_counts().skbs, 1);
        EXPECT_EQ(rx_direct(order[2]), 0);
        ASSERT_EQ(delivered().size(), 1u);
        EXPECT_EQ(delivered()[0], inner);
        EXPECT_EQ(gpsQuvDev->sStats.rx_dropped - ulDropped, 1u);
        EXPECT_EQ(kernel_get_counts().skbs, 0);
    }
}

// Mended fault (the reassembly failure of RFC 4963): fragment IDs wrap far
// sooner than a kept half expires under load, so an orphaned half was
// joined to the next frame that reused its ID, whose own partner became the
// next orphan, for as long as the load lasted. A half now goes stale once
// more than 64 newer halves came from its source.
TEST(FrameprocRx, OrphanGoesStaleBeforeItsIdComesRound)
{
    FpWorld w;
    const unsigned long ulDropped = gpsQuvDev->sStats.rx_dropped;
    const unsigned long ulStale = gaulFpStats[FP_STAT_FRAG_STALE];
    const unsigned long ulStoreDropped = gaulFpStats[FP_STAT_FRAG_DROPPED];
    ASSERT_EQ(rx_direct(data_frame(pattern(200), 5, 1)), 0); // a lone second half

    // A split stream whose IDs wrap past the orphan's: 65500..65535, 1..40.
    std::vector<Bytes> inners;
    int halves = 0;
    for (u32 n = 0; n < 76; ++n) {
        const u16 id = static_cast<u16>(n < 36 ? 65500 + n : n - 35);
        inners.push_back(plain_frame(300, kPeerB, kPeerA, n));
        for (u8 part : {0, 1}) {
            // The orphan goes as the 66th newer half arrives.
            EXPECT_EQ(kernel_get_counts().skbs, halves <= 65 ? 1 + part : part) << "half " << halves;
            EXPECT_EQ(rx_direct(data_frame(slice(inners.back(), part * 150u, 150), id, part)), 0);
            ++halves;
        }
    }
    ASSERT_EQ(delivered().size(), inners.size());
    for (size_t i = 0; i < inners.size(); ++i)
        EXPECT_EQ(delivered()[i], inners[i]) << "frame " << i;
    EXPECT_TRUE(w.sim.logged("frameproc_rx: Stale, dropping waiting frag...ID = 5, part 2\n"));
    EXPECT_EQ(gpsQuvDev->sStats.rx_dropped - ulDropped, 1u);
    EXPECT_EQ(gaulFpStats[FP_STAT_FRAG_STALE] - ulStale, 1u);
    EXPECT_EQ(gaulFpStats[FP_STAT_FRAG_DROPPED] - ulStoreDropped, 1u);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards the distance rule against what real traffic does within it: two
// split streams of one source interleaved, second halves ahead of their
// first, a half waiting while 64 others pass; and other sources' halves
// never count against a source.
TEST(FrameprocRx, InterleavedAndReorderedHalvesStillJoin)
{
    FpWorld w;
    struct Split {
        Bytes inner, f0, f1;
    };
    auto split = [](u16 id, const Mac& src, u32 seed) {
        const Bytes inner = plain_frame(300, kPeerB, src, seed);
        return Split{inner, data_frame(slice(inner, 0, 150), id, 0, 0xC0, 0xE0, src),
                     data_frame(slice(inner, 150, 150), id, 1, 0xC0, 0xE0, src)};
    };
    std::vector<Bytes> want;
    for (u16 id = 1; id < 200; id += 2) {
        const Split a = split(id, kPeerA, id);
        const Split b = split(static_cast<u16>(id + 1), kPeerA, id + 1000u);
        for (const Bytes* f : {&a.f0, &b.f1, &a.f1, &b.f0})
            EXPECT_EQ(rx_direct(*f), 0);
        want.push_back(a.inner);
        want.push_back(b.inner);
    }
    // One half waits while 32 frames (64 halves) of its source and as many
    // of another source pass: it still joins.
    const Split waiting = split(3000, kPeerA, 3000);
    EXPECT_EQ(rx_direct(waiting.f0), 0);
    for (u16 id = 0; id < 32; ++id) {
        const Split a = split(static_cast<u16>(4000 + id), kPeerA, 4000u + id);
        const Split c = split(static_cast<u16>(4000 + id), kPeerB, 5000u + id);
        for (const Bytes* f : {&a.f0, &c.f0, &c.f1, &a.f1})
            EXPECT_EQ(rx_direct(*f), 0);
        want.push_back(c.inner);
        want.push_back(a.inner);
    }
    EXPECT_EQ(rx_direct(waiting.f1), 0);
    want.push_back(waiting.inner);
    ASSERT_EQ(delivered().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(delivered()[i], want[i]) << "frame " << i;
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Mended fault: a joined frame took its kind from the half that came last,
// so a half marked EAPoL or clear completed a protected half's frame,
// which then went up unchecked (or, the other way round, a clear frame
// was checked as protected). Halves of one frame carry the same type and
// subtype; halves that do not are a bad pair.
TEST(FrameprocRx, HalvesOfAnotherKindAreNotJoined)
{
    FpWorld w;
    install_key(&w.cfg().sKey, kKey1);
    const Bytes eapol = eth_frame(kPeerB, kPeerA, 0x888E, pattern(300));
    const Bytes prot = ccm_protect(kKey1, kPeerA, 3, eapol);
    const size_t cut = 150;
    struct Case {
        const char* what;
        bool bEncrypt;
        Bytes first, second;
    };
    const Case cases[] = {
        {"protected, then marked EAPoL", true, data_frame(slice(prot, 0, cut), 4, 0, 0xC0, 0xE1),
         data_frame(slice(prot, cut), 4, 1, 0xC0, 0xEE)},
        {"marked EAPoL, then protected", true, data_frame(slice(prot, cut), 4, 1, 0xC0, 0xEE),
         data_frame(slice(prot, 0, cut), 4, 0, 0xC0, 0xE1)},
        {"clear, then protected", false, data_frame(slice(eapol, 0, cut), 5, 0, 0xC0, 0xE0),
         data_frame(slice(eapol, cut), 5, 1, 0xC0, 0xE1)},
        {"plain, then compressed", false, data_frame(slice(eapol, 0, cut), 6, 0, 0xC0, 0xE0),
         data_frame(slice(eapol, cut), 6, 1, 0xC1, 0xE0)},
    };
    for (const Case& c : cases) {
        delivered().clear();
        w.sim.clear_log();
        w.cfg().u8Encrypt = c.bEncrypt ? 1 : 0;
        EXPECT_EQ(rx_direct(c.first), 0) << c.what;
        EXPECT_EQ(rx_direct(c.second), -1) << c.what;
        EXPECT_TRUE(w.sim.logged("frameproc_rx: Bad frag data\n")) << c.what;
        EXPECT_TRUE(delivered().empty()) << c.what;
        EXPECT_EQ(kernel_get_counts().skbs, 0) << c.what;
    }
    // The same halves, each marked as its frame is, still join.
    w.cfg().u8Encrypt = 1;
    EXPECT_EQ(rx_direct(data_frame(slice(prot, 0, cut), 7, 0, 0xC0, 0xE1)), 0);
    EXPECT_EQ(rx_direct(data_frame(slice(prot, cut), 7, 1, 0xC0, 0xE1)), 0);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], eapol);
}

// Guards bad pairs: both released, a third frame starts a new pair.
TEST(FrameprocRx, BadFragmentPairsAreReleased)
{
    FpWorld w;
    const Bytes half = pattern(100);
    const std::pair<u8, u8> pairs[] = {{2, 0}, {0, 2}, {2, 2}, {1, 3}};
    for (auto [first, second] : pairs) {
        w.sim.clear_log();
        EXPECT_EQ(rx_direct(data_frame(half, 7, first)), 0);
        EXPECT_EQ(rx_direct(data_frame(half, 7, second)), -1);
        EXPECT_TRUE(w.sim.logged("frameproc_rx: Bad frag data\n"));
        EXPECT_EQ(kernel_get_counts().skbs, 0);
    }
    EXPECT_EQ(rx_direct(data_frame(half, 7, 0)), 0);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: NEW FRAG in...ID = 7, part 1\n"));
    EXPECT_EQ(kernel_get_counts().skbs, 1); // kept until it expires
    EXPECT_TRUE(delivered().empty());
}

// Guards the key fallback with its lines; the frame under the old key
// passes with sKey2.
TEST(FrameprocRx, PreviousKeyIsTriedSecond)
{
    FpWorld w;
    w.cfg().u8Encrypt = 1;
    install_key(&w.cfg().sKey2, kKey1);
    install_key(&w.cfg().sKey, kKey2);
    const Bytes inner = plain_frame(200);
    EXPECT_EQ(rx_direct(data_frame(ccm_protect(kKey1, kPeerA, 77, inner), 0, 0, 0xC0, 0xE1)), 0);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: decrypt FAILED with key, error code -5, trying key2\n"));
    EXPECT_FALSE(w.sim.logged("frameproc_rx: decrypt FAILED with key2, error code -5\n"));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], inner);
    // The working copies are not written back.
    EXPECT_EQ(w.cfg().sKey.decrypt_errors, 0u);
    EXPECT_EQ(w.cfg().sKey2.rx_pn[1], 0);

    // Under the current key: no fallback line.
    w.sim.clear_log();
    EXPECT_EQ(rx_direct(data_frame(ccm_protect(kKey2, kPeerA, 3, inner), 0, 0, 0xC0, 0xE1)), 0);
    EXPECT_TRUE(w.sim.lines_with("decrypt FAILED").empty());

    // Under neither: both lines at level 4, dropped.
    w.sim.set_level(QUV_DBG_FRAMEPROC, 4);
    w.sim.clear_log();
    const u8 kOther[16] = {9};
    EXPECT_EQ(rx_direct(data_frame(ccm_protect(kOther, kPeerA, 3, inner), 0, 0, 0xC0, 0xE1)), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: decrypt FAILED with key, error code -5, trying key2\n"));
    EXPECT_TRUE(w.sim.logged("frameproc_rx: decrypt FAILED with key2, error code -5\n"));
    EXPECT_EQ(delivered().size(), 2u);
}

// Guards the protected-while-off drop (silent), and clear frames passing
// while encryption is off.
TEST(FrameprocRx, ProtectionFollowsTheSwitch)
{
    FpWorld w;
    install_key(&w.cfg().sKey, kKey1);
    const Bytes inner = plain_frame(100);
    const Bytes prot = data_frame(ccm_protect(kKey1, kPeerA, 1, inner), 0, 0, 0xC0, 0xE1);
    EXPECT_EQ(rx_direct(prot), -1);
    EXPECT_TRUE(silent(w.sim));
    EXPECT_EQ(rx_direct(data_frame(inner, 0, 0, 0xC0, 0xE0)), 0);
    EXPECT_EQ(rx_direct(data_frame(inner, 0, 0, 0xC0, 0x77)), 0);
    w.cfg().u8Encrypt = 1;
    EXPECT_EQ(rx_direct(prot), 0);
    ASSERT_EQ(delivered().size(), 3u);
    for (const Bytes& d : delivered())
        EXPECT_EQ(d, inner);
}

// Mended fault: the tunnel header is not authenticated, so with encryption
// on anyone on the wire could reach the stack by writing a clear or an
// unknown subtype, or the EAPoL mark around another frame. Only protected
// data and real EAPoL (type 0x888E) pass; the rest is counted and logged.
// Accepting clear frames, for a peer that still sends them, brings the old
// delivery back.
TEST(FrameprocRx, EncryptionOnDeliversOnlyProtectedDataAndEapol)
{
    FpWorld w;
    w.cfg().u8Encrypt = 1;
    install_key(&w.cfg().sKey, kKey1);
    const Bytes ipv4 = plain_frame(300);
    const Bytes eapol = eth_frame(kPeerB, kPeerA, 0x888E, pattern(60));
    const Bytes halfA = slice(ipv4, 0, 150);
    const Bytes halfB = slice(ipv4, 150, 150);
    struct Case {
        const char* what;
        std::vector<Bytes> wires;
        bool bPasses;
    };
    const Case cases[] = {
        {"clear", {data_frame(ipv4, 0, 0, 0xC0, 0xE0)}, false},
        {"unknown subtype", {data_frame(ipv4, 0, 0, 0xC0, 0x77)}, false},
        {"unknown type and subtype", {data_frame(ipv4, 0, 0, 0xD1, 0xE0)}, false},
        {"compressed clear", {data_frame(lzo_pack(ipv4), 0, 0, 0xC1, 0xE0)}, false},
        {"EAPoL mark around IPv4", {data_frame(ipv4, 0, 0, 0xC0, 0xEE)}, false},
        {"EAPoL mark around compressed IPv4", {data_frame(lzo_pack(ipv4), 0, 0, 0xC1, 0xEE)}, false},
        {"clear halves", {data_frame(halfA, 9, 0, 0xC0, 0xE0), data_frame(halfB, 9, 1, 0xC0, 0xE0)}, false},
        {"EAPoL", {data_frame(eapol, 0, 0, 0xC0, 0xEE)}, true},
        {"compressed EAPoL", {data_frame(lzo_pack(eapol), 0, 0, 0xC1, 0xEE)}, true},
        {"protected", {data_frame(ccm_protect(kKey1, kPeerA, 1, ipv4), 0, 0, 0xC0, 0xE1)}, true},
    };
    for (const Case& c : cases) {
        delivered().clear();
        w.sim.clear_log();
        const unsigned long ulDropped = gpsQuvDev->sStats.rx_dropped;
        const unsigned long ulRefused = gaulFpStats[FP_STAT_RX_CLEAR_REFUSED];
        for (const Bytes& wire : c.wires)
            EXPECT_EQ(rx_direct(wire), c.bPasses ? 0 : -1) << c.what;
        EXPECT_EQ(delivered().size(), c.bPasses ? 1u : 0u) << c.what;
        const unsigned long n = c.bPasses ? 0 : c.wires.size();
        EXPECT_EQ(gpsQuvDev->sStats.rx_dropped - ulDropped, n) << c.what;
        EXPECT_EQ(gaulFpStats[FP_STAT_RX_CLEAR_REFUSED] - ulRefused, n) << c.what;
        EXPECT_EQ(w.sim.lines_with("frameproc_rx: Dropping clear data frame").size(), n) << c.what;
        EXPECT_EQ(kernel_get_counts().skbs, 0) << c.what << ": a refused half is not kept";
    }
    w.sim.clear_log();
    EXPECT_EQ(rx_direct(data_frame(ipv4, 0, 0, 0xC0, 0x77)), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_rx: Dropping clear data frame, subtype 0x77, encryption is on\n"));

    delivered().clear();
    w.cfg().u8AcceptClear = 1;
    for (const Case& c : cases)
        for (const Bytes& wire : c.wires)
            EXPECT_EQ(rx_direct(wire), 0) << c.what << " with clear frames accepted";
    EXPECT_EQ(delivered().size(), std::size(cases));
    EXPECT_EQ(delivered()[6], ipv4) << "the clear halves joined";
}

// Guards the order join -> check -> decompress on a frame built by hand:
// LZO by liblzo2, CCM by OpenSSL, split by the format's rule.
TEST(FrameprocRx, ProtectedCompressedSplitFrameIsJoinedCheckedDecompressed)
{
    FpWorld w;
    w.cfg().u8Encrypt = 1;
    install_key(&w.cfg().sKey, kKey1);
    const Bytes inner = plain_frame(1600, kPeerB, kPeerA, 11);
    const Bytes packed = lzo_pack(inner);
    ASSERT_GT(packed.size() + 12, 1492u); // random bytes: the split is real
    const Bytes prot = ccm_protect(kKey1, kPeerA, 0x0102, packed);
    const size_t cut = prot.size() - std::max<size_t>(prot.size() - 1492, 64);
    const Bytes f0 = data_frame(slice(prot, 0, cut), 0x4242, 0, 0xC1, 0xE1);
    const Bytes f1 = data_frame(slice(prot, cut), 0x4242, 1, 0xC1, 0xE1);
    for (bool reverse : {false, true}) {
        delivered().clear();
        w.sim.inject_rx(reverse ? f1 : f0);
        w.sim.inject_rx(reverse ? f0 : f1);
        ASSERT_EQ(delivered().size(), 1u);
        EXPECT_EQ(delivered()[0], inner);
    }
}

// A compressed payload that does not decompress is dropped, nothing
// delivered, the buffer released.
TEST(FrameprocRx, UndecompressablePayloadsAreDropped)
{
    FpWorld w;
    EXPECT_EQ(rx_direct(data_frame(lzo_pack(compressible_frame(1601)), 0, 0, 0xC1, 0xE0)), -1);
    EXPECT_TRUE(w.sim.logged("frameproc_decompress_payld: decompressed buffer too big!!! 1601\n"));
    EXPECT_EQ(rx_direct(data_frame(random_bytes(100, 5), 0, 0, 0xC1, 0xE0)), -1);
    EXPECT_EQ(rx_direct(data_frame(lzo_pack(compressible_frame(1600)), 0, 0, 0xC1, 0xE0)), 0);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], compressible_frame(1600));
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards the allocation-free common path.
TEST(FrameprocRx, CommonPathAllocatesNothing)
{
    FpWorld w(FpOptions{.level = 6});
    const Bytes inner = plain_frame(1000);
    const Bytes wire = data_frame(inner);
    kernel_reset_alloc_count();
    EXPECT_EQ(w.sim.inject_rx(wire), 1);
    EXPECT_EQ(kernel_alloc_count(), 0u);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], inner);
}

// Mended fault: a clone shares its data with the other holder, and
// decryption writes into the data in place. A private data area is taken
// first, so the other holder sees the frame as it arrived.
TEST(FrameprocRx, SharedBufferIsNotModifiedForTheOtherHolder)
{
    FpWorld w;
    w.cfg().u8Encrypt = 1;
    w.cfg().u8AcceptClear = 1; // the clear frames here test the buffer, not the gate
    install_key(&w.cfg().sKey, kKey1);
    SecondTap tap(w.sim.eth1());
    const Bytes inner = plain_frame(300);
    const Bytes wires[] = {
        data_frame(ccm_protect(kKey1, kPeerA, 5, inner), 0, 0, 0xC0, 0xE1),
        pad60(data_frame(slice(inner, 0, 20))),
        data_frame(lzo_pack(compressible_frame(500)), 0, 0, 0xC1, 0xE0),
    };
    for (const Bytes& wire : wires) {
        EXPECT_EQ(w.sim.inject_rx(wire), 2);
        const sk_buff* psKept = tap.kept();
        ASSERT_NE(psKept, nullptr);
        Bytes seen(skb_mac_header(psKept), skb_mac_header(psKept) + ETH_HLEN + psKept->len);
        EXPECT_EQ(seen, wire);
    }
    ASSERT_EQ(delivered().size(), 3u);
    EXPECT_EQ(delivered()[0], inner);
    EXPECT_EQ(delivered()[1], slice(inner, 0, 20));
}

// Guards the linearisation of a frame partly outside the main buffer.
TEST(FrameprocRx, NonLinearBufferIsPulled)
{
    FpWorld w;
    w.cfg().u8Encrypt = 1;
    w.cfg().u8AcceptClear = 1; // the clear frame here tests the buffer, not the gate
    install_key(&w.cfg().sKey, kKey1);
    const Bytes inner = plain_frame(700);
    for (const Bytes& wire : {data_frame(inner), data_frame(ccm_protect(kKey1, kPeerA, 8, inner), 0, 0, 0xC0, 0xE1)}) {
        for (unsigned int n : {1u, 100u, static_cast<unsigned int>(wire.size() - ETH_HLEN)}) {
            sk_buff* skb = make_skb(wire, 16, 0);
            kernel_skb_make_nonlinear(skb, n);
            kernel_netif_receive_skb(w.sim.eth1(), skb);
        }
    }
    ASSERT_EQ(delivered().size(), 6u);
    for (const Bytes& d : delivered())
        EXPECT_EQ(d, inner);
}

// Guards the skb check's failure line: the clone of a shared buffer and
// the pull of a non-linear one can fail; the frame is released.
TEST(FrameprocRx, SkbCheckFailureDropsWithItsLine)
{
    FpWorld w(FpOptions{.level = 3});
    {
        // The shared buffer's clone fails.
        SecondTap tap(w.sim.eth1());
        kernel_reset_alloc_count();
        kernel_fail_alloc_from(1);
        w.sim.inject_rx(data_frame(plain_frame(100)));
        kernel_fail_alloc_from(0);
    }

    sk_buff* skb = make_skb(data_frame(plain_frame(100)), 16, 0);
    kernel_skb_make_nonlinear(skb, 50);
    kernel_reset_alloc_count();
    kernel_fail_alloc_from(1);
    kernel_netif_receive_skb(w.sim.eth1(), skb);
    kernel_fail_alloc_from(0);
    EXPECT_TRUE(delivered().empty());
    ASSERT_EQ(w.sim.log().size(), 2u);
    EXPECT_EQ(w.sim.log()[0], "frameproc_rx: skb check failed, drop.\n");
    EXPECT_EQ(w.sim.log()[1], "frameproc_rx: skb check failed, drop.\n");
}

// After unbinding nothing more is received.
TEST(FrameprocRx, UnhookedTapReceivesNothing)
{
    FpWorld w;
    ASSERT_EQ(frameproc_remove_if("eth1", 4), 0);
    EXPECT_EQ(w.sim.inject_rx(data_frame(plain_frame(100))), 0);
    EXPECT_TRUE(delivered().empty());
}

TEST(FrameprocRx, SkbDumpShowsTheWholeBuffer)
{
    FpWorld w(FpOptions{.level = 6});
    sk_buff* skb = alloc_skb(20, GFP_ATOMIC);
    skb_reserve(skb, 4);
    memcpy(skb_put(skb, 3), "\x01\x02\x03", 3);
    skb_dump("title", skb);
    const auto& log = w.sim.log();
    ASSERT_EQ(log.size(), 8u + 20u + 1u + 1u);
    EXPECT_EQ(log[0], "title\n");
    EXPECT_EQ(log[1], "Headroom: 4\n");
    EXPECT_EQ(log[2], "Length: 3\n");
    EXPECT_EQ(log[7], "Total: 20\n");
    EXPECT_EQ(log[8 + 4], "01 ");
    EXPECT_EQ(log[8 + 16], "\n"); // after the sixteenth byte
    EXPECT_EQ(log.back(), "\n\n");
    w.sim.set_level(QUV_DBG_FRAMEPROC, 5);
    w.sim.clear_log();
    skb_dump("title", skb);
    EXPECT_TRUE(w.sim.log().empty());
    kfree_skb(skb);
}

} // namespace
