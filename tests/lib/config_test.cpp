// The configuration file's reader: the plan of device calls a file makes,
// in its sound order, with the arguments the ioctl records hold; the forms
// it takes; and that a bad file or key file gives no plan at all.
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quv/quv_ioctl.h"
#include "setting_table.h"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quv-conf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const std::string& f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // A file in the test's directory, mode 0600.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

// What a step does, in a line a test can compare.
std::string describe(const quvlib::Step& s)
{
    std::string out = std::to_string(s.line) + " " + s.setting + " " + s.device + " " + s.cmd_name;
    if (s.cmd == RADIODRVR_IOC_SET_DEBUG_LEVEL) {
        quv_debug_level l;
        std::memcpy(&l, s.arg.data(), sizeof l);
        out += " " + std::to_string(l.module) + "=" + std::to_string(l.level);
    } else if (s.cmd == QUVMGMT_IOC_SET_MAX_PYLD) {
        uint32_t v;
        std::memcpy(&v, s.arg.data(), sizeof v);
        out += " " + std::to_string(v);
    } else if (s.cmd == QUVMGMT_IOC_SET_SEQADDR) {
        out += " " + quvlib::mac_text(s.arg.data());
    } else if (s.cmd == QUVMGMT_IOC_SET_ENCRYPT || s.cmd == QUVMGMT_IOC_SET_COMPRESS ||
               s.cmd == QUVMGMT_IOC_SET_ACCEPT_CLEAR) {
        out += " " + std::to_string(s.arg.at(0));
    } else if (s.cmd == QUVSEC_IOC_SET_KEY) {
        EXPECT_EQ(s.arg.size(), sizeof(quvsec_key));
    } else {
        EXPECT_TRUE(s.arg.empty()) << out;
    }
    return out;
}

std::vector<std::string> steps(const quvlib::Plan& p)
{
    std::vector<std::string> v;
    for (const quvlib::Step& s : p.steps)
        v.push_back(describe(s));
    return v;
}

// Whatever order the file gives, the calls come in one order: traffic off
// first when the file turns it off, debug levels ("all" before the named
// ones), max-payload, radio-addr, the key, accept-clear, encrypt,
// compress, bind, and traffic on last.
TEST_F(ConfigTest, CallsComeInTheSoundOrder)
{
    write("unit.key", "00112233445566778899aabbccddeeff\n");
    const std::string path = write("unit.conf",
                                   "[tunnel]\n"
                                   "traffic = on\n"                   // 2
                                   "bind = on\n"                      // 3
                                   "compress = off\n"                 // 4
                                   "encrypt = on\n"                   // 5
                                   "key-file = unit.key\n"            // 6
                                   "radio-addr = 02-00-00-00-AA-01\n" // 7
                                   "max-payload = 0x258\n"            // 8
                                   "[debug]\n"
                                   "frameproc = 7\n" // 10
                                   "all = -1\n"      // 11
                                   "[tunnel]\n"
                                   "accept-clear = on\n"); // 13
    quvlib::Plan plan;
    std::string err;
    ASSERT_TRUE(quvlib::load_config(path, &plan, &err)) << err;
    const std::vector<std::string> want = {
        "11 debug all quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 0=-1",
        "11 debug all quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 1=-1",
        "11 debug all quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 2=-1",
        "11 debug all quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 3=-1",
        "11 debug all quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 4=-1",
        "11 debug all quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 5=-1",
        "10 debug frameproc quvmgmt RADIODRVR_IOC_SET_DEBUG_LEVEL 5=7",
        "8 max-payload quvmgmt QUVMGMT_IOC_SET_MAX_PYLD 600",
        "7 radio-addr quvmgmt QUVMGMT_IOC_SET_SEQADDR 02:00:00:00:aa:01",
        "6 key-file quvsec QUVSEC_IOC_SET_KEY",
        "13 accept-clear quvmgmt QUVMGMT_IOC_SET_ACCEPT_CLEAR 1",
        "5 encrypt quvmgmt QUVMGMT_IOC_SET_ENCRYPT 1",
        "4 compress quvmgmt QUVMGMT_IOC_SET_COMPRESS 0",
        "3 bind quvmgmt QUVMGMT_IOC_SET_IF",
        "2 traffic quvmgmt QUVMGMT_IOC_TRAFFIC_ON",
    };
    EXPECT_EQ(steps(plan), want);
    // The key file's digits, in the key record.
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(plan.steps[9].arg.data(), key, 16), 0);
    // Each call keeps its line's value as written, for apply's report.
    std::vector<std::string> values;
    for (const quvlib::Step& s : plan.steps)
        values.push_back(s.value);
    EXPECT_EQ(values, (std::vector<std::string>{"-1", "-1", "-1", "-1", "-1", "-1", "7", "0x258", "02-00-00-00-AA-01",
                                                "unit.key", "on", "on", "off", "on", "on"}));

    // Turning things off: traffic first, unbinding in its place.
    const std::string off = write("off.conf", "[tunnel]\nbind = off\ntraffic = off\nencrypt = off\n");
    ASSERT_TRUE(quvlib::load_config(off, &plan, &err)) << err;
    EXPECT_EQ(steps(plan), (std::vector<std::string>{"3 traffic quvmgmt QUVMGMT_IOC_TRAFFIC_OFF",
                                                     "4 encrypt quvmgmt QUVMGMT_IOC_SET_ENCRYPT 0",
                                                     "2 bind quvmgmt QUVMGMT_IOC_REMOVE_IF"}));
}

