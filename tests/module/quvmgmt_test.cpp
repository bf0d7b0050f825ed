// The management device: 204-byte management messages in both directions
// and the ioctl commands that configure the tunnel. Received messages are
// built by hand as tunnel frames and arrive on eth1; written messages are
// checked on the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "framedev_cases.h"
#include "frameproc.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"

namespace {

const Mac kRadio = mac("02:00:00:00:00:aa");
const Mac kPeer = mac("02:00:00:00:00:bb");
const Mac kBcast = mac("ff:ff:ff:ff:ff:ff");

// A management record: discovery type 2 (a reply), the peer as destination,
// the radio as source, broadcast as the required address, then a pattern.
Bytes mgmt_record(int i, std::size_t len = QUVMGMT_MSG_LEN)
{
    Bytes r = pattern(len, static_cast<std::uint8_t>(i));
    const Bytes head = concat(concat(Bytes{0x00, 0x02, 0x00}, Bytes(kPeer.begin(), kPeer.end())),
                              concat(Bytes(kRadio.begin(), kRadio.end()), Bytes(kBcast.begin(), kBcast.end())));
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

// The tunnel frame that carries a management payload.
Bytes mgmt_tunnel_frame(const Bytes& payload)
{
    return tunnel_frame(TunnelHdr{.dst = kBcast, .src = kRadio, .type = 0xD1, .subtype = 0x5C}, payload);
}

Bytes arrive_mgmt(SimHost& sim, int i)
{
    const Bytes rec = mgmt_record(i);
    sim.inject_rx(mgmt_tunnel_frame(concat(rec, Bytes(20, 0))));
    return rec;
}

const FrameDevCase kMgmt = {
    .name = "quvmgmt",
    .major = QUVMGMT_MAJOR_NUM,
    .dbg = QUV_DBG_MOD_MGMT,
    .prepare = bind_eth1,
    .arrive = arrive_mgmt,
    .read_need = [](const Bytes&) -> std::size_t { return QUVMGMT_MSG_LEN; },
    .open_line = "quvmgmt_open: Minor dev 3 opened\n",
    .open_level = 5,
    .full_line = "quvmgmt_rxdata: queue full\n",
    .full_level = 5,
    .small_line = "quvmgmt_read: read buffer too small\n",
    .small_level = 5,
    .closed_line = nullptr,
    .closed_level = 0,
    .wait_line = "quvmgmt_read: wait_event_interruptible\n",
    .drvinit = quvmgmt_drvinit,
    .drvcleanup = quvmgmt_drvcleanup,
    .busy_line = "quvmgmt_drvinit: failed with -16\n",
    .parent_line = "quvmgmt_drvinit: Error: NULL parent\n",
    .noqueue_line = "quvmgmt_drvinit: ERROR: ptrQueue_create failed\n",
    .noqueue_read_line = "quvmgmt_read: ERROR: gpsPktQueue is NULL\n",
    .noqueue_read_level = 5,
    .noqueue_poll_line = "quvmgmt_poll: ERROR: gpsPktQueue is NULL\n",
    .enter_level = 5,
    .write_count = 300,
    .written_len = 224,
    // The record and the 20 zero bytes that travel with it.
    .body_len = [](const Bytes&) -> std::size_t { return QUVMGMT_MSG_LEN + 20; },
};

FRAMEDEV_SUITE(QuvMgmt, kMgmt);

class QuvMgmt : public ::testing::Test {
protected:
    SimHost sim;
};

// Guards against a read that hands over anything but exactly 204 bytes, or
// reads past a shorter frame to fill them.
TEST_F(QuvMgmt, ReadIsExactly204BytesZeroFilledPastShortFrames)
{
    bind_eth1(sim);
    SimFile f(QUVMGMT_MAJOR_NUM);
    const Bytes shortRec = mgmt_record(1, 100);
    const Bytes longRec = mgmt_record(2, 300);
    sim.inject_rx(mgmt_tunnel_frame(shortRec));
    sim.inject_rx(mgmt_tunnel_frame(longRec));

    Bytes got;
    ASSERT_EQ(f.read(500, &got), QUVMGMT_MSG_LEN);
    EXPECT_EQ(slice(got, 0, 100), shortRec);
    EXPECT_EQ(slice(got, 100), Bytes(104, 0));
    ASSERT_EQ(f.read(QUVMGMT_MSG_LEN, &got), QUVMGMT_MSG_LEN);
    EXPECT_EQ(got, slice(longRec, 0, QUVMGMT_MSG_LEN));
}

// Guards against a write that sends anything but one 224-byte payload made
// of the first 204 bytes of the user buffer and 20 zeros.
TEST_F(QuvMgmt, WriteSendsOne224BytePayload)
{
    bind_eth1(sim);
    SimFile f(QUVMGMT_MAJOR_NUM);
    const Bytes user = mgmt_record(9, 300);
    EXPECT_EQ(f.write(user), 300);
    auto tx = sim.take_tx();
    ASSERT_EQ(tx.size(), 1u);
    ASSERT_EQ(tx[0].size(), 22u + 224u);
    EXPECT_EQ(tx[0][20], 0xD1);
    EXPECT_EQ(tx[0][21], 0x5C);
    EXPECT_EQ(be16(tx[0], 12), 224 + 8);
    EXPECT_EQ(slice(tx[0], 22, 204), slice(user, 0, 204));
    EXPECT_EQ(slice(tx[0], 22 + 204), Bytes(20, 0));
}

// Guards against a short write reading past the caller's buffer: the
// memory right after it is marked bad, and the rest of the record is zero.
TEST_F(QuvMgmt, ShortWriteReadsNothingPastCount)
{
    bind_eth1(sim);
    SimFile f(QUVMGMT_MAJOR_NUM);
    Bytes user = mgmt_record(3, 512);
    kernel_mark_user_bad(user.data() + 50, user.size() - 50);
    EXPECT_EQ(f.write_raw(user.data(), 50), 50);
    kernel_clear_user_bad();
    auto tx = sim.take_tx();
    ASSERT_EQ(tx.size(), 1u);
    ASSERT_EQ(tx[0].size(), 22u + 224u);
    EXPECT_EQ(slice(tx[0], 22, 50), slice(user, 0, 50));
    EXPECT_EQ(slice(tx[0], 22 + 50), Bytes(174, 0));
}

// Guards against failures reported as success or sending a half-made
// message: no interface, a null buffer, a failed copy, no frame buffer.
TEST_F(QuvMgmt, WriteFailures)
{
    SimFile f(QUVMGMT_MAJOR_NUM);
    const Bytes user = mgmt_record(1);

    sim.clear_log();
    EXPECT_EQ(f.write(user), -ENODEV);
    EXPECT_TRUE(sim.logged("quvmgmt_write: ERROR: error writing data\n"));

    bind_eth1(sim);
    EXPECT_EQ(f.write_raw(nullptr, 204), -EFAULT);

    sim.set_level(QUV_DBG_MOD_MGMT, 0); // the copy line is not gated
    kernel_mark_user_bad(user.data(), user.size());
    EXPECT_EQ(f.write(user), 204);
    kernel_clear_user_bad();
    EXPECT_TRUE(sim.logged("<3>src/drivers/quv/quvmgmt.cpp quvmgmt_write(): copy_from_user() failed\n"));

    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(f.write(user), 0);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against each setting command missing its field, its line or its
// result.
TEST_F(QuvMgmt, SettingCommandsChangeTheirSetting)
{
    const u8 one = 1, seven = 7;
    const u8 addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const u32 pyld = 1000;

    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &one), 0);
    EXPECT_EQ(psFpCfg->u8Encrypt, 1);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_SET_ENCRYPT set to 1\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_COMPRESS, &seven), 0);
    EXPECT_EQ(psFpCfg->u8Compress, 7);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_SET_COMPRESS set to 7\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_SEQADDR, addr), 0);
    EXPECT_EQ(Bytes(psFpCfg->au8SeqAddr, psFpCfg->au8SeqAddr + 6), Bytes(addr, addr + 6));
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_SET_SEQADDR radio addr set to 02:11:22:33:44:55\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_MAX_PYLD, &pyld), 0);
    EXPECT_EQ(psFpCfg->u32MaxPyld, 1000u);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_SET_MAX_PYLD set to 1000\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON), 0);
    EXPECT_EQ(psFpCfg->u8Enabled, 1);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUV traffic enabled\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_OFF), 0);
    EXPECT_EQ(psFpCfg->u8Enabled, 0);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUV traffic disabled\n"));
}

