// The status entry /proc/quv: every setting read back as set through the
// control devices, the counters moving as frames of each kind pass (frames
// built by hand or sent by the module itself and fed back), and never any
// key material.
#include <map>
#include <sstream>

#include "core_helpers.h"
#include "frameproc.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "tunnel_frame.h"

using namespace core_test;

namespace {

using Status = std::map<std::string, std::string>;

std::string status_text()
{
    std::string text;
    EXPECT_EQ(kernel_proc_read("quv", &text), 0);
    return text;
}

// The "name value" lines as a map; a malformed or repeated line fails.
Status status()
{
    Status s;
    std::istringstream in(status_text());
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        EXPECT_NE(sp, std::string::npos) << "line without a value: '" << line << "'";
        if (sp == std::string::npos)
            continue;
        EXPECT_TRUE(s.emplace(line.substr(0, sp), line.substr(sp + 1)).second) << "repeated: " << line;
    }
    return s;
}

unsigned long num(const Status& s, const std::string& name)
{
    auto it = s.find(name);
    EXPECT_NE(it, s.end()) << name;
    return it == s.end() ? ~0ul : std::stoul(it->second);
}

// How each counter moved between two reads; names absent from 'want'
// must not have moved.
void expect_moved(const Status& before, const Status& after, const std::map<std::string, unsigned long>& want)
{
    for (const auto& [name, value] : after) {
        if (name == "version" || before.count(name) == 0 || value.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (name.rfind("quv0_", 0) == 0 && name.find("_bytes") != std::string::npos)
            continue; // byte counts are checked where they matter
        if (name.rfind("key", 0) == 0 || name.rfind("debug_", 0) == 0 || name == "max_payload" || name == "quv0_mtu")
            continue;
        auto it = want.find(name);
        const unsigned long delta = std::stoul(value) - std::stoul(before.at(name));
        EXPECT_EQ(delta, it == want.end() ? 0ul : it->second) << name;
    }
    for (const auto& [name, n] : want)
        EXPECT_TRUE(after.count(name)) << "no line " << name;
}

constexpr u8 kKeyA[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
constexpr u8 kKeyB[16] = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                          0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

void set_key(const u8 (&key)[16])
{
    SimFile sec(QUVSEC_MAJOR_NUM);
    quvsec_key rec{};
    memcpy(rec.key, key, 16);
    ASSERT_EQ(sec.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
}

void set_switch(SimHost& sim, unsigned int cmd, u8 value) { ASSERT_EQ(sim.mgmt_ioctl(cmd, &value), 0); }

Bytes to_peer(const Bytes& body) { return eth_frame(kPeer, kQuv0Mac, 0x0800, body); }
Bytes from_peer(std::size_t n) { return eth_frame(kQuv0Mac, kPeer, 0x0800, pattern(n)); }

TEST(QuvProc, StartUpValues)
{
    SimHost sim;
    sim.clear_log();
    const Status s = status();
    const Status want = {
        {"version", "quvmod.o: $Revision: 1.16 $"},
        {"interface_name", "-"},
        {"interface_state", "unbound"},
        {"radio_addr", "00:00:00:00:00:00"},
        {"traffic", "off"},
        {"encrypt", "off"},
        {"compress", "off"},
        {"max_payload", "1492"},
        {"keys_current_installed", "no"},
        {"keys_previous_installed", "no"},
        {"keys_current_tx_pn", "0"},
        {"keys_current_tx_pn_wraps", "0"},
        {"debug_core", "3"},
        {"debug_mgmt", "6"},
        {"debug_sec", "6"},
        {"debug_hmb", "6"},
        {"debug_epdb", "6"},
        {"debug_frameproc", "6"},
        {"quv0_name", "quv0"},
        {"quv0_address", "02:00:51:55:56:00"},
        {"quv0_mtu", std::to_string(sim.quv0()->mtu)},
        {"fragments_sent", "0"},
        {"endpoints", "0"},
        {"devices_quvmgmt_open", "0"},
        {"devices_quvmgmt_queued", "0"},
        {"devices_quvepdb_open", "0"},
    };
    for (const auto& [name, value] : want)
        EXPECT_EQ(s.count(name) ? s.at(name) : "(none)", value) << name;
    EXPECT_EQ(s.count("devices_quvepdb_queued"), 0u) << "the endpoint table device has no queue";
    // Reading writes nothing to the log.
    EXPECT_TRUE(sim.log().empty()) << sim.log_text();
}

// Each setting made through the management device reads back as made.
TEST(QuvProc, SettingsReadBack)
{
    SimHost sim;
    bind_eth1(sim);
    EXPECT_EQ(status()["interface_name"], "eth1");
    EXPECT_EQ(status()["interface_state"], "bound");
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_REMOVE_IF), 0);
    EXPECT_EQ(status()["interface_state"], "unhooked") << "unbinding keeps the interface for transmit";
    EXPECT_EQ(status()["interface_name"], "eth1");
    bind_eth1(sim);

    traffic_on(sim);
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 1);
    set_switch(sim, QUVMGMT_IOC_SET_COMPRESS, 7); // any non-zero byte is on
    u32 max = 600;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_MAX_PYLD, &max), 0);
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_SEQADDR, kRadio.data()), 0);
    quv_debug_level lvl{QUV_DBG_MOD_FRAMEPROC, -2};
    ASSERT_EQ(sim.mgmt_ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, &lvl), 0);
    Status s = status();
    EXPECT_EQ(s["traffic"], "on");
    EXPECT_EQ(s["encrypt"], "on");
    EXPECT_EQ(s["compress"], "on");
    EXPECT_EQ(s["max_payload"], "600");
    EXPECT_EQ(s["radio_addr"], "02:00:00:00:00:aa");
    EXPECT_EQ(s["debug_frameproc"], "-2");
    EXPECT_EQ(s["debug_core"], "3");

    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_OFF), 0);
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 0);
    s = status();
    EXPECT_EQ(s["traffic"], "off");
    EXPECT_EQ(s["encrypt"], "off");
}