// Blanks, comments, CRLF line ends, a section given twice and a file with
// no settings at all are all taken; a file without a final line end too.
TEST_F(ConfigTest, FormsTaken)
{
    quvlib::Plan plan;
    std::string err;
    ASSERT_TRUE(quvlib::load_config(write("empty.conf", ""), &plan, &err)) << err;
    EXPECT_TRUE(plan.steps.empty());
    ASSERT_TRUE(quvlib::load_config(write("comments.conf", "# only\n  ; comments\n\n[tunnel]\n[debug]\n"), &plan, &err))
        << err;
    EXPECT_TRUE(plan.steps.empty());
    ASSERT_TRUE(quvlib::load_config(
        write("crlf.conf", "[tunnel]\r\n  encrypt\t=  on \r\n[debug]\r\n[tunnel]\r\ncompress=on"), &plan, &err))
        << err;
    EXPECT_EQ(steps(plan), (std::vector<std::string>{"2 encrypt quvmgmt QUVMGMT_IOC_SET_ENCRYPT 1",
                                                     "5 compress quvmgmt QUVMGMT_IOC_SET_COMPRESS 1"}));
}

// A refused file leaves no plan behind, whatever came before the bad line.
TEST_F(ConfigTest, RefusedFileGivesNoPlan)
{
    write("open.key", "00112233445566778899aabbccddeeff\n", 0644);
    write("short.key", "00112233\n");
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"[tunnel]\nencrypt = on\ntraffic = sometimes\n", ":3: traffic: say on or off, not 'sometimes'"},
        {"[tunnel]\nkey-file = open.key\n", ":2: key-file: refused: the key file "},
        {"[tunnel]\nkey-file = short.key\n", ":2: key-file: "},
        {"[tunnel]\nkey-file = none.key\n", ":2: key-file: open "},
        {"[tunnel\n", ":1: a section header ends with ']'"},
        {"[tunnel]\nencrypt = on\nencrypt = on\n", ":3: encrypt is set twice (first on line 2)"},
        {"[tunnel]\nmax-payload = -1\n", ":2: max-payload: '-1' is not a number from 64 to 4294967295"},
        // Below 64 no split keeps to the maximum; 0 would mean no split at all.
        {"[tunnel]\nmax-payload = 0\n",
         ":2: max-payload: '0' is not a number from 64 to 4294967295 (the second part of a split frame carries at "
         "least 64 bytes)"},
        {"[tunnel]\nmax-payload = 0x3f\n", ":2: max-payload: '0x3f' is not a number from 64 to 4294967295 (the "},
        {"[debug]\nall = 3\nall = 4\n", ":3: all is set twice (first on line 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write("bad.conf", c.text);
        quvlib::Plan plan;
        plan.steps.push_back({1, "left", QUV_DEV_MGMT, QUVMGMT_IOC_TRAFFIC_ON, "x", {}});
        std::string err;
        EXPECT_FALSE(quvlib::load_config(path, &plan, &err));
        EXPECT_TRUE(plan.steps.empty());
        EXPECT_EQ(err.rfind(path + c.why, 0), 0u) << err;
    }
    const std::string nul = write("nul.conf", "");
    std::ofstream(nul, std::ios::binary) << std::string("[tunnel]\nbind = o\0n\n", 19);
    quvlib::Plan plan;
    std::string err;
    EXPECT_FALSE(quvlib::load_config(nul, &plan, &err));
    EXPECT_EQ(err, nul + ":2: a NUL byte: not a text file");
}

