// Module start-up and shutdown: the debug levels, the order of the unload
// lines, creation's ungated lines, and that every load starts afresh and
// every unload leaves nothing behind.
#include "core_helpers.h"
#include "quv_dbg.h"

using namespace core_test;

namespace {

bool has_prefix(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The core's own lines on unload, whatever the level.
bool core_unload_line(const std::string& l)
{
    return has_prefix(l, "genquv") || l.find("Unloaded") != std::string::npos;
}

// An IPv4 frame from the peer, through the tunnel.
void learn_peer(SimHost& sim, u8 last)
{
    Mac src = kPeer;
    src[5] = last;
    sim.inject_rx(data_tunnel_frame(
        eth_frame(kHost, src, 0x0800, ipv4_packet({10, 0, 0, last}, {10, 0, 0, 9}, 17, udp_header(1, 2, pattern(8))))));
}

} // namespace

// Guards: a level table that is not the start-up one (the core at 3, every
// other part at 6).
TEST(Core, LevelsAfterLoad)
{
    SimHost sim;
    const s32 want[QUV_DBG_MODULES] = {3, 6, 6, 6, 6, 6};
    for (int i = 0; i < QUV_DBG_MODULES; ++i)
        EXPECT_EQ(dbgModuleLevels[i], want[i]) << "module " << i;
}

// Guards: start-up writing lines of its own, or creation's two ungated
// lines missing at the default levels.
TEST(Core, LoadWritesOnlyCreationsUngatedLines)
{
    SimHost sim(SimOptions{.load = false});
    sim.load();
    std::vector<std::string> core;
    for (const std::string& l : sim.log())
        if (has_prefix(l, "genquv") || has_prefix(l, "QUV") || has_prefix(l, "init_module"))
            core.push_back(l);
    ASSERT_EQ(core.size(), 2u) << sim.log_text();
    char want[128];
    snprintf(want, sizeof want, "genquv_create: QUV dev ptr = 0x%016lx, call gennet_setup\n",
             reinterpret_cast<unsigned long>(gpsQuvDev));
    EXPECT_EQ(core[0], want);
    EXPECT_EQ(core[1], "genquv_create: call register_gennetdev\n");
}

// Guards: lines of other parts after "Unloaded", or the ENTER line not
// first; and the version text not followed by one blank and the word.
TEST(Core, UnloadAtLevel5FramesEveryOtherLine)
{
    SimHost sim;
    sim.set_level(QUV_DBG_CORE, 5);
    for (int m = 1; m < QUV_DBG_MODULES; ++m)
        sim.set_level(m, 7);
    sim.clear_log();
    sim.unload();
    const auto& log = sim.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "genquv: cleanup_module: ENTER\n");
    EXPECT_EQ(log.back(), "quvmod.o: $Revision: 1.16 $ Unloaded\n");
    // Removal's own lines, each before the step it names.
    const std::vector<std::string> destroy = {
        "genquv_destroy: ENTER\n",
        "genquv_destroy: call unregister_gennetdev\n",
        "genquv_destroy: call gennet_unsetup\n",
        "genquv_destroy: bring down frameproc\n",
    };
    std::size_t next = 0;
    for (const std::string& l : log)
        if (next < destroy.size() && l == destroy[next])
            ++next;
    EXPECT_EQ(next, destroy.size()) << sim.log_text();
}