// Whether each key is installed, the last packet number sent under it and
// its wraps; no byte of a key in any form.
TEST(QuvProc, KeysShowTheirStateButNeverTheKey)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 1);
    set_key(kKeyA);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sim.stack_xmit(to_peer(pattern(100))), 0);
    Status s = status();
    EXPECT_EQ(s["keys_current_installed"], "yes");
    EXPECT_EQ(s["keys_current_index"], "0");
    EXPECT_EQ(s["keys_current_tx_pn"], "3");
    EXPECT_EQ(s["keys_previous_installed"], "no");

    // The new key starts at 0; the old one keeps its last number.
    set_key(kKeyB);
    ASSERT_EQ(sim.stack_xmit(to_peer(pattern(100))), 0);
    s = status();
    EXPECT_EQ(s["keys_current_tx_pn"], "1");
    EXPECT_EQ(s["keys_previous_installed"], "yes");
    EXPECT_EQ(s["keys_previous_tx_pn"], "3");

    // 65536 more frames: the number comes back to 1 through 0 once.
    for (int i = 0; i < 65536; ++i)
        sim.stack_xmit(to_peer(pattern(20)));
    sim.take_tx();
    s = status();
    EXPECT_EQ(s["keys_current_tx_pn"], "1");
    EXPECT_EQ(s["keys_current_tx_pn_wraps"], "1");

    const std::string text = status_text();
    for (const u8* key : {kKeyA, kKeyB}) {
        std::string hex, hexColons, raw(reinterpret_cast<const char*>(key), 16);
        for (int i = 0; i < 16; ++i) {
            char b[4];
            snprintf(b, sizeof b, "%02x", key[i]);
            hex += b;
            hexColons += std::string(i ? ":" : "") + b;
        }
        EXPECT_EQ(text.find(hex), std::string::npos);
        EXPECT_EQ(text.find(hexColons), std::string::npos);
        EXPECT_EQ(text.find(raw), std::string::npos);
        // Not even a quarter of the key in a row.
        for (int i = 0; i + 4 <= 16; ++i)
            EXPECT_EQ(text.find(hex.substr(static_cast<size_t>(i) * 2, 8)), std::string::npos) << hex.substr(i * 2, 8);
    }

    ASSERT_EQ(SimFile(QUVSEC_MAJOR_NUM).ioctl(QUVSEC_IOC_CLEAR_KEY), 0);
    s = status();
    EXPECT_EQ(s["keys_current_installed"], "no");
    EXPECT_EQ(s["keys_previous_installed"], "yes");
}

