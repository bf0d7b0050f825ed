// The capture dissector (src/dissector/quv.lua) in tshark, on captures
// built here by hand from the frame format: it registers once however often
// it is loaded, Ethernet's own dispatch finds it (no LLC or data layer), a
// lone half is "not seen yet" in one pass and "not seen" only after two,
// its store of halves stays small over a long capture of lone halves, and
// the key preference decrypts what OpenSSL's AES-128-CCM protected. The
// script's AES and CCM are also run on their own against OpenSSL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"

namespace {

const std::string kScript = QUV_SOURCE_DIR "/src/dissector/quv.lua";

const Mac kA = mac("02:00:00:00:99:01");
const Mac kB = mac("02:00:00:00:99:02");
const std::array<std::uint8_t, 4> kIpA = {10, 9, 0, 1};
const std::array<std::uint8_t, 4> kIpB = {10, 9, 0, 2};
using Key = std::array<std::uint8_t, 16>;
const Key kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char* kKeyHex = "00112233445566778899aabbccddeeff";

std::string hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

struct Frame {
    Bytes bytes;
    double time = 0; // seconds
};

// A little-endian classic pcap of Ethernet frames, microsecond stamps.
void write_pcap(const std::string& path, const std::vector<Frame>& frames)
{
    std::ofstream f(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1); // Ethernet
    for (const Frame& fr : frames) {
        const auto usec = static_cast<std::uint64_t>(fr.time * 1e6 + 0.5) + 1000000000ull * 1000000ull;
        put32(static_cast<std::uint32_t>(usec / 1000000));
        put32(static_cast<std::uint32_t>(usec % 1000000));
        put32(static_cast<std::uint32_t>(fr.bytes.size()));
        put32(static_cast<std::uint32_t>(fr.bytes.size()));
        f.write(reinterpret_cast<const char*>(fr.bytes.data()), static_cast<std::streamsize>(fr.bytes.size()));
    }
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
    long max_rss_kib = 0;
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a program with its output and errors in files; its peak resident
// memory comes from the kernel's accounting of the child.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            bool keep_output = true)
{
    char dir[] = "/tmp/quv-dissector-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(keep_output ? out.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Outcome r;
    rusage ru{};
    EXPECT_EQ(wait4(pid, &r.status, 0, &ru), pid);
    r.max_rss_kib = ru.ru_maxrss;
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return r;
}

// tshark that must not fail nor say anything of Lua (a second
// registration, a script error); "Running as user root" is all it may say.
std::string tshark_ok(std::vector<std::string> args, const std::map<std::string, std::string>& env = {})
{
    args.insert(args.begin(), "tshark");
    const Outcome r = run(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
    return r.out;
}

// The fields of every frame, one line each, tab-separated, every
// occurrence comma-separated.
std::string fields(const std::string& pcap, const std::vector<std::string>& names,
                   const std::vector<std::string>& extra = {})
{
    std::vector<std::string> a = {"-X", "lua_script:" + kScript, "-r", pcap, "-T", "fields", "-E", "occurrence=a"};
    a.insert(a.end(), extra.begin(), extra.end());
    for (const std::string& n : names) {
        a.push_back("-e");
        a.push_back(n);
    }
    return tshark_ok(a);
}

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> v;
    std::stringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

class TempDir {
public:
    TempDir()
    {
        char d[] = "/tmp/quv-dissector-XXXXXX";
        EXPECT_NE(mkdtemp(d), nullptr);
        path_ = d;
    }
    ~TempDir() { [[maybe_unused]] int rc = std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An ICMP echo request from A to B inside an Ethernet frame.
Bytes ping_frame(std::size_t data_len, std::uint16_t seq = 1)
{
    const Bytes icmp = icmp_echo(8, 0x1234, seq, pattern(data_len));
    return eth_frame(kB, kA, 0x0800, ipv4_packet(kIpA, kIpB, 1, icmp));
}

Bytes tunnel(const Bytes& payload, std::uint16_t id = 0, std::uint8_t part = 0, std::uint8_t type = 0xC0,
             std::uint8_t sub = 0xE0, const Mac& src = kA)
{
    TunnelHdr h;
    h.dst = kB;
    h.src = src;
    h.frag_id = id;
    h.part = part;
    h.type = type;
    h.subtype = sub;
    return tunnel_frame(h, payload);
}

// ---------------------------------------------------------------------------
// CCMP as the frame format gives it: AES-128-CCM, 8-byte MIC, 13-byte nonce
// (0x00, the tunnel frame's source address, the PN, four zero bytes), no
// associated data; in front the 4-byte header PN high, PN low, 0, key ID
// octet (Extended IV bit 0x20, key index in the top two bits).

std::array<std::uint8_t, 13> nonce(const Mac& src, std::uint16_t pn)
{
    std::array<std::uint8_t, 13> n{};
    std::copy(src.begin(), src.end(), n.begin() + 1);
    n[7] = static_cast<std::uint8_t>(pn >> 8);
    n[8] = static_cast<std::uint8_t>(pn);
    return n;
}

// Ciphertext followed by the 8-byte tag, by OpenSSL.
Bytes seal(const Key& key, const std::array<std::uint8_t, 13>& iv, const Bytes& pt)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data()), 1);
    Bytes out(pt.size() + 8);
    std::uint8_t dummy = 0;
    int outl = 0;
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &outl, nullptr, static_cast<int>(pt.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, pt.empty() ? &dummy : out.data(), &outl, pt.empty() ? &dummy : pt.data(),
                                static_cast<int>(pt.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, &dummy, &outl), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 8, out.data() + pt.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
}

Bytes protect(const Key& key, const Mac& src, std::uint16_t pn, const Bytes& pt, std::uint8_t keyid_octet = 0x20)
{
    Bytes f = {static_cast<std::uint8_t>(pn >> 8), static_cast<std::uint8_t>(pn), 0, keyid_octet};
    const Bytes sealed = seal(key, nonce(src, pn), pt);
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

Bytes aes_block(const Key& key, const Bytes& in)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(16);
    int outl = 0;
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &outl, in.data(), 16), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// A discovery request (type 1) from A for every unit: type, one byte,
// destination, source, the unit it is for.
Bytes mgmt_message()
{
    Bytes m = {0x00, 0x01, 0x00};
    const Mac bcast = mac("ff:ff:ff:ff:ff:ff");
    for (const Mac* x : {&bcast, &kA, &bcast})
        m.insert(m.end(), x->begin(), x->end());
    return m;
}

// ---------------------------------------------------------------------------

class DissectorTshark : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tshark is missing (make deps installs it)";
    }
    TempDir dir;
};

// Loaded twice (the installed plugin and -X lua_script, or -X twice), the
// script registers once: no Lua error, one heuristic entry, and frames
// decode as with one load.
TEST_F(DissectorTshark, RegistersOnceHoweverOftenLoaded)
{
    const std::string pcap = dir.file("one.pcap");
    write_pcap(pcap, {{tunnel(ping_frame(20)), 0}});
    const std::string want = "0xc0\t10.9.0.1\n";
    const std::string plugins = dir.file("home/.local/lib/wireshark/plugins");
    ASSERT_EQ(std::system(("mkdir -p '" + plugins + "' && cp '" + kScript + "' '" + plugins + "/quv.lua'").c_str()), 0);
    const std::map<std::string, std::string> home = {{"HOME", dir.file("home")}};
    const std::vector<std::string> f = {"-r", pcap, "-T", "fields", "-e", "quv.type", "-e", "ip.src"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"-X once", {"-X", "lua_script:" + kScript}, {}},
        {"-X twice", {"-X", "lua_script:" + kScript, "-X", "lua_script:" + kScript}, {}},
        {"personal plugin alone", {}, home},
        {"personal plugin and -X", {"-X", "lua_script:" + kScript}, home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> a = c.args;
        a.insert(a.end(), f.begin(), f.end());
        EXPECT_EQ(tshark_ok(a, c.env), want);
        // -G comes first.
        std::vector<std::string> g = {"-G", "heuristic-decodes"};
        g.insert(g.end(), c.args.begin(), c.args.end());
        const std::string list = tshark_ok(g, c.env);
        std::size_t n = 0;
        for (const std::string& l : lines(list))
            n += l == "eth\tquv\tT";
        EXPECT_EQ(n, 1u) << list;
    }
}

// Ethernet's own dispatch finds the tunnel frame: the layers and the
// protocol hierarchy read eth, quv and then the inner frame's, with no LLC
// and no data layer between; eth and eth.* filters hold for the tunnel
// frame's 802.3 header. SNAP frames of other protocols stay LLC's.
TEST_F(DissectorTshark, SitsStraightAfterTheLinkLayer)
{
    const std::string pcap = dir.file("layers.pcap");
    // IPv4 over SNAP (RFC 1042): OUI 0, the Ethernet type as PID.
    Bytes snap_ip = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    const Bytes ip = ipv4_packet(kIpA, kIpB, 1, icmp_echo(8, 0x1234, 1, pattern(20)));
    snap_ip.insert(snap_ip.end(), ip.begin(), ip.end());
    const Bytes rfc1042 = eth_frame(kB, kA, static_cast<std::uint16_t>(snap_ip.size()), snap_ip);
    write_pcap(pcap, {{tunnel(ping_frame(20)), 0},
                      {tunnel(filled(100, 7), 0, 0, 0xAC, 0xE5), 1},
                      {tunnel(mgmt_message(), 0, 0, 0xD1, 0x5C), 2},
                      {rfc1042, 3}});
    EXPECT_EQ(fields(pcap, {"frame.protocols", "eth.src", "eth.len", "quv.kind"}),
              "eth:quv:eth:ethertype:ip:icmp:data\t" + mac_str(kA) + "," + mac_str(kA) + "\t70\tdata\n" + "eth:quv\t" +
                  mac_str(kA) + "\t108\tHMB\n" + "eth:quv\t" + mac_str(kA) + "\t29\tmanagement\n" +
                  "eth:llc:ip:icmp:data\t" + mac_str(kA) + "\t56\t\n");
    const std::string phs = tshark_ok({"-X", "lua_script:" + kScript, "-r", pcap, "-q", "-z", "io,phs"});
    // Beneath the hidden item that every Lua dissector of this Wireshark
    // adds: eth, then quv for the three tunnel frames; the only LLC frame is
    // the other protocol's; nothing is malformed.
    const std::vector<std::string> l = lines(phs);
    std::size_t quv_lines = 0, llc_lines = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i].rfind("    quv ", 0) == 0) {
            ++quv_lines;
            EXPECT_NE(l[i].find("frames:3 "), std::string::npos) << phs;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(l[i - 1].rfind("  eth ", 0), 0u) << phs;
            EXPECT_NE(l[i - 1].find("frames:3 "), std::string::npos) << phs;
        }
        if (l[i].find(" llc ") != std::string::npos) {
            ++llc_lines;
            EXPECT_NE(l[i].find("frames:1 "), std::string::npos) << phs;
        }
        EXPECT_EQ(l[i].find("_ws.malformed"), std::string::npos) << phs;
    }
    EXPECT_EQ(quv_lines, 1u) << phs;
    EXPECT_EQ(llc_lines, 1u) << phs;
    const std::string filtered =
        tshark_ok({"-X", "lua_script:" + kScript, "-r", pcap, "-Y",
                   "eth && quv && eth.addr == " + mac_str(kB) + " && !llc", "-T", "fields", "-e", "frame.number"});
    EXPECT_EQ(filtered, "1\n2\n3\n");
}

