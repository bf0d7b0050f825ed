// Frame processor configuration and interface binding.
#include "fp_fixture.h"

using namespace fptest;

namespace {

long refs() { return kernel_get_counts().dev_refs; }
long taps() { return kernel_get_counts().ptypes; }

// Guards the start-up values and the lifecycle lines, on a frame processor
// made here (the module not loaded).
TEST(FrameprocCfg, DefaultsAfterInitAndExitLines)
{
    SimHost sim(SimOptions{.load = false});
    sim.set_level(QUV_DBG_FRAMEPROC, 7);
    gu16FragID = 77;
    FpCfg* cfg = frameproc_init(fake_parent(), capture_rx);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg, psFpCfg);
    EXPECT_TRUE(sim.logged("frameproc_init: ENTER\n"));
    EXPECT_EQ(cfg->u8Encrypt, 0);
    EXPECT_EQ(cfg->u8Compress, 0);
    EXPECT_EQ(cfg->u8Enabled, 0);
    EXPECT_EQ(cfg->u32MaxPyld, 1492u);
    EXPECT_EQ(cfg->pfnRxCb, &capture_rx);
    EXPECT_EQ(cfg->pvParent, fake_parent());
    EXPECT_EQ(cfg->sPktType.dev, nullptr);
    EXPECT_EQ(cfg->sKey.key_set, 0);
    EXPECT_EQ(cfg->sKey2.key_set, 0);
    for (u8 b : cfg->au8SeqAddr)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(gu16FragID, 1);
    EXPECT_EQ(kernel_get_counts().timers, 1); // the fragment store's
    EXPECT_EQ(tx(plain_frame(100)), -19);

    // Shutdown without a binding touches no interface.
    sim.clear_log();
    frameproc_exit();
    EXPECT_EQ(psFpCfg, nullptr);
    ASSERT_EQ(sim.log().size(), 1u);
    EXPECT_EQ(sim.log()[0], "frameproc_exit: ENTER\n");
    EXPECT_EQ(kernel_get_counts().timers, 0);
    EXPECT_EQ(refs(), 0);

    sim.clear_log();
    frameproc_exit();
    ASSERT_EQ(sim.log().size(), 2u);
    EXPECT_EQ(sim.log()[1], "frameproc_exit(): psFpCfg = NULL");
}

// The module's own configuration after load: the virtual device's record
// and callback.
TEST(FrameprocCfg, ModuleConfigurationAfterLoad)
{
    SimHost sim;
    ASSERT_NE(psFpCfg, nullptr);
    EXPECT_EQ(psFpCfg->pvParent, gpsQuvDev);
    EXPECT_EQ(psFpCfg->pfnRxCb, &genquv_rx_cb);
    EXPECT_EQ(psFpCfg->u32MaxPyld, 1492u);
    EXPECT_EQ(psFpCfg->sPktType.dev, nullptr);
    EXPECT_EQ(gu16FragID, 1);
}

// Without memory for the record: the store still starts, every path copes
// with the missing record.
TEST(FrameprocCfg, InitWithoutMemory)
{
    SimHost sim(SimOptions{.load = false});
    sim.set_level(QUV_DBG_FRAMEPROC, 7);
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(frameproc_init(fake_parent(), capture_rx), nullptr);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(psFpCfg, nullptr);
    EXPECT_EQ(kernel_get_counts().timers, 1);
    sim.clear_log();
    EXPECT_EQ(frameproc_set_if("eth1", 4), -19);
    EXPECT_EQ(frameproc_remove_if("eth1", 4), -19);
    EXPECT_TRUE(sim.lines_with("does not exist").empty()); // eth1 does exist
    EXPECT_EQ(refs(), 0);
    EXPECT_EQ(tx(plain_frame(100)), -19);
    EXPECT_TRUE(sim.logged("frameproc_tx: Device Not configured\n"));
    frameproc_exit();
    EXPECT_TRUE(sim.logged("frameproc_exit(): psFpCfg = NULL"));
    EXPECT_EQ(kernel_get_counts().timers, 0);
    EXPECT_EQ(refs(), 0);
}

// Guards the binding errors: -22 without a lookup or a line, -19 with the
// level-3 line; nothing changes.
TEST(FrameprocCfg, BindingErrors)
{
    FpWorld w(FpOptions{.bind = false});
    EXPECT_EQ(frameproc_set_if("abcdefghijklmnop", 16), -22);
    EXPECT_EQ(frameproc_set_if("eth1", -1), -22);
    ASSERT_EQ(w.sim.log().size(), 2u);
    EXPECT_EQ(w.sim.log()[0], "frameproc_set_if: ENTER\n");
    EXPECT_EQ(w.sim.log()[1], "frameproc_set_if: ENTER\n");

    w.sim.set_level(QUV_DBG_FRAMEPROC, 3);
    w.sim.clear_log();
    EXPECT_EQ(frameproc_set_if("eth9", 4), -19);
    EXPECT_EQ(frameproc_remove_if("eth9", 4), -19);
    EXPECT_EQ(frameproc_remove_if("abcdefghijklmnopq", 17), -19);
    ASSERT_EQ(w.sim.log().size(), 3u);
    EXPECT_EQ(w.sim.log()[0], "<6>frameproc_set_if() interface 'eth9' does not exist.\n");
    EXPECT_EQ(w.sim.log()[1], "<6>frameproc_remove_if() interface 'eth9' does not exist.\n");
    EXPECT_EQ(w.sim.log()[2], "<6>frameproc_remove_if() interface 'abcdefghijklmnopq' does not exist.\n");
    w.sim.set_level(QUV_DBG_FRAMEPROC, 2);
    w.sim.clear_log();
    EXPECT_EQ(frameproc_set_if("eth9", 4), -19);
    EXPECT_TRUE(w.sim.log().empty());
    EXPECT_EQ(taps(), 0);
    EXPECT_EQ(refs(), 0);
    EXPECT_EQ(psFpCfg->sPktType.dev, nullptr);
}