// Protected frames: sent, checked under the current and the previous key,
// and refused when altered; quv0 counts what it delivers and the errors.
TEST(QuvProc, CcmpCountersMoveWithTheirFrames)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 1);
    set_key(kKeyA);
    Status s0 = status();
    const Bytes f = to_peer(pattern(100));
    ASSERT_EQ(sim.stack_xmit(f), 0);
    ASSERT_EQ(sim.stack_xmit(f), 0);
    auto wire = sim.take_tx();
    ASSERT_EQ(wire.size(), 2u);
    Status s1 = status();
    expect_moved(s0, s1, {{"ccmp_protected", 2}, {"quv0_tx_packets", 2}});
    EXPECT_EQ(num(s1, "quv0_tx_bytes") - num(s0, "quv0_tx_bytes"), 2 * f.size());

    sim.inject_rx(wire[0]);
    Status s2 = status();
    expect_moved(s1, s2, {{"ccmp_checked", 1}, {"quv0_rx_packets", 1}, {"endpoints", 1}});

    set_key(kKeyB);
    sim.inject_rx(wire[1]);
    Bytes altered = wire[0];
    altered[FP_HDR_LEN + 10] ^= 1;
    sim.inject_rx(altered);
    Status s3 = status();
    expect_moved(s2, s3,
                 {{"ccmp_checked", 1},
                  {"ccmp_previous_key", 1},
                  {"ccmp_check_failed", 1},
                  {"quv0_rx_packets", 1},
                  {"quv0_rx_errors", 1}});

    // With encryption off, a protected frame is refused.
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 0);
    sim.inject_rx(wire[1]);
    expect_moved(s3, status(), {{"ccmp_check_failed", 1}, {"quv0_rx_errors", 1}});

    // Without a key nothing is sent: quv0 counts a transmit error.
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 1);
    ASSERT_EQ(SimFile(QUVSEC_MAJOR_NUM).ioctl(QUVSEC_IOC_CLEAR_KEY), 0);
    Status s4 = status();
    ASSERT_EQ(sim.stack_xmit(f), 0);
    EXPECT_TRUE(sim.take_tx().empty());
    expect_moved(s4, status(), {{"quv0_tx_errors", 1}});
}

TEST(QuvProc, CompressionCountersMoveWithTheirFrames)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    set_switch(sim, QUVMGMT_IOC_SET_COMPRESS, 1);
    Status s0 = status();
    ASSERT_EQ(sim.stack_xmit(to_peer(Bytes(1000, 0))), 0);       // compresses
    ASSERT_EQ(sim.stack_xmit(to_peer(random_bytes(500, 7))), 0); // does not shrink
    ASSERT_EQ(sim.stack_xmit(to_peer(Bytes(20, 0))), 0);         // too short to try
    auto wire = sim.take_tx();
    ASSERT_EQ(wire.size(), 3u);
    ASSERT_EQ(wire[0][FP_OFF_TYPE], FP_TYPE_DATA_LZO);
    Status s1 = status();
    expect_moved(s0, s1, {{"lzo_compressed", 1}, {"lzo_uncompressed", 2}, {"quv0_tx_packets", 3}});

    sim.inject_rx(wire[0]);
    // A compressed frame whose payload is no LZO1X stream.
    TunnelHdr h;
    h.dst = kQuv0Mac;
    h.src = kPeer;
    h.type = FP_TYPE_DATA_LZO;
    sim.inject_rx(tunnel_frame(h, filled(60, 0xff)));
    expect_moved(
        s1, status(),
        {{"lzo_decompressed", 1}, {"lzo_failed", 1}, {"quv0_rx_packets", 1}, {"quv0_rx_errors", 1}, {"endpoints", 1}});

    // Mended fault: a frame compressed and then refused (encryption on, no
    // key) was counted as sent compressed.
    set_switch(sim, QUVMGMT_IOC_SET_ENCRYPT, 1);
    Status s2 = status();
    sim.stack_xmit(to_peer(Bytes(1000, 0)));
    EXPECT_TRUE(sim.take_tx().empty());
    expect_moved(s2, status(), {{"quv0_tx_errors", 1}});
}

