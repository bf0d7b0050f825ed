// The virtual device quv0: the traffic gate in both directions (EAPoL
// always passes), the counters, refused transmits, the three receive routes,
// short frames, and the queue and address operations.
#include "core_helpers.h"
#include "frameproc.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "tunnel_frame.h"

using namespace core_test;

namespace {

constexpr u16 kEapol = 0x888E;

Bytes arp_request()
{
    return eth_frame(mac("ff:ff:ff:ff:ff:ff"), kQuv0Mac, 0x0806,
                     arp_packet(1, kQuv0Mac, {10, 0, 0, 1}, Mac{}, {10, 0, 0, 2}));
}
Bytes eapol_from_unit() { return eth_frame(kRadio, kQuv0Mac, kEapol, pattern(60)); }
Bytes ip_from_unit(std::size_t body) { return eth_frame(kPeer, kQuv0Mac, 0x0800, pattern(body)); }
Bytes ip_from_peer()
{
    return eth_frame(kQuv0Mac, kPeer, 0x0800,
                     ipv4_packet({10, 0, 0, 5}, {10, 0, 0, 1}, 17, udp_header(7, 9, pattern(20))));
}

const net_device_stats& stats() { return gpsQuvDev->sStats; }

} // namespace

// Guards: traffic-off gate letting non-EAPoL frames through or counting them.
TEST(VdevTx, TrafficOffDropsArpWithItsLine)
{
    SimHost sim;
    bind_eth1(sim);
    sim.set_level(QUV_DBG_CORE, 6);
    EXPECT_EQ(sim.stack_xmit(arp_request()), 0);
    EXPECT_TRUE(sim.logged("genquv_txethframe: Interface disabled, dropping\n"));
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(stats().tx_packets, 0u);
    EXPECT_EQ(stats().tx_bytes, 0u);
}

// Guards: EAPoL stopped by the traffic gate, and tx_bytes counting the
// tunnel frame instead of the stack's.
TEST(VdevTx, TrafficOffStillSendsEapolAndCountsIt)
{
    SimHost sim;
    bind_eth1(sim);
    const Bytes f = eapol_from_unit();
    EXPECT_EQ(sim.stack_xmit(f), 0);
    const auto wire = sim.take_tx();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(slice(wire[0], FP_HDR_LEN), f) << "the stack's frame is the tunnel payload";
    EXPECT_EQ(stats().tx_packets, 1u);
    EXPECT_EQ(stats().tx_bytes, f.size());
}

// Guards: counting fragments or tunnel bytes instead of the stack's frame.
TEST(VdevTx, SplitFrameCountsOncePerStackFrame)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    const Bytes small = ip_from_unit(100);
    const Bytes big = ip_from_unit(1500);
    EXPECT_EQ(sim.stack_xmit(small), 0);
    EXPECT_EQ(sim.stack_xmit(big), 0);
    EXPECT_EQ(sim.take_tx().size(), 3u) << "one whole frame and two fragments";
    EXPECT_EQ(stats().tx_packets, 2u);
    EXPECT_EQ(stats().tx_bytes, small.size() + big.size());
}

// Guards: a refused transmit counted, unlogged, or reported to the stack.
TEST(VdevTx, RefusedTransmitLogsItsCode)
{
    struct Case {
        const char* name;
        bool bind;
        bool encrypt;
        Bytes frame;
        const char* line;
    };
    const Case cases[] = {
        {"unbound", false, false, eapol_from_unit(),
         "genquv_txethframe: Error sending frame to frameproc, code = -19\n"},
        {"encryption without a key", true, true, ip_from_unit(64),
         "genquv_txethframe: Error sending frame to frameproc, code = -14\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimHost sim;
        if (c.bind)
            bind_eth1(sim);
        traffic_on(sim);
        if (c.encrypt) {
            const u8 on = 1;
            ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &on), 0);
        }
        sim.clear_log();
        EXPECT_EQ(sim.stack_xmit(c.frame), 0);
        EXPECT_TRUE(sim.logged(c.line)) << sim.log_text();
        EXPECT_EQ(genquv_txethframe(gpsQuvDev, exact_skb(c.frame)), 0) << "the callback itself reports success";
        EXPECT_TRUE(sim.take_tx().empty());
        EXPECT_EQ(stats().tx_packets, 0u);
        EXPECT_EQ(stats().tx_bytes, 0u);
    }
}

// Guards: reading the Ethernet type of a frame too short to have one.
TEST(VdevTx, RuntFromTheStackIsDroppedAndCounted)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    for (std::size_t len : {0u, 1u, 12u, 13u}) {
        SCOPED_TRACE(len);
        sk_buff* skb = exact_skb(pattern(len), len);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(genquv_txethframe(gpsQuvDev, skb), 0);
    }
    EXPECT_TRUE(sim.take_tx().empty());
    EXPECT_EQ(stats().tx_packets, 0u);
    EXPECT_EQ(stats().tx_dropped, 4u);
}

// Guards: EAPoL for this unit reaching the stack or the table instead of
// the security device.
TEST(VdevRx, EapolForThisUnitGoesToTheSecurityDeviceOnly)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    SimFile sec(QUVSEC_MAJOR_NUM);
    ASSERT_TRUE(sec.is_open());
    const Bytes f = eth_frame(kQuv0Mac, kPeer, kEapol, pattern(50));
    sim.inject_rx(data_tunnel_frame(f));
    EXPECT_TRUE(sim.take_stack_rx().empty());
    EXPECT_FALSE(learned(kPeer));
    Bytes got;
    EXPECT_EQ(sec.read(2000, &got), static_cast<long>(f.size()));
    EXPECT_EQ(got, f);
}

