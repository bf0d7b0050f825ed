// Network devices and packet taps: the two forms in which a tap sees
// frames, shared delivery to two taps, device references and their leak
// report, and gennet's virtual device between the stack and the driver.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "frames.h"
#include "gennet.h"
#include "kernel/host.h"
#include "simkernel.h"

namespace {

const Mac kEth1 = {0x02, 0x00, 0x00, 0x00, 0x00, 0xe1};
const Mac kPeer = mac("02:00:00:00:00:77");

// What a tap handler saw of one frame.
struct Seen {
    const sk_buff* skb;
    int users;
    bool softirq;
    long data_minus_mac;
    unsigned int len;
    u8 pkt_type;
    __be16 protocol;
    Bytes data;
};

struct TapRecord {
    packet_type pt{};
    std::vector<Seen> seen;
};

int record_tap(sk_buff* skb, net_device*, packet_type* pt, net_device*)
{
    auto* r = static_cast<TapRecord*>(pt->af_packet_priv);
    Bytes data(skb->len);
    skb_copy_bits(skb, 0, data.data(), static_cast<int>(skb->len));
    r->seen.push_back({skb, __atomic_load_n(&skb->users, __ATOMIC_ACQUIRE), in_softirq(),
                       static_cast<long>(skb->data - skb->mac_header), skb->len, skb->pkt_type, skb->protocol, data});
    kfree_skb(skb);
    return 0;
}

void add_tap(TapRecord& r, net_device* dev, u16 type = ETH_P_ALL)
{
    r.pt.type = htons(type);
    r.pt.dev = dev;
    r.pt.func = record_tap;
    r.pt.af_packet_priv = &r;
    dev_add_pack(&r.pt);
}

class NetTest : public ::testing::Test {
protected:
    SimKernel sim;
};

// Received frames reach a tap with data just after the Ethernet header and
// the mac header at it; the packet type follows the destination.
TEST_F(NetTest, ReceivedFramesReachTheTapAfterTheEthernetHeader)
{
    struct Case {
        const char* what;
        Mac dst;
        u8 pkt_type;
    };
    const Case cases[] = {
        {"to eth1", kEth1, PACKET_HOST},
        {"broadcast", mac("ff:ff:ff:ff:ff:ff"), PACKET_BROADCAST},
        {"multicast", mac("01:00:5e:00:00:01"), PACKET_MULTICAST},
        {"to someone else", mac("02:00:00:00:00:99"), PACKET_OTHERHOST},
    };
    TapRecord r;
    add_tap(r, sim.eth1());
    EXPECT_EQ(sim.eth1()->ptypes, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.seen.clear();
        const Bytes body = pattern(46);
        EXPECT_EQ(sim.inject_rx(eth_frame(c.dst, kPeer, 0x88b5, body)), 1);
        ASSERT_EQ(r.seen.size(), 1u);
        const Seen& s = r.seen[0];
        EXPECT_TRUE(s.softirq);
        EXPECT_EQ(s.data_minus_mac, 14);
        EXPECT_EQ(s.len, body.size());
        EXPECT_EQ(s.data, body);
        EXPECT_EQ(s.pkt_type, c.pkt_type);
        EXPECT_EQ(s.protocol, htons(0x88b5));
    }
    dev_remove_pack(&r.pt);
    EXPECT_EQ(sim.eth1()->ptypes, 0);
}

// A frame that arrives in pieces reaches the tap with the same bytes, the
// Ethernet header linear (frames whose header itself is split included).
TEST_F(NetTest, NonLinearFramesReachTheTapWhole)
{
    TapRecord r;
    add_tap(r, sim.eth1());
    const Bytes body = pattern(80);
    const Bytes frame = eth_frame(kEth1, kPeer, 0x0800, body);
    for (std::size_t frag : {std::size_t{30}, frame.size() - 10}) {
        SCOPED_TRACE(frag);
        r.seen.clear();
        kernel_reset_alloc_count();
        EXPECT_EQ(sim.inject_rx_nonlinear(frame, frag), 1);
        EXPECT_EQ(kernel_alloc_count(), 0u);
        ASSERT_EQ(r.seen.size(), 1u);
        EXPECT_EQ(r.seen[0].data, body);
        EXPECT_EQ(r.seen[0].data_minus_mac, 14);
    }
    dev_remove_pack(&r.pt);
}

// A frame shorter than an Ethernet header is no frame: nobody gets it.
TEST_F(NetTest, RuntFramesAreNotDelivered)
{
    TapRecord r;
    add_tap(r, sim.eth1());
    EXPECT_EQ(sim.inject_rx(pattern(13)), 0);
    EXPECT_EQ(sim.inject_rx(pattern(14)), 1);
    EXPECT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].len, 0u);
    dev_remove_pack(&r.pt);
}