// Fragments are counted in halves: sent, joined, expired, dropped.
TEST(QuvProc, FragmentCountersMoveWithTheirHalves)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    Status s0 = status();
    ASSERT_EQ(sim.stack_xmit(to_peer(pattern(1500))), 0);
    ASSERT_EQ(sim.stack_xmit(to_peer(pattern(1500))), 0);
    auto wire = sim.take_tx();
    ASSERT_EQ(wire.size(), 4u);
    Status s1 = status();
    expect_moved(s0, s1, {{"fragments_sent", 4}, {"quv0_tx_packets", 2}});

    // Second half first, then the first: joined.
    sim.inject_rx(wire[1]);
    sim.inject_rx(wire[0]);
    Status s2 = status();
    expect_moved(s1, s2, {{"fragments_joined", 2}, {"quv0_rx_packets", 1}, {"endpoints", 1}});

    // A lone half expires.
    sim.inject_rx(wire[2]);
    sim.advance(500);
    Status s3 = status();
    expect_moved(s2, s3, {{"fragments_expired", 1}});

    // The same first half twice: the newer takes the waiting one's place,
    // and the partner still joins it.
    sim.inject_rx(wire[2]);
    sim.inject_rx(wire[2]);
    Status s4 = status();
    expect_moved(s3, s4, {{"fragments_dropped", 1}, {"quv0_rx_dropped", 1}});
    sim.inject_rx(wire[3]);
    expect_moved(s4, status(), {{"fragments_joined", 2}, {"quv0_rx_packets", 1}});
}

// quv0's drops both ways while traffic is off; the devices' open files and
// waiting frames.
TEST(QuvProc, DropsAndDevices)
{
    SimHost sim;
    bind_eth1(sim);
    Status s0 = status();
    ASSERT_EQ(sim.stack_xmit(to_peer(pattern(100))), 0);
    sim.inject_rx(data_tunnel_frame(from_peer(100)));
    expect_moved(s0, status(), {{"quv0_tx_dropped", 1}, {"quv0_rx_dropped", 1}});

    SimFile m1(QUVMGMT_MAJOR_NUM), m2(QUVMGMT_MAJOR_NUM), h(QUVHMB_MAJOR_NUM), e(QUVEPDB_MAJOR_NUM);
    TunnelHdr hm;
    hm.dst = mac("ff:ff:ff:ff:ff:ff");
    hm.src = kPeer;
    hm.type = FP_TYPE_MGMT;
    hm.subtype = FP_SUB_MGMT;
    Bytes msg(224, 0);
    for (int i = 15; i < 21; ++i)
        msg[static_cast<size_t>(i)] = 0xff;
    sim.inject_rx(tunnel_frame(hm, msg));
    sim.inject_rx(tunnel_frame(hm, msg));
    TunnelHdr hh;
    hh.dst = kQuv0Mac;
    hh.src = kRadio;
    hh.type = FP_TYPE_HMB;
    hh.subtype = FP_SUB_HMB;
    sim.inject_rx(tunnel_frame(hh, pattern(42)));
    Status s = status();
    EXPECT_EQ(s["devices_quvmgmt_open"], "2");
    EXPECT_EQ(s["devices_quvmgmt_queued"], "2");
    EXPECT_EQ(s["devices_quvhmb_open"], "1");
    EXPECT_EQ(s["devices_quvhmb_queued"], "1");
    EXPECT_EQ(s["devices_quvsec_open"], "0");
    EXPECT_EQ(s["devices_quvsec_queued"], "0");
    EXPECT_EQ(s["devices_quvepdb_open"], "1");
    ASSERT_EQ(m1.read(204), 204);
    EXPECT_EQ(status()["devices_quvmgmt_queued"], "1");
}

// The entry goes with the module and comes back with it, counting from 0.
TEST(QuvProc, GoesWithTheModule)
{
    SimHost sim;
    bind_eth1(sim);
    traffic_on(sim);
    ASSERT_EQ(sim.stack_xmit(to_peer(pattern(1500))), 0);
    EXPECT_EQ(status()["fragments_sent"], "2");
    sim.unload();
    std::string text;
    EXPECT_EQ(kernel_proc_read("quv", &text), -ENOENT);
    EXPECT_EQ(sim.leaks(), "");
    sim.load();
    EXPECT_EQ(status()["fragments_sent"], "0");
    EXPECT_EQ(status()["quv0_tx_packets"], "0");
}

// Without memory for the entry the module loads all the same, says so at
// the core's error level, and unloads cleanly.
TEST(QuvProc, LoadGoesOnWithoutTheEntry)
{
    SimHost sim{SimOptions{false, true}};
    // The entry is the last allocation of a load: count a load's, then fail
    // that one.
    kernel_reset_alloc_count();
    sim.load();
    const unsigned long n = kernel_alloc_count();
    sim.unload();
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(n);
    sim.clear_log();
    sim.load();
    kernel_fail_alloc_nth(0);
    std::string text;
    EXPECT_EQ(kernel_proc_read("quv", &text), -ENOENT);
    EXPECT_TRUE(sim.logged("quvproc_init: cannot create /proc/quv\n")) << sim.log_text();
    bind_eth1(sim);
}

} // namespace