// Guards: the traffic gate applied to EAPoL for other units, or not applied
// to other frames; and accepted frames not learned.
TEST(VdevRx, RoutesByTypeAddressAndTrafficSwitch)
{
    const Bytes eapolOther = eth_frame(kHost, kPeer, kEapol, pattern(50));
    struct Case {
        const char* name;
        bool traffic;
        Bytes frame;
        bool up;
        const char* line; // at core level 7
    };
    const Case cases[] = {
        {"EAPoL for another unit, traffic off", false, eapolOther, true,
         "genquv_rx_cb: EAPoL frame in, but not for this unit.\n"},
        {"IP, traffic off", false, ip_from_peer(), false, "genquv_rx_cb: Interface disabled, drop.\n"},
        {"IP, traffic on", true, ip_from_peer(), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimHost sim;
        bind_eth1(sim);
        if (c.traffic)
            traffic_on(sim);
        sim.set_level(QUV_DBG_CORE, 7);
        sim.inject_rx(data_tunnel_frame(c.frame));
        const auto up = sim.take_stack_rx();
        ASSERT_EQ(up.size(), c.up ? 1u : 0u);
        if (c.up) {
            EXPECT_EQ(up[0], c.frame);
        }
        EXPECT_EQ(learned(kPeer).has_value(), c.up);
        if (c.line) {
            EXPECT_TRUE(sim.logged(c.line)) << sim.log_text();
        }
    }
}

// Guards: a data frame shorter than an Ethernet header read past its end
// (the sanitizer build sees any such read), passed up, or leaked.
TEST(VdevRx, RuntDataFrameIsDroppedBeforeAnyRead)
{
    SimHost sim;
    traffic_on(sim);
    for (std::size_t len : {0u, 5u, 13u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(genquv_rx_cb(psFpCfg, exact_skb(pattern(len), len)), 0);
    }
    EXPECT_TRUE(sim.take_stack_rx().empty());
    EXPECT_EQ(numHashEntries, 0);
    EXPECT_EQ(stats().rx_dropped, 3u);
}

// Guards: a queue left stopped after creation or after an address change,
// and an address change that copies fewer than 32 bytes.
TEST(Vdev, AddressChangeCopies32BytesAndWakesTheQueue)
{
    SimHost sim;
    u8 addr[MAX_ADDR_LEN];
    for (int i = 0; i < MAX_ADDR_LEN; ++i)
        addr[i] = static_cast<u8>(0xA0 + i);
    genquv_set_wrlsHwAddr(gpsQuvDev, addr);
    EXPECT_EQ(memcmp(sim.quv0()->dev_addr, addr, MAX_ADDR_LEN), 0);
    EXPECT_FALSE(netif_queue_stopped(sim.quv0()));
}

// Guards: the state switch inverted or not reaching the kernel's queue.
TEST(Vdev, SetStateStopsAndWakesTheTransmitQueue)
{
    SimHost sim;
    bind_eth1(sim);
    EXPECT_FALSE(netif_queue_stopped(sim.quv0())) << "woken after registration";
    genquv_set_state(gpsQuvDev, 1);
    EXPECT_EQ(sim.stack_xmit(eapol_from_unit()), -EBUSY);
    genquv_set_state(gpsQuvDev, 0);
    EXPECT_EQ(sim.stack_xmit(eapol_from_unit()), 0);
    EXPECT_EQ(sim.take_tx().size(), 1u);
}

// Guards: the callbacks' lines at the wrong level or missing.
TEST(Vdev, CallbacksLogAtTheirLevels)
{
    SimHost sim;
    EXPECT_EQ(gpsQuvDev->u32GennetFlag, 1u);
    EXPECT_EQ(gpsQuvDev->pfnTxEthFrame, &genquv_txethframe);
    sim.set_level(QUV_DBG_CORE, 4);
    EXPECT_EQ(sim.quv0_up(), 0);
    EXPECT_EQ(sim.quv0_down(), 0);
    EXPECT_FALSE(sim.logged("genquv_open: MOD_INC_USE_COUNT\n"));
    sim.set_level(QUV_DBG_CORE, 5);
    EXPECT_EQ(sim.quv0_up(), 0);
    EXPECT_EQ(sim.quv0_down(), 0);
    gpsQuvDev->pfnReset(gpsQuvDev);
    EXPECT_TRUE(sim.logged("genquv_open: MOD_INC_USE_COUNT\n"));
    EXPECT_TRUE(sim.logged("genquv_close: MOD_DEC_USE_COUNT\n"));
    EXPECT_TRUE(sim.logged("genquv_reset: ENTER\n"));
    EXPECT_EQ(gpsQuvDev->pfnMlmeRequest(gpsQuvDev, nullptr), 0);
    EXPECT_FALSE(sim.logged("genquv_mlmerequest: ENTER\n"));
    sim.set_level(QUV_DBG_CORE, 7);
    gpsQuvDev->pfnMlmeRequest(gpsQuvDev, nullptr);
    EXPECT_TRUE(sim.logged("genquv_mlmerequest: ENTER\n"));
}

// Guards: a frame arriving during shutdown delivered to the record that
// gennet has already released.
TEST(Vdev, ReceiveAfterTheDeviceWentIsDropped)
{
    SimHost sim;
    traffic_on(sim);
    // What genquv_destroy does first: the receive path loses its parent.
    void* parent = psFpCfg->pvParent;
    psFpCfg->pvParent = nullptr;
    EXPECT_EQ(genquv_rx_cb(psFpCfg, exact_skb(ip_from_peer())), 0);
    psFpCfg->pvParent = parent;
    EXPECT_TRUE(sim.take_stack_rx().empty());
    EXPECT_EQ(numHashEntries, 0);
}