// Frames sent on the interface reach its taps as a copy with data at the
// Ethernet header, marked outgoing, and then the wire.
TEST_F(NetTest, SentFramesReachTheTapAtTheEthernetHeaderAndTheWire)
{
    TapRecord r;
    add_tap(r, sim.eth1());
    const Bytes frame = eth_frame(kPeer, kEth1, 0x0806, pattern(28));
    sk_buff* skb = skb_from(frame);
    skb->dev = sim.eth1();
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_TRUE(r.seen[0].softirq);
    EXPECT_EQ(r.seen[0].data_minus_mac, 0);
    EXPECT_EQ(r.seen[0].data, frame);
    EXPECT_EQ(r.seen[0].pkt_type, PACKET_OUTGOING);
    EXPECT_EQ(r.seen[0].protocol, htons(0x0806));
    const auto wire = sim.take_tx();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], frame);
    // Another program's frame on the interface looks the same to the tap.
    r.seen.clear();
    EXPECT_EQ(kernel_netif_outgoing(sim.eth1(), frame.data(), frame.size()), 1);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].data, frame);
    EXPECT_EQ(r.seen[0].pkt_type, PACKET_OUTGOING);
    dev_remove_pack(&r.pt);
}

// With two taps both get the same buffer, each owning one reference: a
// handler that changes it must clone first.
TEST_F(NetTest, TwoTapsShareOneBuffer)
{
    TapRecord a, b;
    add_tap(a, sim.eth1());
    add_tap(b, sim.eth1());
    EXPECT_EQ(sim.inject_rx(eth_frame(kEth1, kPeer, 0x0800, pattern(40))), 2);
    ASSERT_EQ(a.seen.size(), 1u);
    ASSERT_EQ(b.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].skb, b.seen[0].skb);
    // The first handler called holds one of two references.
    EXPECT_EQ(std::max(a.seen[0].users, b.seen[0].users), 2);
    EXPECT_EQ(std::min(a.seen[0].users, b.seen[0].users), 1);
    dev_remove_pack(&a.pt);
    dev_remove_pack(&b.pt);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// A tap for one protocol sees only received frames of that protocol.
TEST_F(NetTest, ProtocolTapSeesOnlyItsProtocol)
{
    TapRecord r;
    add_tap(r, sim.eth1(), ETH_P_PAE);
    EXPECT_EQ(sim.inject_rx(eth_frame(kEth1, kPeer, 0x0800, pattern(40))), 0);
    EXPECT_EQ(sim.inject_rx(eth_frame(kEth1, kPeer, ETH_P_PAE, pattern(40))), 1);
    EXPECT_EQ(r.seen.size(), 1u);
    dev_remove_pack(&r.pt);
}

TEST_F(NetTest, RemovingAnUnregisteredTapWarnsAndChangesNothing)
{
    TapRecord r, stranger;
    add_tap(r, sim.eth1());
    dev_remove_pack(&stranger.pt);
    char line[64];
    snprintf(line, sizeof line, "<4>dev_remove_pack: %016lx not found.\n",
             reinterpret_cast<unsigned long>(&stranger.pt));
    EXPECT_TRUE(sim.logged(line)) << sim.log_text();
    EXPECT_EQ(kernel_get_counts().ptypes, 1);
    EXPECT_EQ(sim.inject_rx(eth_frame(kEth1, kPeer, 0x0800, pattern(40))), 1);
    dev_remove_pack(&r.pt);
    EXPECT_EQ(kernel_get_counts().ptypes, 0);
}

// A reference the module forgets to give back must show, by name.
TEST_F(NetTest, DeviceReferencesAreCountedAndNamedInTheLeakReport)
{
    EXPECT_EQ(dev_get_by_name("eth9"), nullptr);
    net_device* dev = dev_get_by_name("eth1");
    ASSERT_EQ(dev, sim.eth1());
    dev_hold(dev);
    EXPECT_EQ(kernel_get_counts().dev_refs, 2);
    EXPECT_EQ(kernel_leak_report(), "2 device references on eth1");
    dev_put(dev);
    dev_put(dev);
    EXPECT_EQ(kernel_leak_report(), "");
    EXPECT_DEATH(dev_put(dev), "BUG: dev_put");
}

net_device* resolve_eth2(const char* name)
{
    static const u8 kMac[6] = {2, 0, 0, 0, 0, 0xe2};
    return strcmp(name, "eth2") == 0 ? kernel_add_interface("eth2", kMac, nullptr, nullptr) : nullptr;
}