// Guards against binding results or lines going astray.
TEST_F(QuvMgmt, BindAndUnbindEth1)
{
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF), 0);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_SET_IF Successful set frameproc IF to eth1\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_REMOVE_IF), 0);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_REMOVE_IF Successful removed frameproc IF from eth1\n"));
}

TEST(QuvMgmtNoEth1, BindingFailsWithNoSuchInterface)
{
    SimHost sim(SimOptions{.load = true, .eth1 = false});
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF), -ENODEV);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_SET_IF frameproc_set_if failed\n"));
    EXPECT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_REMOVE_IF), -ENODEV);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: QUVMGMT_IOC_REMOVE_IF frameproc_remove_if failed\n"));
}

// Guards against settings written through a missing frame processor
// configuration (its allocation failed at load).
TEST(QuvMgmtNoConfig, SettingsGiveNoDevice)
{
    SimHost sim(SimOptions{.load = false});
    ASSERT_TRUE(load_without_fpcfg(sim));
    const std::uint8_t arg[8] = {1, 0, 0, 0, 7, 0, 0, 0};
    for (unsigned int cmd :
         {QUVMGMT_IOC_SET_ENCRYPT, QUVMGMT_IOC_SET_COMPRESS, QUVMGMT_IOC_SET_SEQADDR, QUVMGMT_IOC_TRAFFIC_ON,
          QUVMGMT_IOC_TRAFFIC_OFF, QUVMGMT_IOC_SET_MAX_PYLD, QUVMGMT_IOC_SET_ACCEPT_CLEAR}) {
        EXPECT_EQ(sim.mgmt_ioctl(cmd, arg), -ENODEV) << std::hex << cmd;
    }
    EXPECT_EQ(sim.mgmt_ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, arg), 0);
    EXPECT_EQ(dbgModuleLevels[QUV_DBG_MOD_MGMT], 7);
    EXPECT_EQ(sim.mgmt_ioctl(0x7386u), -EINVAL);
}