// Halves as a unit sends them and loses them: which frames are joined, and
// which are lone. A half joins a partner from the same source with the same
// ID within 4 s of capture time while fewer than 64 newer halves came from
// that source and its source kept its place among 100; a second half may
// come first.
struct Capture {
    std::vector<Frame> frames;
    double t = 0;
    void add(const Bytes& f, double gap = 0.001)
    {
        t += gap;
        frames.push_back({f, t});
    }
    int last() const { return static_cast<int>(frames.size()); }
};

TEST_F(DissectorTshark, MarksLoneHalvesAsNotSeenYetInOnePassAndNotSeenInTwo)
{
    const Bytes whole = eth_frame(kB, kA, 0x88B5, pattern(100));
    const Bytes first(whole.begin(), whole.begin() + 60), second(whole.begin() + 60, whole.end());
    const Bytes junk = pattern(40);
    const Mac kC = mac("02:00:00:00:99:03");
    Capture c;
    std::map<int, int> joined; // frame -> the frame it is joined in
    auto pair = [&](int a, int b) { joined[a] = joined[b] = std::max(a, b); };

    // A pair, in order.
    c.add(tunnel(first, 1, 0));
    c.add(tunnel(second, 1, 1));
    pair(c.last() - 1, c.last());
    // A lone first half, and a second half with the same ID from another
    // source: no pair.
    c.add(tunnel(junk, 2, 0));
    c.add(tunnel(junk, 2, 1, 0xC0, 0xE0, kB));
    // Second half first.
    c.add(tunnel(second, 3, 1));
    c.add(tunnel(first, 3, 0));
    pair(c.last() - 1, c.last());
    // The partner more than 4 s later: expired.
    c.add(tunnel(first, 4, 0), 1.0);
    c.add(tunnel(second, 4, 1), 4.5);
    // The partner after 64 newer halves from the same source: stale.
    c.add(tunnel(first, 5, 0));
    for (int i = 0; i < 64; ++i)
        c.add(tunnel(junk, static_cast<std::uint16_t>(100 + i), 0));
    c.add(tunnel(second, 5, 1));
    // 63 newer halves from another source do not count; 63 from its own
    // leave it in time.
    c.add(tunnel(first, 6, 0, 0xC0, 0xE0, kC));
    const int c6 = c.last();
    for (int i = 0; i < 63; ++i)
        c.add(tunnel(junk, static_cast<std::uint16_t>(200 + i), 0));
    c.add(tunnel(second, 6, 1, 0xC0, 0xE0, kC));
    pair(c6, c.last());
    c.add(tunnel(first, 7, 0));
    const int a7 = c.last();
    for (int i = 0; i < 63; ++i)
        c.add(tunnel(junk, static_cast<std::uint16_t>(300 + i), 0));
    c.add(tunnel(second, 7, 1));
    pair(a7, c.last());
    // At most 100 sources: a new one takes the place of the source that
    // kept nothing for longest. 100 new sources after S0's half push out A,
    // then S0; S1 keeps its half.
    auto source = [](int i) {
        Mac m = mac("02:00:00:00:aa:00");
        m[4] = static_cast<std::uint8_t>(0xaa + i / 256);
        m[5] = static_cast<std::uint8_t>(i % 256);
        return m;
    };
    c.add(tunnel(first, 8, 0, 0xC0, 0xE0, source(0)));
    c.add(tunnel(first, 8, 0, 0xC0, 0xE0, source(1)));
    const int s1 = c.last();
    for (int i = 2; i <= 100; ++i)
        c.add(tunnel(junk, 8, 0, 0xC0, 0xE0, source(i)));
    c.add(tunnel(second, 8, 1, 0xC0, 0xE0, source(1)));
    pair(s1, c.last());
    c.add(tunnel(second, 8, 1, 0xC0, 0xE0, source(0)));

    const std::string pcap = dir.file("halves.pcap");
    write_pcap(pcap, c.frames);
    const std::vector<std::string> f = {"frame.number", "quv.frag.joined_in", "_ws.expert.message", "eth.type"};
    const std::vector<std::string> one = lines(fields(pcap, f)), two = lines(fields(pcap, f, {"-2"}));
    ASSERT_EQ(one.size(), c.frames.size());
    ASSERT_EQ(two.size(), c.frames.size());
    const std::string yet = "Half of a split frame, its other half not seen yet";
    const std::string never = "Half of a split frame, its other half not seen";
    for (int n = 1; n <= c.last(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const std::string num = std::to_string(n) + "\t";
        const auto j = joined.find(n);
        if (j == joined.end()) {
            EXPECT_EQ(one[n - 1], num + "\t" + yet + "\t");
            EXPECT_EQ(two[n - 1], num + "\t" + never + "\t");
        } else if (j->second == n) {
            // Where a pair is joined: the inner frame shows, in both.
            EXPECT_EQ(one[n - 1], num + std::to_string(n) + "\t\t0x88b5");
            EXPECT_EQ(two[n - 1], num + std::to_string(n) + "\t\t0x88b5");
        } else {
            // Its partner: one pass cannot know yet; two name the frame.
            EXPECT_EQ(one[n - 1], num + "\t" + yet + "\t");
            EXPECT_EQ(two[n - 1], num + std::to_string(j->second) + "\t\t");
        }
    }
}

// Lone halves, as a flood or a lossy link leaves them, from a few sources:
// the peak resident memory of tshark over 100,000 of them is about what it
// is over 10,000, with the dissector as without it.
TEST_F(DissectorTshark, MemoryStaysFlatOverLoneHalves)
{
    auto capture = [&](int n) {
        std::vector<Frame> frames;
        frames.reserve(static_cast<std::size_t>(n));
        const Bytes payload = pattern(700);
        for (int i = 0; i < n; ++i) {
            Mac src = kA;
            src[5] = static_cast<std::uint8_t>(0x10 + i % 4);
            // 10 us apart: the whole capture lies within a half's lifetime,
            // so only the store's bounds keep it small.
            frames.push_back({tunnel(payload, static_cast<std::uint16_t>(1 + i / 4), 0, 0xC0, 0xE0, src), i * 1e-5});
        }
        const std::string path = dir.file("lone" + std::to_string(n) + ".pcap");
        write_pcap(path, frames);
        return path;
    };
    auto peak = [&](const std::string& pcap, bool script) {
        std::vector<std::string> a = {"tshark", "-r", pcap, "-T", "fields", "-e", "frame.number"};
        if (script)
            a.insert(a.end(), {"-X", "lua_script:" + kScript, "-e", "quv.frag_id"});
        const Outcome r = run(a, {}, false);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
        return r.max_rss_kib;
    };
    const std::string small = capture(10000), large = capture(100000);
    const long with_small = peak(small, true), with_large = peak(large, true);
    const long bare_small = peak(small, false), bare_large = peak(large, false);
    const long growth = with_large - with_small, bare_growth = bare_large - bare_small;
    std::printf("peak RSS (KiB): with the dissector %ld (10k halves) %ld (100k), without %ld / %ld\n", with_small,
                with_large, bare_small, bare_large);
    RecordProperty("growth_kib", static_cast<int>(growth));
    RecordProperty("bare_growth_kib", static_cast<int>(bare_growth));
    // Unbounded, 90,000 halves more would be 200 MB and more; the store's
    // bounds hold at most 4 MiB of payload.
    EXPECT_LT(growth, bare_growth + 16 * 1024) << "with the dissector " << with_small << " -> " << with_large
                                               << " KiB, without " << bare_small << " -> " << bare_large << " KiB";
}

// The key preference: a protected payload (OpenSSL's AES-128-CCM) decrypts
// to the inner frame, also when it was compressed first or split; with no
// key, a wrong key, a changed byte or the wrong sender's nonce it is not.
TEST_F(DissectorTshark, KeyPreferenceDecryptsProtectedPayloads)
{
    struct Row {
        Bytes frame;
        std::string want_data; // the inner frame's payload in hex; "" when none shows
        bool good;             // the MIC holds under kKey
    };
    std::vector<Row> rows;
    std::uint16_t pn = 1;
    for (std::size_t n : {1, 2, 15, 16, 17, 18, 31, 33, 100, 1000, 1466}) {
        const Bytes body = random_bytes(n, static_cast<std::uint32_t>(n));
        const Bytes inner = eth_frame(kB, kA, 0x88B5, body);
        rows.push_back({tunnel(protect(kKey, kA, pn++, inner), 0, 0, 0xC0, 0xE1), hex(body), true});
    }
    // From B: B's address in the nonce.
    const Bytes from_b = eth_frame(kA, kB, 0x88B5, pattern(50, 3));
    rows.push_back({tunnel(protect(kKey, kB, 7, from_b), 0, 0, 0xC0, 0xE1, kB), hex(pattern(50, 3)), true});
    // Sealed with A's address but sent by B: the MIC does not hold.
    rows.push_back({tunnel(protect(kKey, kA, 8, from_b), 0, 0, 0xC0, 0xE1, kB), "", false});
    // One ciphertext byte changed, one MIC byte changed.
    Bytes bad = protect(kKey, kA, 9, from_b);
    bad[10] ^= 1;
    rows.push_back({tunnel(bad, 0, 0, 0xC0, 0xE1), "", false});
    bad = protect(kKey, kA, 10, from_b);
    bad.back() ^= 0x80;
    rows.push_back({tunnel(bad, 0, 0, 0xC0, 0xE1), "", false});
    // Key index 2 in the key ID octet: the same key opens it.
    rows.push_back({tunnel(protect(kKey, kA, 11, from_b, 0xA0), 0, 0, 0xC0, 0xE1), hex(pattern(50, 3)), true});

    std::vector<Frame> frames;
    for (const Row& r : rows)
        frames.push_back({r.frame, 0.01 * static_cast<double>(frames.size())});
    // Split after protection: two halves, joined, then decrypted.
    const Bytes big_body = random_bytes(1400, 99);
    const Bytes sealed = protect(kKey, kA, 12, eth_frame(kB, kA, 0x88B5, big_body));
    frames.push_back({tunnel(Bytes(sealed.begin(), sealed.begin() + 700), 3, 0, 0xC0, 0xE1), 1.0});
    frames.push_back({tunnel(Bytes(sealed.begin() + 700, sealed.end()), 3, 1, 0xC0, 0xE1), 1.001});
    const std::string pcap = dir.file("ccmp.pcap");
    write_pcap(pcap, frames);

    const std::vector<std::string> f = {"quv.ccmp.decrypted", "data.data", "_ws.expert.message"};
    const std::vector<std::string> with = lines(fields(pcap, f, {"-o", std::string("quv.key:") + kKeyHex}));
    ASSERT_EQ(with.size(), frames.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        if (rows[i].good)
            EXPECT_EQ(with[i], "1\t" + rows[i].want_data + "\t");
        else
            EXPECT_EQ(with[i], "0\t\tProtected payload whose MIC does not hold under the key");
    }
    EXPECT_EQ(with[rows.size()], "\t\tHalf of a split frame, its other half not seen yet");
    EXPECT_EQ(with[rows.size() + 1], "1\t" + hex(big_body) + "\t");

    // A key given with colons between the bytes is the same key.
    std::string colons;
    for (int i = 0; i < 32; i += 2)
        colons += std::string(i ? ":" : "") + std::string(kKeyHex + i, 2);
    EXPECT_EQ(lines(fields(pcap, f, {"-o", "quv.key:" + colons}))[0], with[0]);

    // No key, a wrong key, a text that is no key: nothing inside shows.
    const std::string none = fields(pcap, {"quv.ccmp.decrypted", "data.data", "ip.src", "_ws.expert.message"});
    for (const std::string& l : lines(none))
        EXPECT_TRUE(l == "\t\t\tProtected payload (not decrypted)" ||
                    l == "\t\t\tHalf of a split frame, its other half not seen yet")
            << l;
    for (const std::string& l : lines(fields(pcap, f, {"-o", "quv.key:00112233445566778899aabbccddeefe"})))
        EXPECT_TRUE(l == "0\t\tProtected payload whose MIC does not hold under the key" ||
                    l == "\t\tHalf of a split frame, its other half not seen yet")
            << l;
    const std::string not_key = lines(fields(pcap, f, {"-o", "quv.key:0011223344"}))[0];
    EXPECT_EQ(not_key, "\t\tThe quv.key preference is not 32 hex digits,Protected payload (not decrypted)");
}

// The same key on a compressed frame: compression comes first, then
// protection; the receiver checks, then expands.
TEST_F(DissectorTshark, KeyPreferenceDecryptsCompressedPayloads)
{
    const Bytes body = filled(400, 0x5a);
    const Bytes inner = eth_frame(kB, kA, 0x88B5, body);
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    Bytes packed(inner.size() + inner.size() / 16 + 67);
    lzo_uint n = 0;
    ASSERT_EQ(lzo1x_1_compress(inner.data(), inner.size(), packed.data(), &n, wrk.data()), LZO_E_OK);
    packed.resize(n);
    const std::string pcap = dir.file("lzo-ccmp.pcap");
    write_pcap(pcap, {{tunnel(protect(kKey, kA, 1, packed), 0, 0, 0xC1, 0xE1), 0}});
    EXPECT_EQ(
        fields(pcap, {"quv.ccmp.decrypted", "quv.lzo.len", "data.data"}, {"-o", std::string("quv.key:") + kKeyHex}),
        "1\t" + std::to_string(inner.size()) + "\t" + hex(body) + "\n");
}

// ---------------------------------------------------------------------------
// The script's AES-128 and CCM on their own, in the Lua interpreter that
// Wireshark embeds, against OpenSSL.

class DissectorCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(QUV_LUA, X_OK) != 0)
            GTEST_SKIP() << QUV_LUA << " is missing (make deps installs lua5.2)";
    }
    std::vector<std::string> run_lua(const std::vector<std::string>& cases)
    {
        const std::string vectors = dir.file("vectors");
        {
            std::ofstream f(vectors);
            for (const std::string& c : cases)
                f << c << "\n";
        }
        const Outcome r = run({QUV_LUA, QUV_SOURCE_DIR "/tests/dissector/ccm_vectors.lua", kScript, vectors});
        EXPECT_EQ(r.status, 0) << r.err;
        return lines(r.out);
    }
    TempDir dir;
};