// Guards: creation's ENTER line ungated or at another level, and a missing
// frame processor configuration passing without its level-3 line. Start-up
// sets the core to 3 before creating, so creation is driven directly here.
TEST(Core, CreationLines)
{
    SimHost sim(SimOptions{.load = false});
    dbgModuleLevels[QUV_DBG_CORE] = 4;
    QuvDev* psDev = nullptr;
    ASSERT_EQ(genquv_create(&psDev, 0, gu8HwAddr), 0);
    EXPECT_FALSE(sim.logged("genquv_create: ENTER\n"));
    genquv_destroy(psDev);
    dbgModuleLevels[QUV_DBG_CORE] = 5;
    sim.clear_log();
    ASSERT_EQ(genquv_create(&psDev, 0, gu8HwAddr), 0);
    ASSERT_FALSE(sim.log().empty());
    EXPECT_EQ(sim.log().front(), "genquv_create: ENTER\n");
    genquv_destroy(psDev);

    // Each allocation of creation fails in turn until the configuration is
    // the one missing: the device stays, the failure is logged at level 3.
    bool bSeen = false;
    for (unsigned long n = 1; n < 64 && !bSeen; ++n) {
        dbgModuleLevels[QUV_DBG_CORE] = 3;
        sim.clear_log();
        kernel_reset_alloc_count();
        kernel_fail_alloc_nth(n);
        psDev = nullptr;
        const int rc = genquv_create(&psDev, 0, gu8HwAddr);
        kernel_fail_alloc_nth(0);
        if (psDev && !psFpCfg) {
            bSeen = true;
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(sim.logged("genquv_create: frameproc_init failed\n")) << sim.log_text();
        }
        genquv_destroy(psDev);
    }
    EXPECT_TRUE(bSeen) << "no allocation failure left the configuration missing";
    EXPECT_EQ(sim.leaks(), "");
}

// Guards: shutdown lines of the core that are not gated at level 5.
TEST(Core, UnloadAtDefaultLevelsWritesNothingOfTheCore)
{
    SimHost sim;
    sim.clear_log();
    sim.unload();
    for (const std::string& l : sim.log())
        EXPECT_FALSE(core_unload_line(l)) << l;
}

// Guards: entries left allocated at unload (shutdown must empty the table).
TEST(Core, UnloadReleasesLearnedEndpoints)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    for (u8 i = 1; i <= 5; ++i)
        learn_peer(sim, i);
    ASSERT_EQ(numHashEntries, 5);
    sim.unload();
    EXPECT_EQ(numHashEntries, 0);
    EXPECT_EQ(sim.leaks(), "");
}

// Guards: a load that inherits the previous load's levels, table, device or
// settings; and anything that accumulates across cycles.
TEST(Core, RepeatedLoadsStartFromStartUpValues)
{
    SimHost sim(SimOptions{.load = false});
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        sim.load();
        ASSERT_NE(gpsQuvDev, nullptr);
        ASSERT_NE(sim.quv0(), nullptr);
        EXPECT_EQ(memcmp(sim.quv0()->dev_addr, kQuv0Mac.data(), 6), 0);
        EXPECT_EQ(dbgModuleLevels[QUV_DBG_CORE], 3);
        EXPECT_EQ(dbgModuleLevels[QUV_DBG_EPDB], 6);
        EXPECT_EQ(numHashEntries, 0);
        EXPECT_EQ(giTimeout, HASH_DEFAULT_TIMEOUT);
        EXPECT_EQ(gpsQuvDev->sStats.tx_packets, 0u);
        // Traffic is off again: an IP frame from the stack goes nowhere.
        bind_eth1(sim);
        sim.stack_xmit(eth_frame(kPeer, kQuv0Mac, 0x0800, pattern(40)));
        EXPECT_TRUE(sim.take_tx().empty());

        // Leave something behind for the next load to forget.
        traffic_on(sim);
        learn_peer(sim, static_cast<u8>(cycle + 1));
        sim.stack_xmit(eth_frame(kPeer, kQuv0Mac, 0x0800, pattern(40)));
        EXPECT_EQ(sim.take_tx().size(), 1u);
        sim.set_level(QUV_DBG_CORE, 7);
        sim.set_level(QUV_DBG_EPDB, 0);
        sim.unload();
        ASSERT_EQ(sim.leaks(), "");
    }
}

// Guards: a device address that is not a locally administered unicast one.
TEST(Core, BuiltInAddressIsLocalUnicast)
{
    EXPECT_EQ(memcmp(gu8HwAddr, kQuv0Mac.data(), 6), 0);
    EXPECT_EQ(gu8HwAddr[0] & 0x01, 0) << "multicast bit";
    EXPECT_EQ(gu8HwAddr[0] & 0x02, 0x02) << "locally administered bit";
}
