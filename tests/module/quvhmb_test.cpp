// The HMB device: HMB payloads in both directions and the test frame.
// Received frames are built by hand as tunnel frames and arrive on eth1;
// written frames are checked on the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "framedev_cases.h"
#include "frameproc.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"

namespace {

const Mac kRadio = mac("02:00:00:00:00:aa");
const Mac kUnit = mac("02:00:00:00:00:01");

Bytes arrive_hmb(SimHost& sim, int i)
{
    const Bytes payload = random_bytes(20 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
    sim.inject_rx(tunnel_frame(TunnelHdr{.dst = kUnit, .src = kRadio, .type = 0xAC, .subtype = 0xE5}, payload));
    return payload;
}

const FrameDevCase kHmb = {
    .name = "quvhmb",
    .major = QUVHMB_MAJOR_NUM,
    .dbg = QUV_DBG_MOD_HMB,
    .prepare = bind_eth1,
    .arrive = arrive_hmb,
    .read_need = [](const Bytes& e) { return e.size(); },
    .open_line = "quvhmb_open: Minor dev 3 opened\n",
    .open_level = 5,
    .full_line = "quvhmb_rxdata: queue full\n",
    .full_level = 5,
    .small_line = "quvhmb_read: read buffer too small\n",
    .small_level = 5,
    .closed_line = "quvhmb_rxdata: drop data, device is not open\n",
    .closed_level = 6,
    .wait_line = "quvhmb_read: wait_event_interruptible\n",
    .drvinit = quvhmb_drvinit,
    .drvcleanup = quvhmb_drvcleanup,
    .busy_line = "quvhmb_drvinit: failed with -16\n",
    .parent_line = "quvhmb_drvinit: Error: NULL parent\n",
    .noqueue_line = "quvhmb_drvinit: ERROR: ptrQueue_create failed\n",
    .noqueue_read_line = "quvhmb_read: ERROR: gpsPktQueue is NULL\n",
    .noqueue_read_level = 5,
    .noqueue_poll_line = "quvhmb_poll: ERROR: gpsPktQueue is NULL\n",
    .enter_level = 5,
    .write_count = 10,
    .written_len = 42,
    .body_len = [](const Bytes& e) { return e.size(); },
};

FRAMEDEV_SUITE(QuvHmb, kHmb);

class QuvHmb : public ::testing::Test {
protected:
    void SetUp() override
    {
        bind_eth1(sim);
        ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_SEQADDR, kRadio.data()), 0);
    }
    // The one tunnel frame sent since the last call: its header checked as
    // an HMB frame to the radio, its payload returned.
    Bytes sent_payload()
    {
        auto tx = sim.take_tx();
        EXPECT_EQ(tx.size(), 1u);
        if (tx.size() != 1)
            return {};
        const Bytes& t = tx[0];
        EXPECT_EQ(slice(t, 0, 6), Bytes(kRadio.begin(), kRadio.end()));
        EXPECT_EQ(be16(t, 12), t.size() - 14);
        EXPECT_EQ(be16(t, 17), 0) << "HMB frames are never split";
        EXPECT_EQ(t[20], 0xAC);
        EXPECT_EQ(t[21], 0xE5);
        return slice(t, 22);
    }
    SimHost sim;
};

// Guards against short payloads leaving the tunnel frame below 64 bytes,
// and long ones being padded or cut.
TEST_F(QuvHmb, WritePadsTo42BytesOnly)
{
    SimFile f(QUVHMB_MAJOR_NUM);
    const Bytes ten = pattern(10, 1);
    EXPECT_EQ(f.write(ten), 10);
    EXPECT_EQ(sent_payload(), concat(ten, Bytes(32, 0)));
    const Bytes hundred = pattern(100, 7);
    EXPECT_EQ(f.write(hundred), 100);
    EXPECT_EQ(sent_payload(), hundred);
    const Bytes big = pattern(1800, 3);
    EXPECT_EQ(f.write(big), 1800);
    EXPECT_EQ(sent_payload(), big);
}