// quv0's own settings, hwaddr and mtu, make no device call: the plan
// carries them with their lines, in either form of address, and a file
// without them leaves them unset (line 0).
TEST_F(ConfigTest, Quv0SettingsRideBesideTheSteps)
{
    quvlib::Plan plan;
    std::string err;
    ASSERT_TRUE(quvlib::load_config(
        write("unit.conf", "[tunnel]\nencrypt = on\nhwaddr = 02-00-00-00-99-0A\nmtu = 1400\n"), &plan, &err))
        << err;
    EXPECT_EQ(steps(plan), (std::vector<std::string>{"2 encrypt quvmgmt QUVMGMT_IOC_SET_ENCRYPT 1"}));
    EXPECT_EQ(plan.hwaddr.line, 3);
    EXPECT_EQ(quvlib::mac_text(plan.hwaddr.value.data()), "02:00:00:00:99:0a");
    EXPECT_EQ(plan.mtu.line, 4);
    EXPECT_EQ(plan.mtu.value, 1400u);
    // The bounds themselves are taken; hex as everywhere.
    ASSERT_TRUE(quvlib::load_config(write("low.conf", "[tunnel]\nmtu = 68\n"), &plan, &err)) << err;
    EXPECT_EQ(plan.mtu.value, 68u);
    ASSERT_TRUE(quvlib::load_config(write("high.conf", "[tunnel]\nmtu = 0xffff\n"), &plan, &err)) << err;
    EXPECT_EQ(plan.mtu.value, 65535u);
    EXPECT_EQ(plan.hwaddr.line, 0); // not carried over from the earlier file
    ASSERT_TRUE(quvlib::load_config(write("none.conf", "[tunnel]\nbind = on\n"), &plan, &err)) << err;
    EXPECT_EQ(plan.hwaddr.line, 0);
    EXPECT_EQ(plan.mtu.line, 0);
    plan.mtu = {5, 1280};
    plan.clear();
    EXPECT_EQ(plan.mtu.line, 0);
}

// wire (how quvd carries eth1) makes no device call either: the plan
// carries it with its line, and no wire line leaves it unset.
TEST_F(ConfigTest, WireRidesBesideTheSteps)
{
    quvlib::Plan plan;
    std::string err;
    ASSERT_TRUE(quvlib::load_config(write("xdp.conf", "[tunnel]\nbind = on\n\nwire = xdp\n"), &plan, &err)) << err;
    EXPECT_EQ(steps(plan), (std::vector<std::string>{"2 bind quvmgmt QUVMGMT_IOC_SET_IF"}));
    EXPECT_EQ(plan.wire_xdp.line, 4);
    EXPECT_TRUE(plan.wire_xdp.value);
    ASSERT_TRUE(quvlib::load_config(write("packet.conf", "[tunnel]\nwire = packet\n"), &plan, &err)) << err;
    EXPECT_TRUE(steps(plan).empty());
    EXPECT_EQ(plan.wire_xdp.line, 2);
    EXPECT_FALSE(plan.wire_xdp.value);
    ASSERT_TRUE(quvlib::load_config(write("none.conf", "[tunnel]\nbind = on\n"), &plan, &err)) << err;
    EXPECT_EQ(plan.wire_xdp.line, 0);
}

