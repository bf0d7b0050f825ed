// gennet's device has the kernel finish what the stack hands over: its
// driver gets only finished frames (a GSO frame as its segments, a partial
// checksum complete), and what could not be finished is counted in the
// record's drops. Through the module, the wire carries a GSO frame exactly
// as it carries the same segments sent one by one.
#include <gtest/gtest.h>

#include "frames.h"
#include "gennet.h"
#include "kernel/host.h"
#include "quv/quv_ioctl.h"
#include "quvchr.h"
#include "simhost.h"

namespace {

constexpr u16 ACK = 0x10, PSH = 0x08;
constexpr unsigned int kTcpAt = 14 + 20;    // Ethernet, IPv4
constexpr unsigned int kHdrs = kTcpAt + 32; // and TCP with timestamps
constexpr u16 kMss = 1000;

// A TCP/IPv4 frame, its TCP header with the timestamps option.
Bytes tcp_frame(const Bytes& payload, u16 flags)
{
    const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
    const Bytes segment = concat(tcp_header(40000, 443, 0xfffff000, 0x11223344, flags, timestamps), payload);
    return eth_frame(mac("02:00:00:00:00:10"), mac("02:00:00:00:00:77"), ETH_P_IP,
                     ipv4_packet({10, 0, 0, 1}, {10, 0, 0, 2}, 6, segment));
}

// The stack's description of that frame sent as mss-byte segments.
kernel_xmit_offload tso(u16 mss) { return {true, kTcpAt, 16, SKB_GSO_TCPV4, mss, kHdrs}; }

// ---- gennet's device, with a recording driver -------------------------------

// What the driver got; it stops its queue after stop_after frames.
struct Driver {
    std::vector<Bytes> sent;
    size_t stop_after = 0;
};
Driver* gDriver;

int record_tx(GennetDev* psDev, sk_buff* skb)
{
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE) << "an unfinished frame reached the driver";
    gDriver->sent.push_back(skb_contents(skb));
    kfree_skb(skb);
    if (gDriver->sent.size() == gDriver->stop_after)
        netif_stop_queue(psDev->psNetDev);
    return 0;
}

// A registered gennet device whose driver is the recorder above.
struct RecordingDevice {
    Driver driver;
    GennetDev* d = nullptr;
    RecordingDevice()
    {
        gDriver = &driver;
        d = static_cast<GennetDev*>(netdev_priv(gennet_setup("quv%d")));
        d->pfnTxEthFrame = record_tx;
        EXPECT_EQ(register_gennetdev(d), 0);
    }
    ~RecordingDevice()
    {
        unregister_gennetdev(d);
        gennet_unsetup(d);
        gDriver = nullptr;
    }
    int xmit(const Bytes& f, const kernel_xmit_offload& off)
    {
        return kernel_dev_stack_xmit(d->psNetDev, f.data(), f.size(), &off);
    }
};