// Guards the binding states: one tap and one reference whatever the order
// of binds and unbinds, and the interface kept while unhooked.
TEST(FrameprocCfg, BindUnbindRebindKeepsOneTapAndOneReference)
{
    FpWorld w(FpOptions{.bind = false, .level = 6});
    EXPECT_EQ(frameproc_set_if("eth1xyz", 4), 0); // the first 4 characters
    EXPECT_TRUE(w.sim.logged("<6>frameproc_set_if() added 'eth1' to frameproc\n"));
    EXPECT_EQ(taps(), 1);
    EXPECT_EQ(refs(), 1);
    EXPECT_EQ(psFpCfg->sPktType.dev, w.sim.eth1());
    EXPECT_EQ(psFpCfg->sPktType.type, cpu_to_be16(ETH_P_ALL));

    EXPECT_EQ(frameproc_set_if("eth1", 4), 0); // while bound
    EXPECT_EQ(taps(), 1);
    EXPECT_EQ(refs(), 1);

    w.sim.clear_log();
    EXPECT_EQ(frameproc_remove_if("eth1", 4), 0);
    EXPECT_TRUE(w.sim.logged("<6>frameproc_remove_if() interface 'eth1' removed from list\n"));
    EXPECT_EQ(taps(), 0);
    EXPECT_EQ(refs(), 1); // unhooked: still the tap's interface
    EXPECT_EQ(frameproc_remove_if("eth1", 4), 0);
    EXPECT_TRUE(w.sim.lines_with("dev_remove_pack").empty()); // never unregistered twice

    EXPECT_EQ(frameproc_set_if("eth1", 4), 0);
    EXPECT_EQ(taps(), 1);
    EXPECT_EQ(refs(), 1);
    w.sim.inject_rx(tunnel_frame(TunnelHdr{kPeerB, kPeerA}, plain_frame(60)));
    EXPECT_EQ(delivered().size(), 1u);
}

// Binding another interface moves the tap and releases the first one.
TEST(FrameprocCfg, RebindingToAnotherInterface)
{
    FpWorld w;
    const u8 mac2[6] = {2, 0, 0, 0, 0, 0xe2};
    net_device* eth2 = kernel_add_interface("eth2", mac2, nullptr, nullptr);
    ASSERT_NE(eth2, nullptr);
    EXPECT_EQ(frameproc_set_if("eth2", 4), 0);
    EXPECT_EQ(taps(), 1);
    EXPECT_EQ(refs(), 1);
    const Bytes wire = tunnel_frame(TunnelHdr{kPeerB, kPeerA}, plain_frame(60));
    w.sim.inject_rx(wire);
    EXPECT_TRUE(delivered().empty());
    kernel_netif_receive(eth2, wire.data(), wire.size());
    EXPECT_EQ(delivered().size(), 1u);
    // Unhooked from eth2, then bound to eth1 again.
    EXPECT_EQ(frameproc_remove_if("eth2", 4), 0);
    EXPECT_EQ(frameproc_set_if("eth1", 4), 0);
    EXPECT_EQ(refs(), 1);
    EXPECT_EQ(psFpCfg->sPktType.dev, w.sim.eth1());
    kernel_remove_interface(eth2);
}

// Guards shutdown with a binding: tap removed, reference released.
TEST(FrameprocCfg, ExitReleasesTheBinding)
{
    SimHost sim(SimOptions{.load = false});
    ASSERT_NE(frameproc_init(fake_parent(), capture_rx), nullptr);
    ASSERT_EQ(frameproc_set_if("eth1", 4), 0);
    EXPECT_EQ(refs(), 1);
    frameproc_exit();
    EXPECT_EQ(taps(), 0);
    EXPECT_EQ(refs(), 0);
    // And after unbinding: the unhooked tap's reference goes too.
    ASSERT_NE(frameproc_init(fake_parent(), capture_rx), nullptr);
    ASSERT_EQ(frameproc_set_if("eth1", 4), 0);
    ASSERT_EQ(frameproc_remove_if("eth1", 4), 0);
    frameproc_exit();
    EXPECT_EQ(refs(), 0);
    EXPECT_TRUE(sim.lines_with("dev_remove_pack").empty());
}

} // namespace