// Guards against a payload so long that the 802.3 length field (payload
// and the eight LLC/SNAP bytes) wraps: the longest one still fits the
// field exactly, one byte more is refused and nothing is sent.
TEST_F(QuvHmb, LongestWriteFitsTheLengthField)
{
    SimFile f(QUVHMB_MAJOR_NUM);
    const Bytes longest = pattern(0xFFFF - 8, 5);
    EXPECT_EQ(f.write(longest), 0xFFFF - 8);
    EXPECT_EQ(sent_payload(), longest);
    EXPECT_EQ(f.write(pattern(0xFFFF - 7)), -EINVAL);
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against a wrong byte anywhere in the test frame: built here from
// its layout, byte by byte.
TEST_F(QuvHmb, TestPacketHasItsExactBytes)
{
    SimFile f(QUVHMB_MAJOR_NUM);
    quvhmb_test_pkt arg;
    arg.number = 0x0102;
    std::memset(arg.content, 0x11, sizeof arg.content);
    EXPECT_EQ(f.ioctl(QUVHMB_IOC_HMB_TEST_PKT, &arg), 106);
    Bytes expected = {0x00, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x01, 0x01, 0x02, 0x00, 0x5C};
    expected = concat(concat(expected, Bytes(20, 0x11)), Bytes(72, 0));
    ASSERT_EQ(expected.size(), 106u);
    EXPECT_EQ(sent_payload(), expected);
}

// Guards against a half-built test frame going out, or a failure reported
// as success.
TEST_F(QuvHmb, TestPacketFailures)
{
    SimFile f(QUVHMB_MAJOR_NUM);
    quvhmb_test_pkt arg{};
    kernel_mark_user_bad(reinterpret_cast<std::uint8_t*>(&arg) + 21, 1);
    EXPECT_EQ(f.ioctl(QUVHMB_IOC_HMB_TEST_PKT, &arg), -1);
    kernel_clear_user_bad();
    EXPECT_TRUE(sim.logged("quvhmb_ioctl: QUVHMB_IOC_HMB_TEST_PKT copy_from_user failed\n"));

    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(f.ioctl(QUVHMB_IOC_HMB_TEST_PKT, &arg), 0);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(sim.logged("quvhmb_ioctl-QUVHMB_IOC_HMB_TEST_PKT: ERROR: skb alloc error\n"));
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against commands accepted by a partial match: the management
// device's type, a number above 0x80, another size or direction.
TEST_F(QuvHmb, UnknownCommandsAreInvalid)
{
    SimFile f(QUVHMB_MAJOR_NUM);
    const std::uint8_t arg[64] = {};
    for (unsigned int cmd : {0x40167380u, 0x7380u, 0x40167581u, 0x40157580u, 0x40177580u, 0x80167580u, 0x7580u, 0x757Fu,
                             0x40167A80u, QUVSEC_IOC_SET_KEY}) {
        EXPECT_EQ(f.ioctl(cmd, arg), -EINVAL) << std::hex << cmd;
    }
    EXPECT_TRUE(sim.take_tx().empty());
}

// Guards against failures reported as success or sending a half-made
// frame: a null buffer, a failed copy, an oversized write, no frame buffer.
TEST_F(QuvHmb, WriteFailures)
{
    SimFile f(QUVHMB_MAJOR_NUM);
    Bytes data = pattern(50);
    EXPECT_EQ(f.write_raw(nullptr, 50), -EFAULT);

    sim.set_level(QUV_DBG_MOD_HMB, 0); // the copy line is not gated
    kernel_mark_user_bad(data.data() + 49, 1);
    EXPECT_EQ(f.write(data), 50);
    kernel_clear_user_bad();
    EXPECT_TRUE(sim.logged("<3>src/drivers/quv/quvhmb.cpp quvhmb_write(): copy_from_user() failed\n"));

    const Bytes huge(0x10000, 0x88);
    EXPECT_EQ(f.write(huge), -EINVAL) << "more than a tunnel frame can carry";

    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(f.write(data), 0);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// Guards against a write or a test frame reported as sent with no
// interface bound.
TEST(QuvHmbUnbound, WriteAndTestPacketGiveNoDevice)
{
    SimHost sim;
    SimFile f(QUVHMB_MAJOR_NUM);
    EXPECT_EQ(f.write(pattern(10)), -ENODEV);
    EXPECT_TRUE(sim.logged("quvhmb_write: ERROR: error writing data\n"));
    const quvhmb_test_pkt arg{};
    EXPECT_EQ(f.ioctl(QUVHMB_IOC_HMB_TEST_PKT, &arg), -ENODEV);
    EXPECT_TRUE(sim.logged("quvhmb_ioctl-QUVHMB_IOC_HMB_TEST_PKT: ERROR: error writing data\n"));
    EXPECT_TRUE(sim.take_tx().empty());
}

} // namespace