// What the driver gets: a GSO frame as its segments and a frame with a
// partial checksum completed, each CHECKSUM_NONE; a GSO frame that is not
// TCP, and the rest of one after the driver stopped its queue, are counted
// in the record's drops and never handed over. Guards against the driver
// seeing unfinished frames and against drops that nothing counts.
TEST(GennetOffload, DriverGetsFinishedFramesAndTheRestIsCounted)
{
    SimKernel sim{SimOptions{.eth1 = false}};
    RecordingDevice dev;
    const std::vector<Bytes>& sent = dev.driver.sent;
    const unsigned long& dropped = dev.d->sStats.tx_dropped;
    const Bytes frame = tcp_frame(pattern(3 * kMss + 100), ACK | PSH);
    ASSERT_EQ(dev.xmit(frame, tso(kMss)), NETDEV_TX_OK);
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(sent[i].size(), kHdrs + (i < 3 ? kMss : 100));
    EXPECT_EQ(dropped, 0u);

    dev.driver.sent.clear();
    ASSERT_EQ(dev.xmit(frame, {true, kTcpAt, 16, 0, 0, 0}), NETDEV_TX_OK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(slice(sent[0], 0, kTcpAt + 16), slice(frame, 0, kTcpAt + 16));
    EXPECT_NE(be16(sent[0], kTcpAt + 16), 0);
    EXPECT_EQ(slice(sent[0], kTcpAt + 18), slice(frame, kTcpAt + 18));
    EXPECT_EQ(dropped, 0u);

    dev.driver.sent.clear();
    Bytes not_ip = frame;
    not_ip[12] = 0x08, not_ip[13] = 0x06;
    ASSERT_EQ(dev.xmit(not_ip, tso(kMss)), NETDEV_TX_OK);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(dropped, 1u);

    dev.driver.stop_after = 1;
    ASSERT_EQ(dev.xmit(frame, tso(kMss)), NETDEV_TX_OK);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(dropped, 4u);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// ---- Through the module -------------------------------------------------------

void configure(SimHost& sim, bool encrypt)
{
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF), 0);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON), 0);
    u8 on = encrypt;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &on), 0);
    if (encrypt) {
        SimFile sec(QUVSEC_MAJOR_NUM);
        quvsec_key rec{};
        for (u8 i = 0; i < 16; i++)
            rec.key[i] = static_cast<u8>(i + 1);
        ASSERT_EQ(sec.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
    }
}

// What the module puts on eth1 for one GSO frame is byte for byte what it
// puts there for the same segments sent one by one (clear and protected),
// and the driver takes the segments as it takes the stack's frames, without
// copying them for room. Guards against the offload changing the wire or
// doubling the work per segment.
TEST(GennetOffloadModule, WireBytesAreThoseOfTheSegmentsSentOneByOne)
{
    // Segments of 1448 bytes leave split in two fragments; of 1400 bytes,
    // protected too, whole.
    struct Case {
        bool encrypt;
        unsigned int mss;
        size_t wire_frames;
    };
    for (const Case& c : {Case{false, 1448, 7}, Case{true, 1448, 7}, Case{false, 1400, 4}, Case{true, 1400, 4}}) {
        const bool encrypt = c.encrypt;
        SCOPED_TRACE(std::string(encrypt ? "CCMP" : "clear") + ", segments of " + std::to_string(c.mss));
        const Bytes frame = tcp_frame(random_bytes(3 * c.mss + 100, 5), ACK | PSH);
        const kernel_xmit_offload off = tso(static_cast<u16>(c.mss));
        std::vector<Bytes> via_gso, segments, one_by_one;
        unsigned long gso_allocs = 0, segment_allocs = 0, one_by_one_allocs = 0;
        {
            SimHost sim;
            configure(sim, encrypt);
            kernel_reset_alloc_count();
            ASSERT_EQ(kernel_dev_stack_xmit(sim.quv0(), frame.data(), frame.size(), &off), 0);
            gso_allocs = kernel_alloc_count();
            via_gso = sim.take_tx();
        }
        {
            // The segments, captured on a bare gennet device.
            SimKernel bare{SimOptions{.eth1 = false}};
            RecordingDevice dev;
            kernel_reset_alloc_count();
            dev.xmit(frame, off);
            segment_allocs = kernel_alloc_count();
            segments = dev.driver.sent;
        }
        ASSERT_EQ(segments.size(), 4u);
        {
            SimHost sim;
            configure(sim, encrypt);
            kernel_reset_alloc_count();
            for (const Bytes& s : segments)
                ASSERT_EQ(sim.stack_xmit(s), 0);
            one_by_one_allocs = kernel_alloc_count();
            one_by_one = sim.take_tx();
        }
        EXPECT_EQ(via_gso.size(), c.wire_frames);
        EXPECT_EQ(via_gso, one_by_one);
        EXPECT_EQ(gso_allocs, segment_allocs + one_by_one_allocs);
    }
}

} // namespace
