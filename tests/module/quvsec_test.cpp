// The security device: EAPoL frames for this unit in both directions and
// the group key. Frames arrive as the virtual device's receive callback
// hands them over: a hand-made buffer passed to quvsec_rxdata in softirq
// context.
#include <gtest/gtest.h>

#include <cstring>

#include "ccmp.h"
#include "framedev_cases.h"
#include "frameproc.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"

namespace {

const Mac kUnit = mac("02:00:00:00:00:01");
const Mac kAuth = mac("02:00:00:00:00:a0");
constexpr std::uint16_t kEapol = 0x888E;

// Hands a frame (from its Ethernet header) to the device as the receive
// softirq does.
void rx_in_softirq(const Bytes& frame)
{
    sk_buff* skb = skb_from(frame, 16);
    ASSERT_NE(skb, nullptr);
    kernel_softirq_enter();
    quvsec_rxdata(skb);
    kernel_softirq_exit();
}

Bytes arrive_eapol(SimHost&, int i)
{
    const Bytes frame =
        eth_frame(kUnit, kAuth, kEapol, pattern(20 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    rx_in_softirq(frame);
    return frame;
}

const FrameDevCase kSec = {
    .name = "quvsec",
    .major = QUVSEC_MAJOR_NUM,
    .dbg = QUV_DBG_MOD_SEC,
    .prepare = [](SimHost&) {},
    .arrive = arrive_eapol,
    .read_need = [](const Bytes& e) { return e.size(); },
    .open_line = "quvsec_open: Minor dev 3 opened\n",
    .open_level = 7,
    .full_line = "quvsec_rxdata: queue full\n",
    .full_level = 3,
    .small_line = "quvsec_read: read buffer too small\n",
    .small_level = 3,
    .closed_line = nullptr,
    .closed_level = 0,
    .wait_line = "quvsec_read: wait_event_interruptible\n",
    .drvinit = quvsec_drvinit,
    .drvcleanup = quvsec_drvcleanup,
    .busy_line = "quvsec_drvinit: failed with -16\n",
    .parent_line = "quvsec_drvinit: Error: NULL parent\n",
    .noqueue_line = "quvsec_drvinit: ERROR: ptrQueue_create failed\n",
    .noqueue_read_line = "quvsec_read: ERROR: gpsPktQueue is NULL\n",
    .noqueue_read_level = 3,
    .noqueue_poll_line = "quvsec_poll: ERROR: gpsPktQueue is NULL\n",
    .enter_level = 7,
    .write_count = 30,
    .written_len = 30,
    .body_len = [](const Bytes& e) { return e.size(); },
};

FRAMEDEV_SUITE(QuvSec, kSec);

class QuvSec : public ::testing::Test {
protected:
    static quvsec_key key_record(std::uint8_t key_start, std::uint8_t tail)
    {
        quvsec_key r;
        for (int i = 0; i < 16; ++i)
            r.key[i] = static_cast<std::uint8_t>(key_start + i);
        std::memset(r.unused, tail, sizeof r.unused);
        return r;
    }
    static bool same(const ccmp_key_ctx& a, const ccmp_key_ctx& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    SimHost sim;
};

// Guards against a read that changes or trims the frame: the whole
// Ethernet frame comes back, and the result is its length.
TEST_F(QuvSec, ReadGivesTheWholeFrame)
{
    SimFile f(QUVSEC_MAJOR_NUM);
    const Bytes frame = arrive_eapol(sim, 40);
    Bytes got;
    EXPECT_EQ(f.read(2048, &got), static_cast<long>(frame.size()));
    EXPECT_EQ(got, frame);
}

// Guards against an EAPoL frame for this unit, arriving through the tunnel,
// going anywhere but the security device (whole, as the unit received it).
TEST_F(QuvSec, EapolForThisUnitArrivesThroughTheTunnel)
{
    bind_eth1(sim);
    ASSERT_NE(sim.quv0(), nullptr);
    Mac unit;
    std::memcpy(unit.data(), sim.quv0()->dev_addr, unit.size());
    SimFile f(QUVSEC_MAJOR_NUM);
    const Bytes frame = eth_frame(unit, kAuth, kEapol, pattern(40, 9));
    sim.inject_rx(tunnel_frame(TunnelHdr{.dst = unit, .src = kAuth}, frame));
    Bytes got;
    EXPECT_EQ(f.read(2048, &got), static_cast<long>(frame.size()));
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(sim.take_stack_rx().empty());
}

// Guards against the traffic switch blocking EAPoL, or letting other frames
// through, and a write whose result depends on either.
TEST_F(QuvSec, WriteWhileTrafficIsOffSendsOnlyEapol)
{
    bind_eth1(sim);
    ASSERT_EQ(psFpCfg->u8Enabled, 0);
    SimFile f(QUVSEC_MAJOR_NUM);
    const Bytes eapol = eth_frame(kAuth, kUnit, kEapol, pattern(60));
    const Bytes ip = eth_frame(kAuth, kUnit, 0x0800, pattern(60));
    EXPECT_EQ(f.write(eapol), static_cast<long>(eapol.size()));
    auto tx = sim.take_tx();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(slice(tx[0], 22), eapol);
    EXPECT_EQ(tx[0][20], 0xC0);
    EXPECT_EQ(f.write(ip), static_cast<long>(ip.size()));
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against a frame refused for its length using up the transmit
// packet number or a fragment ID: the longest write, protected, does not
// fit a tunnel frame under a large maximum payload; it is refused with -22
// before either is taken.
TEST_F(QuvSec, WriteTooLongToProtectUsesUpNothing)
{
    bind_eth1(sim);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON), 0);
    const std::uint8_t on = 1;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &on), 0);
    const std::uint32_t max = 100000;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_MAX_PYLD, &max), 0);
    SimFile f(QUVSEC_MAJOR_NUM);
    const quvsec_key rec = key_record(1, 0);
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
    const std::uint16_t id = gu16FragID;
    const ccmp_key_ctx before = psFpCfg->sKey;
    sim.set_level(QUV_DBG_MOD_CORE, 3);
    sim.clear_log();
    const Bytes ip = eth_frame(kAuth, kUnit, 0x0800, pattern(0xFFFF - 14));
    EXPECT_EQ(f.write(ip), static_cast<long>(ip.size()));
    EXPECT_TRUE(sim.logged("genquv_txethframe: Error sending frame to frameproc, code = -22\n"));
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_TRUE(same(before, psFpCfg->sKey)) << "the packet number moved";
    EXPECT_EQ(gu16FragID, id);
    // The next frame is the first protected one under the key.
    EXPECT_EQ(f.write(eth_frame(kAuth, kUnit, 0x0800, pattern(100))), 114);
    auto tx = sim.take_tx();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(be16(tx[0], 22), 1);
}