// The Linux host opens interfaces on demand through the resolver.
TEST_F(NetTest, UnknownNamesAreAskedOfTheResolver)
{
    kernel_set_dev_resolver(resolve_eth2);
    net_device* dev = dev_get_by_name("eth2");
    kernel_set_dev_resolver(nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, "eth2");
    EXPECT_EQ(dev->refcnt, 1);
    dev_put(dev);
    kernel_remove_interface(dev);
}

int gTapsNow = -1, gWoken;
void on_taps(net_device*, int taps) { gTapsNow = taps; }
void on_woken(net_device*) { ++gWoken; }
const net_device_host_ops kCountingOps = {nullptr, nullptr, on_woken, on_taps};

// The Linux host opens its packet socket only while a tap is bound, and
// restarts a TAP reader when the driver wakes its queue: both hear of it.
TEST_F(NetTest, HostHearsOfTapChangesAndQueueWakeUps)
{
    static const u8 kMac[6] = {2, 0, 0, 0, 0, 0xe3};
    net_device* dev = kernel_add_interface("eth3", kMac, &kCountingOps, nullptr);
    ASSERT_NE(dev, nullptr);
    gWoken = 0;
    TapRecord r;
    add_tap(r, dev);
    EXPECT_EQ(gTapsNow, 1);
    dev_remove_pack(&r.pt);
    EXPECT_EQ(gTapsNow, 0);
    netif_wake_queue(dev); // not stopped: nothing to tell
    EXPECT_EQ(gWoken, 0);
    netif_stop_queue(dev);
    netif_wake_queue(dev);
    EXPECT_EQ(gWoken, 1);
    EXPECT_FALSE(netif_queue_stopped(dev));
    kernel_remove_interface(dev);
    EXPECT_EQ(kernel_find_netdev("eth3"), nullptr);
}

// A frame sent without a device is dropped, not lost in a leak.
TEST_F(NetTest, TransmitWithoutDeviceFreesTheFrame)
{
    sk_buff* skb = alloc_skb(60, GFP_ATOMIC);
    skb_put(skb, 60);
    EXPECT_EQ(dev_queue_xmit(skb), -ENODEV);
    EXPECT_EQ(kernel_get_counts().skbs, 0);
}

// ---- gennet -----------------------------------------------------------------

struct TxSeen {
    bool softirq;
    long data_minus_mac;
    Bytes frame;
};
std::vector<TxSeen> gTx;
int gOpened, gClosed;

int tx_cb(GennetDev*, sk_buff* skb)
{
    Bytes b(skb->len);
    skb_copy_bits(skb, 0, b.data(), static_cast<int>(skb->len));
    gTx.push_back({in_softirq(), static_cast<long>(skb->data - skb->mac_header), b});
    kfree_skb(skb);
    return 0;
}
int open_cb(GennetDev*) { return ++gOpened, 0; }
int close_cb(GennetDev*) { return ++gClosed, 0; }

GennetDev* make_gennet()
{
    net_device* dev = gennet_setup("quv%d");
    if (!dev)
        return nullptr;
    auto* psDev = static_cast<GennetDev*>(netdev_priv(dev));
    psDev->pfnTxEthFrame = tx_cb;
    psDev->pfnOpen = open_cb;
    psDev->pfnClose = close_cb;
    return psDev;
}

class GennetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTx.clear();
        gOpened = gClosed = 0;
    }
    SimKernel sim;
};

TEST_F(GennetTest, DevicesAreNamedFromThePatternLowestFreeFirst)
{
    GennetDev* a = make_gennet();
    ASSERT_NE(a, nullptr);
    auto zeroed = [](const GennetDev* d) {
        return d->u32GennetFlag == 0 && d->sStats.rx_packets == 0 && d->au8GennetPriv[0] == 0;
    };
    EXPECT_TRUE(zeroed(a));
    EXPECT_STREQ(a->psNetDev->name, "quv%d");
    ASSERT_EQ(register_gennetdev(a), 0);
    EXPECT_STREQ(a->psNetDev->name, "quv0");
    EXPECT_EQ(sim.quv0(), a->psNetDev);
    GennetDev* b = make_gennet();
    ASSERT_EQ(register_gennetdev(b), 0);
    EXPECT_STREQ(b->psNetDev->name, "quv1");
    unregister_gennetdev(a);
    gennet_unsetup(a);
    GennetDev* c = make_gennet();
    ASSERT_EQ(register_gennetdev(c), 0);
    EXPECT_STREQ(c->psNetDev->name, "quv0");
    unregister_gennetdev(b);
    gennet_unsetup(b);
    unregister_gennetdev(c);
    gennet_unsetup(c);
    EXPECT_EQ(kernel_get_counts().netdev_allocs, 0);
}