// The same rules as quvd --hwaddr (unicast, not all zero) and an MTU from
// IPv4's smallest to a TAP's largest; each refusal names its line, and
// hwaddr and mtu are named among [tunnel]'s settings.
TEST_F(ConfigTest, Quv0SettingsRefused)
{
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"[tunnel]\nhwaddr = 03:00:00:00:99:01\n",
         ":2: hwaddr: '03:00:00:00:99:01' is a multicast address; quv0 needs a unicast one"},
        {"[tunnel]\nhwaddr = ff:ff:ff:ff:ff:ff\n",
         ":2: hwaddr: 'ff:ff:ff:ff:ff:ff' is a multicast address; quv0 needs a unicast one"},
        {"[tunnel]\nhwaddr = 00-00-00-00-00-00\n",
         ":2: hwaddr: '00-00-00-00-00-00' is the all-zero address; quv0 needs a unicast one"},
        {"[tunnel]\nhwaddr = 02:00:00:00:99\n",
         ":2: hwaddr: '02:00:00:00:99' is not a hardware address: give six pairs of hex digits separated by ':' or "
         "'-', like 02:00:00:00:00:01"},
        {"[tunnel]\nhwaddr = 02:00-00:00:99:01\n", ":2: hwaddr: '02:00-00:00:99:01' is not a hardware address"},
        {"[tunnel]\nmtu = 67\n", ":2: mtu: '67' is not a number from 68 to 65535"},
        {"[tunnel]\nmtu = 65536\n", ":2: mtu: '65536' is not a number from 68 to 65535"},
        {"[tunnel]\nmtu = 01500\n",
         ":2: mtu: '01500' is not a number from 68 to 65535 (decimal without a leading zero, or hex after 0x)"},
        {"[tunnel]\nmtu = 1400\nmtu = 1400\n", ":3: mtu is set twice (first on line 2)"},
        {"[debug]\nhwaddr = 02:00:00:00:99:01\n",
         ":2: unknown setting 'hwaddr' in [debug] (there are all, core, mgmt, sec, hmb, epdb, frameproc)"},
        {"[tunnel]\nmac = 02:00:00:00:99:01\n",
         ":2: unknown setting 'mac' in [tunnel] (there are bind, radio-addr, max-payload, key-file, encrypt, compress, "
         "traffic, accept-clear, hwaddr, mtu, wire)"},
        {"[tunnel]\nwire = af_xdp\n", ":2: wire: say packet or xdp, not 'af_xdp'"},
        {"[tunnel]\nwire = XDP\n", ":2: wire: say packet or xdp, not 'XDP'"},
        {"[tunnel]\nwire = xdp\nwire = packet\n", ":3: wire is set twice (first on line 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write("bad.conf", c.text);
        quvlib::Plan plan;
        std::string err;
        EXPECT_FALSE(quvlib::load_config(path, &plan, &err));
        EXPECT_EQ(err.rfind(path + c.why, 0), 0u) << err;
        EXPECT_EQ(plan.hwaddr.line, 0);
        EXPECT_EQ(plan.mtu.line, 0);
    }
}

// quvd --hwaddr and the file share one rule.
TEST(HwaddrRule, UnicastAndNotZero)
{
    EXPECT_EQ(quvlib::hwaddr_problem({0x02, 0, 0, 0, 0x99, 0x01}), "");
    EXPECT_EQ(quvlib::hwaddr_problem({0x00, 0, 0, 0, 0, 0x01}), "");
    EXPECT_EQ(quvlib::hwaddr_problem({0x01, 0, 0x5e, 0, 0, 0x01}), "a multicast address");
    EXPECT_EQ(quvlib::hwaddr_problem({0, 0, 0, 0, 0, 0}), "the all-zero address");
}

// The key text: exactly 32 hex digits, blanks between them allowed.
TEST_F(ConfigTest, KeyText)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", true},  {"00010203 04050607\n08090A0B0C0D0E0F\n", true},
        {"000102030405060708090a0b0c0d0e", false},   {"000102030405060708090a0b0c0d0e0f00", false},
        {"000102030405060708090a0b0c0d0e0g", false}, {"", false},
    };
    for (const Case& c : cases) {
        uint8_t key[16]{};
        EXPECT_EQ(quvlib::parse_key_text(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text), key), c.ok)
            << c.text;
        if (c.ok) {
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(key[i], i);
        }
    }
}

} // namespace