// Guards against a frame too short to hold its type and addresses reaching
// code that reads them.
TEST_F(QuvSec, WriteShorterThanEthernetHeaderIsRefused)
{
    bind_eth1(sim);
    SimFile f(QUVSEC_MAJOR_NUM);
    const Bytes frame = eth_frame(kAuth, kUnit, kEapol, {});
    for (std::size_t n : {0u, 1u, 13u}) {
        sim.clear_log();
        EXPECT_EQ(f.write_raw(frame.data(), n), -EINVAL) << n;
        EXPECT_TRUE(sim.logged("quvsec_write: ERROR: frame shorter than an Ethernet header\n")) << n;
    }
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(f.write(frame), 14) << "a bare header is a frame";
    EXPECT_EQ(sim.take_tx().size(), 1u);
}

// Guards against failures reported as success or sending a half-made
// frame: a null buffer, a failed copy, an oversized write, no frame buffer.
TEST_F(QuvSec, WriteFailures)
{
    bind_eth1(sim);
    SimFile f(QUVSEC_MAJOR_NUM);
    Bytes frame = eth_frame(kAuth, kUnit, kEapol, pattern(30));
    EXPECT_EQ(f.write_raw(nullptr, 44), -EFAULT);

    sim.set_level(QUV_DBG_MOD_SEC, 0); // the copy line is not gated
    kernel_mark_user_bad(frame.data() + 20, 1);
    EXPECT_EQ(f.write(frame), static_cast<long>(frame.size()));
    kernel_clear_user_bad();
    EXPECT_TRUE(sim.logged("<3>src/drivers/quv/quvsec.cpp quvsec_write(): copy_from_user() failed\n"));

    const Bytes huge(0x10000, 0x88);
    EXPECT_EQ(f.write(huge), -EINVAL) << "more than a tunnel frame can carry";

    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(f.write(frame), 0);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against the key taken from the wrong bytes, the previous context
// not kept in sKey2, and a re-install of the same key being skipped.
TEST_F(QuvSec, SetKeyInstallsFirstSixteenBytesAndKeepsThePrevious)
{
    SimFile f(QUVSEC_MAJOR_NUM);
    const quvsec_key a = key_record(0x10, 0x00);
    const quvsec_key b = key_record(0x10, 0xFF); // same key, other tail
    const quvsec_key c = key_record(0x40, 0x5A);

    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &a), 0);
    EXPECT_EQ(psFpCfg->sKey.key_set, 1);
    EXPECT_EQ(Bytes(psFpCfg->sKey.key, psFpCfg->sKey.key + 16), Bytes(a.key, a.key + 16));
    const ccmp_key_ctx afterA = psFpCfg->sKey;

    psFpCfg->sKey.tx_pn[1] = 9; // as if a frame had been protected
    const ccmp_key_ctx used = psFpCfg->sKey;
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &b), 0);
    EXPECT_TRUE(same(psFpCfg->sKey, afterA)) << "bytes 16 to 23 are not read; PNs restart";
    EXPECT_TRUE(same(psFpCfg->sKey2, used));

    const ccmp_key_ctx beforeC = psFpCfg->sKey;
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &c), 0);
    EXPECT_EQ(Bytes(psFpCfg->sKey.key, psFpCfg->sKey.key + 16), Bytes(c.key, c.key + 16));
    EXPECT_TRUE(same(psFpCfg->sKey2, beforeC));
}