Key random_key(std::mt19937& rng)
{
    Key k;
    for (auto& b : k)
        b = static_cast<std::uint8_t>(rng());
    return k;
}

TEST_F(DissectorCipher, AesIsOpenSslsAes)
{
    std::mt19937 rng(197);
    std::vector<std::string> cases, want;
    // FIPS-197's own example, then random keys and blocks.
    cases.push_back("aes 000102030405060708090a0b0c0d0e0f 00112233445566778899aabbccddeeff");
    want.push_back("OK 69c4e0d86a7b0430d8cdb78070b4c55a");
    for (int i = 0; i < 200; ++i) {
        const Key k = random_key(rng);
        const Bytes b = random_bytes(16, static_cast<std::uint32_t>(rng()));
        cases.push_back("aes " + hex(Bytes(k.begin(), k.end())) + " " + hex(b));
        want.push_back("OK " + hex(aes_block(k, b)));
    }
    EXPECT_EQ(run_lua(cases), want);
}

// Every length from empty to past a few blocks, and a long frame; the
// opened bytes are always what was sealed, and the verdict is OpenSSL's
// seal: a changed ciphertext byte, MIC byte, nonce or key is refused.
TEST_F(DissectorCipher, CcmOpensWhatOpenSslSeals)
{
    std::mt19937 rng(3610);
    std::vector<std::string> cases, want;
    auto add = [&](const Key& k, const std::array<std::uint8_t, 13>& iv, const Bytes& ct, const Bytes& mic,
                   const std::string& verdict, const Bytes& pt) {
        cases.push_back("ccm " + hex(Bytes(k.begin(), k.end())) + " " + hex(Bytes(iv.begin(), iv.end())) + " " +
                        (ct.empty() ? "-" : hex(ct)) + " " + hex(mic));
        want.push_back(verdict + " " + hex(pt));
    };
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 70; ++n)
        sizes.push_back(n);
    for (std::size_t n : {255, 256, 257, 1500, 1526})
        sizes.push_back(n);
    for (std::size_t n : sizes) {
        const Key k = random_key(rng);
        std::array<std::uint8_t, 13> iv;
        for (auto& b : iv)
            b = static_cast<std::uint8_t>(rng());
        const Bytes pt = random_bytes(n, static_cast<std::uint32_t>(rng()));
        const Bytes sealed = seal(k, iv, pt);
        const Bytes ct(sealed.begin(), sealed.begin() + static_cast<long>(n)), mic(sealed.end() - 8, sealed.end());
        add(k, iv, ct, mic, "OK", pt);
        Bytes mic2 = mic;
        mic2[n % 8] ^= static_cast<std::uint8_t>(1 << (n % 8));
        add(k, iv, ct, mic2, "BAD", pt);
        if (n > 0) {
            // CTR mode: the flipped bit comes out in the plaintext, the MIC
            // no longer holds.
            Bytes ct2 = ct, pt2 = pt;
            ct2[n / 2] ^= 0x40;
            pt2[n / 2] ^= 0x40;
            add(k, iv, ct2, mic, "BAD", pt2);
        }
        auto iv2 = iv;
        iv2[12] ^= 1;
        const Bytes other = seal(k, iv2, pt);
        // Under another nonce the same ciphertext opens to other bytes:
        // compare with what that nonce's keystream gives.
        Bytes pt3(n);
        for (std::size_t i = 0; i < n; ++i)
            pt3[i] = static_cast<std::uint8_t>(ct[i] ^ other[i] ^ pt[i]);
        add(k, iv2, ct, mic, "BAD", pt3);
    }
    const std::vector<std::string> got = run_lua(cases);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << cases[i];
}