// The stack's transmit reaches the driver's callback in softirq context,
// data at the Ethernet header; a stopped queue refuses it.
TEST_F(GennetTest, StackTransmitReachesTheCallbackUnlessTheQueueIsStopped)
{
    GennetDev* d = make_gennet();
    ASSERT_EQ(register_gennetdev(d), 0);
    const Bytes frame = eth_frame(kPeer, mac("02:00:00:00:00:10"), 0x0800, pattern(64));
    EXPECT_EQ(sim.stack_xmit(frame), NETDEV_TX_OK);
    ASSERT_EQ(gTx.size(), 1u);
    EXPECT_TRUE(gTx[0].softirq);
    EXPECT_EQ(gTx[0].data_minus_mac, 0);
    EXPECT_EQ(gTx[0].frame, frame);
    netif_stop_queue(d->psNetDev);
    EXPECT_TRUE(netif_queue_stopped(d->psNetDev));
    EXPECT_EQ(sim.stack_xmit(frame), -EBUSY);
    EXPECT_EQ(gTx.size(), 1u);
    netif_wake_queue(d->psNetDev);
    EXPECT_EQ(sim.stack_xmit(frame), NETDEV_TX_OK);
    EXPECT_EQ(gTx.size(), 2u);
    unregister_gennetdev(d);
    gennet_unsetup(d);
}

// Frames the driver passes up arrive in the stack whole and are counted;
// a runt is dropped and counted as such.
TEST_F(GennetTest, ReceivedFramesReachTheStack)
{
    GennetDev* d = make_gennet();
    ASSERT_EQ(register_gennetdev(d), 0);
    const Bytes frame = eth_frame(mac("02:00:00:00:00:10"), kPeer, 0x0800, pattern(50));
    sk_buff* skb = skb_from(frame);
    EXPECT_EQ(gennetdev_rx(d, skb), 0);
    const auto up = sim.take_stack_rx();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0], frame);
    EXPECT_EQ(d->sStats.rx_packets, 1u);
    EXPECT_EQ(d->sStats.rx_bytes, frame.size());
    sk_buff* runt = alloc_skb(10, GFP_ATOMIC);
    skb_put(runt, 10);
    gennetdev_rx(d, runt);
    EXPECT_TRUE(sim.take_stack_rx().empty());
    EXPECT_EQ(d->sStats.rx_dropped, 1u);
    EXPECT_EQ(d->sStats.rx_packets, 1u);
    unregister_gennetdev(d);
    gennet_unsetup(d);
}

// Bringing the device up and down calls the driver's open and close;
// unregistering a device that is up closes it.
TEST_F(GennetTest, OpenAndCloseReachTheCallbacks)
{
    GennetDev* d = make_gennet();
    ASSERT_EQ(register_gennetdev(d), 0);
    EXPECT_EQ(sim.quv0_up(), 0);
    EXPECT_EQ(gOpened, 1);
    EXPECT_EQ(sim.quv0_down(), 0);
    EXPECT_EQ(gClosed, 1);
    EXPECT_EQ(sim.quv0_up(), 0);
    unregister_gennetdev(d);
    EXPECT_EQ(gClosed, 2);
    gennet_unsetup(d);
}

// A device left registered shows in the leak report by name.
TEST_F(GennetTest, ARegisteredDeviceLeftBehindIsReported)
{
    GennetDev* d = make_gennet();
    ASSERT_EQ(register_gennetdev(d), 0);
    EXPECT_EQ(kernel_leak_report(), "1 registered network device (quv0)");
    unregister_gennetdev(d);
    EXPECT_EQ(kernel_leak_report(), "1 unfreed network device (quv0)");
    gennet_unsetup(d);
    EXPECT_EQ(kernel_leak_report(), "");
}

// A reference kept past the device's release must still show by name.
TEST(GennetLeak, AReferenceKeptPastTheReleaseIsReported)
{
    EXPECT_NONFATAL_FAILURE(
        {
            SimKernel s(SimOptions{.eth1 = false});
            GennetDev* d = make_gennet();
            register_gennetdev(d);
            dev_get_by_name("quv0");
            unregister_gennetdev(d);
            gennet_unsetup(d);
        },
        "1 device reference on quv0, 1 unfreed network device (quv0)");
}

} // namespace