// Guards against a clear that loses the previous key, keeps the current
// one, or skips the set-key call (and its line).
TEST_F(QuvSec, ClearKeyMovesTheKeyToSKey2)
{
    SimFile f(QUVSEC_MAJOR_NUM);
    const quvsec_key a = key_record(0x20, 0);
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &a), 0);
    const ccmp_key_ctx withA = psFpCfg->sKey;
    sim.clear_log();
    EXPECT_EQ(f.ioctl(QUVSEC_IOC_CLEAR_KEY), 0);
    EXPECT_TRUE(sim.logged("CCMP: hostap_ccmp_set_key: len == 0\n"));
    EXPECT_EQ(psFpCfg->sKey.key_set, 0);
    EXPECT_TRUE(same(psFpCfg->sKey2, withA));

    // A clear then a set leaves sKey2 without a key.
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &a), 0);
    EXPECT_EQ(psFpCfg->sKey2.key_set, 0);
}

// Guards against a bad record address changing either key context.
TEST_F(QuvSec, SetKeyWithBadAddressChangesNothing)
{
    SimFile f(QUVSEC_MAJOR_NUM);
    const quvsec_key a = key_record(0x30, 0);
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &a), 0);
    const ccmp_key_ctx k1 = psFpCfg->sKey, k2 = psFpCfg->sKey2;
    quvsec_key b = key_record(0x50, 0);
    kernel_mark_user_bad(reinterpret_cast<std::uint8_t*>(&b) + 23, 1);
    sim.clear_log();
    EXPECT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &b), -1);
    kernel_clear_user_bad();
    EXPECT_TRUE(sim.logged("quvsec_ioctl: QUVSEC_IOC_SET_KEY copy_from_user failed\n"));
    EXPECT_TRUE(same(psFpCfg->sKey, k1));
    EXPECT_TRUE(same(psFpCfg->sKey2, k2));
}

// Guards against key bytes reaching the log, at any level.
TEST_F(QuvSec, KeyBytesAreNeverLogged)
{
    for (int m = 0; m < QUV_DBG_MODULES; ++m)
        sim.set_level(m, 7);
    SimFile f(QUVSEC_MAJOR_NUM);
    quvsec_key r;
    const std::uint8_t key[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0xC0, 0xFF, 0xEE, 0x42,
                                  0x13, 0x37, 0xCA, 0xFE, 0xBA, 0xBE, 0x99, 0x77};
    std::memcpy(r.key, key, 16);
    std::memset(r.unused, 0, sizeof r.unused);
    sim.clear_log();
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &r), 0);
    ASSERT_EQ(f.ioctl(QUVSEC_IOC_CLEAR_KEY), 0);
    const std::string log = sim.log_text();
    for (const char* s :
         {"deadbeef", "de ad be ef", "de:ad:be:ef", "DEADBEEF", "DE AD BE EF", "cafebabe", "ca fe ba be"})
        EXPECT_EQ(log.find(s), std::string::npos) << s;
}

// Guards against key changes written through a missing frame processor
// configuration (its allocation failed at load).
TEST(QuvSecNoConfig, KeyCommandsGiveNoDevice)
{
    SimHost sim(SimOptions{.load = false});
    ASSERT_TRUE(load_without_fpcfg(sim));
    SimFile f(QUVSEC_MAJOR_NUM);
    const quvsec_key r{};
    EXPECT_EQ(f.ioctl(QUVSEC_IOC_SET_KEY, &r), -ENODEV);
    EXPECT_EQ(f.ioctl(QUVSEC_IOC_CLEAR_KEY), -ENODEV);
}

// Guards against commands accepted by a partial match: another type, a
// number below 0x80 or above 0x81, another size or direction.
TEST_F(QuvSec, UnknownCommandsAreInvalid)
{
    SimFile f(QUVSEC_MAJOR_NUM);
    const std::uint8_t arg[64] = {};
    for (unsigned int cmd :
         {0x7A7Fu, 0x7A00u, 0x7A82u, 0x40187A82u, 0x40107A80u, 0x40197A80u, 0x80187A80u, 0x7A80u, 0x40187A81u,
          0x40187380u, 0x7381u, 0x7581u, RADIODRVR_IOC_SET_DEBUG_LEVEL, QUVHMB_IOC_HMB_TEST_PKT}) {
        EXPECT_EQ(f.ioctl(cmd, arg), -EINVAL) << std::hex << cmd;
    }
    EXPECT_EQ(psFpCfg->sKey.key_set, 0);
}

} // namespace