// Guards against a debug level that does not reach its module, and against
// an index outside the six entries writing outside the table.
TEST_F(QuvMgmt, SetDebugLevel)
{
    sim.clear_log();
    bind_eth1(sim);
    EXPECT_FALSE(sim.logged("frameproc_set_if: ENTER\n"));
    const quv_debug_level fp7 = {QUV_DBG_MOD_FRAMEPROC, 7};
    EXPECT_EQ(sim.mgmt_ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, &fp7), 0);
    EXPECT_EQ(dbgModuleLevels[QUV_DBG_MOD_FRAMEPROC], 7);
    sim.clear_log();
    bind_eth1(sim);
    EXPECT_TRUE(sim.logged("frameproc_set_if: ENTER\n"));

    s32 before[QUV_DBG_MODULES];
    std::memcpy(before, dbgModuleLevels, sizeof before);
    for (int32_t bad : {6, -1, 1000, INT32_MIN}) {
        const quv_debug_level lv = {bad, 7};
        EXPECT_EQ(sim.mgmt_ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, &lv), -EINVAL) << bad;
        EXPECT_EQ(std::memcmp(before, dbgModuleLevels, sizeof before), 0) << bad;
    }

    const quv_debug_level mgmt7 = {QUV_DBG_MOD_MGMT, 7};
    EXPECT_EQ(sim.mgmt_ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, &mgmt7), 0);
    sim.clear_log();
    const quv_debug_level core5 = {QUV_DBG_MOD_CORE, 5};
    EXPECT_EQ(sim.mgmt_ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, &core5), 0);
    EXPECT_TRUE(sim.logged("quvmgmt_ioctl: module 0 = level 5\n"));
}