// What the preference accepts as a key: 32 hex digits, either case, with
// spaces or colons between them; anything else is no key.
TEST_F(DissectorCipher, KeyTextIsThirtyTwoHexDigits)
{
    struct {
        const char* text;
        const char* want;
    } rows[] = {
        {"00112233445566778899aabbccddeeff", "OK 00112233445566778899aabbccddeeff"},
        {"00112233445566778899AABBCCDDEEFF", "OK 00112233445566778899aabbccddeeff"},
        {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", "OK 00112233445566778899aabbccddeeff"},
        {" 0011 2233 4455 6677 8899 aabb ccdd eeff ", "OK 00112233445566778899aabbccddeeff"},
        {"", "NONE"},
        {"00112233445566778899aabbccddeef", "NONE"},   // 31 digits
        {"00112233445566778899aabbccddeeff0", "NONE"}, // 33
        {"00112233445566778899aabbccddeefg", "NONE"},  // not hex
        {"0x112233445566778899aabbccddeeff", "NONE"},
    };
    std::vector<std::string> cases, want;
    for (const auto& r : rows) {
        const std::string t = r.text;
        cases.push_back("key " + hex(Bytes(t.begin(), t.end())));
        want.push_back(r.want);
    }
    EXPECT_EQ(run_lua(cases), want);
}

} // namespace