namespace {

// The table names each call once: the name a message shows is the
// command's own spelling, and the plan's steps take both from it.
TEST(Settings, TableNamesEachCallAsItsCommand)
{
    struct Case {
        quvlib::SettingId id;
        unsigned long cmd;
        const char* name;
        const char* device;
    } cases[] = {
        {quvlib::SettingId::BIND, QUVMGMT_IOC_SET_IF, "QUVMGMT_IOC_SET_IF", QUV_DEV_MGMT},
        {quvlib::SettingId::UNBIND, QUVMGMT_IOC_REMOVE_IF, "QUVMGMT_IOC_REMOVE_IF", QUV_DEV_MGMT},
        {quvlib::SettingId::TRAFFIC, QUVMGMT_IOC_TRAFFIC_ON, "QUVMGMT_IOC_TRAFFIC_ON", QUV_DEV_MGMT},
        {quvlib::SettingId::ENCRYPT, QUVMGMT_IOC_SET_ENCRYPT, "QUVMGMT_IOC_SET_ENCRYPT", QUV_DEV_MGMT},
        {quvlib::SettingId::ACCEPT_CLEAR, QUVMGMT_IOC_SET_ACCEPT_CLEAR, "QUVMGMT_IOC_SET_ACCEPT_CLEAR", QUV_DEV_MGMT},
        {quvlib::SettingId::COMPRESS, QUVMGMT_IOC_SET_COMPRESS, "QUVMGMT_IOC_SET_COMPRESS", QUV_DEV_MGMT},
        {quvlib::SettingId::MAX_PAYLOAD, QUVMGMT_IOC_SET_MAX_PYLD, "QUVMGMT_IOC_SET_MAX_PYLD", QUV_DEV_MGMT},
        {quvlib::SettingId::RADIO_ADDR, QUVMGMT_IOC_SET_SEQADDR, "QUVMGMT_IOC_SET_SEQADDR", QUV_DEV_MGMT},
        {quvlib::SettingId::DEBUG, RADIODRVR_IOC_SET_DEBUG_LEVEL, "RADIODRVR_IOC_SET_DEBUG_LEVEL", QUV_DEV_MGMT},
        {quvlib::SettingId::KEY_SET, QUVSEC_IOC_SET_KEY, "QUVSEC_IOC_SET_KEY", QUV_DEV_SEC},
        {quvlib::SettingId::KEY_CLEAR, QUVSEC_IOC_CLEAR_KEY, "QUVSEC_IOC_CLEAR_KEY", QUV_DEV_SEC},
    };
    for (const Case& c : cases) {
        const quvlib::SettingDef& d = quvlib::setting_def(c.id);
        EXPECT_EQ(d.call.cmd, c.cmd) << c.name;
        EXPECT_STREQ(d.call.name, c.name);
        EXPECT_STREQ(d.device, c.device) << c.name;
        EXPECT_EQ(quvlib::call_for(d, true).cmd, c.cmd) << c.name;
    }
    // The switches of two calls: off is a call of its own.
    EXPECT_EQ(quvlib::call_for(quvlib::setting_def(quvlib::SettingId::BIND), false).cmd, QUVMGMT_IOC_REMOVE_IF);
    EXPECT_STREQ(quvlib::call_for(quvlib::setting_def(quvlib::SettingId::TRAFFIC), false).name,
                 "QUVMGMT_IOC_TRAFFIC_OFF");
    EXPECT_EQ(quvlib::call_for(quvlib::setting_def(quvlib::SettingId::ENCRYPT), false).cmd, QUVMGMT_IOC_SET_ENCRYPT);
    EXPECT_EQ(quvlib::parse_switch("on"), std::optional<bool>(true));
    EXPECT_EQ(quvlib::parse_switch("off"), std::optional<bool>(false));
    for (const char* bad : {"", "On", "1", "yes", "on "})
        EXPECT_FALSE(quvlib::parse_switch(bad)) << bad;
}

// A call whose record is its value has an encoder; the records are the
// module's: one byte for a switch, a host-order uint32, six address bytes.
TEST(Settings, EncodersGiveTheModulesRecords)
{
    for (const quvlib::SettingDef& d : quvlib::SETTINGS) {
        const bool alone = (d.value == quvlib::ValueKind::SWITCH && !d.off.name) ||
                           d.value == quvlib::ValueKind::PAYLOAD || d.value == quvlib::ValueKind::MAC;
        EXPECT_EQ(d.encode != nullptr, alone) << d.name;
    }
    using Bytes = std::vector<uint8_t>;
    const auto& encrypt = quvlib::setting_def(quvlib::SettingId::ENCRYPT);
    EXPECT_EQ(encrypt.encode("on"), Bytes{1});
    EXPECT_EQ(encrypt.encode("off"), Bytes{0});
    const uint32_t pyld = 0x80000000u;
    Bytes want(sizeof pyld);
    std::memcpy(want.data(), &pyld, sizeof pyld);
    EXPECT_EQ(quvlib::setting_def(quvlib::SettingId::MAX_PAYLOAD).encode("0x80000000"), want);
    EXPECT_EQ(quvlib::setting_def(quvlib::SettingId::RADIO_ADDR).encode("02-00-00-00-AA-01"),
              (Bytes{0x02, 0, 0, 0, 0xaa, 0x01}));
}

} // namespace