// Guards against commands accepted by a partial match: unknown numbers in
// range, another type, numbers above 0x8B, another size or direction.
TEST_F(QuvMgmt, UnknownCommandsAreInvalid)
{
    const u8 arg[64] = {};
    for (unsigned int cmd :
         {0x7386u, 0x7387u, 0x7380u, 0x738Bu, 0x73FFu, 0x7A84u, QUVSEC_IOC_SET_KEY, 0x7584u, 0x40027381u, 0x80017381u,
          0xC0017381u, 0x40047383u, 0x40097380u, 0x4004738Bu, 0x40017384u, 0x7381u, 0x738Cu, 0x4001738Cu}) {
        EXPECT_EQ(sim.mgmt_ioctl(cmd, arg), -EINVAL) << std::hex << cmd;
    }
}

// Guards against a bad argument address changing a setting or passing for
// success.
TEST_F(QuvMgmt, BadArgumentAddressChangesNothing)
{
    struct Case {
        unsigned int cmd;
        const char* line;
    };
    const Case cases[] = {
        {RADIODRVR_IOC_SET_DEBUG_LEVEL, "quvmgmt_ioctl: RADIODRVR_IOC_SET_DEBUG_LEVEL copy_from_user failed\n"},
        {QUVMGMT_IOC_SET_ENCRYPT, "quvmgmt_ioctl: QUVMGMT_IOC_SET_ENCRYPT copy_from_user failed\n"},
        {QUVMGMT_IOC_SET_COMPRESS, "quvmgmt_ioctl: QUVMGMT_IOC_SET_COMPRESS copy_from_user failed\n"},
        {QUVMGMT_IOC_SET_SEQADDR, "quvmgmt_ioctl: QUVMGMT_IOC_SET_SEQADDR copy_from_user failed\n"},
        {QUVMGMT_IOC_SET_MAX_PYLD, "quvmgmt_ioctl: QUVMGMT_IOC_SET_MAX_PYLD copy_from_user failed\n"},
        {QUVMGMT_IOC_SET_ACCEPT_CLEAR, "quvmgmt_ioctl: QUVMGMT_IOC_SET_ACCEPT_CLEAR copy_from_user failed\n"},
    };
    std::uint8_t arg[8];
    std::memset(arg, 0x05, sizeof arg);
    for (const Case& k : cases) {
        FpCfg cfgBefore;
        std::memcpy(&cfgBefore, psFpCfg, sizeof cfgBefore);
        s32 lvBefore[QUV_DBG_MODULES];
        std::memcpy(lvBefore, dbgModuleLevels, sizeof lvBefore);
        sim.clear_log();
        kernel_mark_user_bad(arg, sizeof arg);
        EXPECT_EQ(sim.mgmt_ioctl(k.cmd, arg), -1) << k.line;
        kernel_clear_user_bad();
        EXPECT_TRUE(sim.logged(k.line)) << k.line;
        EXPECT_EQ(std::memcmp(&cfgBefore, psFpCfg, sizeof cfgBefore), 0) << k.line;
        EXPECT_EQ(std::memcmp(lvBefore, dbgModuleLevels, sizeof lvBefore), 0) << k.line;
    }
}

// Guards against management traffic being gated by the traffic switch.
TEST_F(QuvMgmt, MessagesFlowWhileTrafficIsOff)
{
    bind_eth1(sim);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_OFF), 0);
    SimFile f(QUVMGMT_MAJOR_NUM);
    EXPECT_EQ(f.write(mgmt_record(1)), 204);
    EXPECT_EQ(sim.take_tx().size(), 1u);
    const Bytes rec = arrive_mgmt(sim, 2);
    Bytes got;
    EXPECT_EQ(f.read(204, &got), 204);
    EXPECT_EQ(got, rec);
}

} // namespace
