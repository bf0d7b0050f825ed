// The capture dissector's LZO1X decompressor (src/dissector/quv.lua), run
// outside the analyser by the Lua interpreter, against the LZO library's
// own safe decompressor: the same bytes for every stream the library's
// compressors make, and the same result code for every stream cut short,
// corrupted or made up, within the same output limit as a unit's.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

constexpr lzo_uint kLimit = 2048; // what a unit's decompressor may write
// Beyond a unit's limit, so that matches from further back than 2048
// bytes (which a unit's limit never lets a stream reach) are checked too.
constexpr lzo_uint kWideLimit = 1 << 16;

std::string hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

const char* code_name(int rc)
{
    switch (rc) {
    case LZO_E_ERROR:
        return "LZO_E_ERROR";
    case LZO_E_INPUT_OVERRUN:
        return "LZO_E_INPUT_OVERRUN";
    case LZO_E_OUTPUT_OVERRUN:
        return "LZO_E_OUTPUT_OVERRUN";
    case LZO_E_LOOKBEHIND_OVERRUN:
        return "LZO_E_LOOKBEHIND_OVERRUN";
    case LZO_E_EOF_NOT_FOUND:
        return "LZO_E_EOF_NOT_FOUND";
    case LZO_E_INPUT_NOT_CONSUMED:
        return "LZO_E_INPUT_NOT_CONSUMED";
    default:
        return "LZO_E_OTHER";
    }
}

// What the library says of a stream, in the script's words.
std::string oracle(const Bytes& in, lzo_uint limit = kLimit)
{
    Bytes out(limit);
    lzo_uint n = limit;
    const int rc = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &n, nullptr);
    if (rc != LZO_E_OK)
        return std::string("ERR ") + code_name(rc);
    out.resize(n);
    return "OK " + hex(out);
}

Bytes compress(const Bytes& in, bool best)
{
    static std::vector<unsigned char> wrk(LZO1X_999_MEM_COMPRESS > LZO1X_1_MEM_COMPRESS ? LZO1X_999_MEM_COMPRESS
                                                                                        : LZO1X_1_MEM_COMPRESS);
    Bytes out(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint n = 0;
    const int rc = best ? lzo1x_999_compress(in.data(), in.size(), out.data(), &n, wrk.data())
                        : lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk.data());
    EXPECT_EQ(rc, LZO_E_OK);
    out.resize(n);
    return out;
}

// Inputs that reach every instruction: runs of one byte, short and long
// repeats near and far, text, noise, and mixtures of them.
std::vector<Bytes> plain_inputs()
{
    std::mt19937 rng(16);
    std::vector<Bytes> v;
    for (size_t n : {1, 2, 3, 4, 17, 18, 64, 250, 1000, 1514, 1600, 2048, 2049, 5000}) {
        v.push_back(Bytes(n, 0));
        Bytes rnd(n), text, pat(n), mix;
        for (auto& b : rnd)
            b = static_cast<unsigned char>(rng());
        v.push_back(rnd);
        const std::string words[] = {"quv ", "tunnel ", "frame ", "radio ", "unit ", "\n", "eth1 ", "0123456789"};
        while (text.size() < n)
            for (char c : words[rng() % 8])
                text.push_back(static_cast<unsigned char>(c));
        text.resize(n);
        v.push_back(text);
        for (size_t i = 0; i < n; ++i)
            pat[i] = static_cast<unsigned char>(i % (1 + n % 7) + (i / 300));
        v.push_back(pat);
        // Noise with copies from near and far back: every distance class.
        while (mix.size() < n) {
            if (mix.size() > 64 && rng() % 2) {
                const size_t back = 1 + rng() % std::min<size_t>(mix.size(), rng() % 3 ? 1024 : 20000);
                const size_t len = 3 + rng() % (rng() % 4 ? 8 : 300);
                for (size_t i = 0; i < len; ++i)
                    mix.push_back(mix[mix.size() - back]);
            } else {
                for (size_t i = 0, k = 1 + rng() % (rng() % 4 ? 4 : 300); i < k; ++i)
                    mix.push_back(static_cast<unsigned char>(rng()));
            }
        }
        mix.resize(n);
        v.push_back(mix);
    }
    return v;
}

// Noise with three-byte copies from 2049 to 3072 back, each after a few
// literals: what the best compressor writes as the literal run's short
// match.
Bytes far_triples(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        for (int i = 0, k = 1 + static_cast<int>(rng() % 6); i < k; ++i)
            b.push_back(static_cast<unsigned char>(rng()));
        if (b.size() > 3100) {
            const size_t back = 2049 + rng() % 1024;
            for (int i = 0; i < 3; ++i)
                b.push_back(b[b.size() - back]);
        }
    }
    b.resize(n);
    return b;
}

struct Vectors {
    std::vector<Bytes> streams;
    std::vector<std::string> want;
    std::vector<std::string> got;
};

// Runs the script once over all streams.
void run_lua(Vectors& r, lzo_uint limit = kLimit)
{
    char dir[] = "/tmp/quv-lzo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string vectors = std::string(dir) + "/vectors";
    {
        std::ofstream f(vectors);
        for (const Bytes& s : r.streams)
            f << hex(s) << "\n";
    }
    const std::string cmd = std::string(QUV_LUA) + " " + QUV_SOURCE_DIR "/tests/dissector/lzo_vectors.lua " +
                            QUV_SOURCE_DIR "/src/dissector/quv.lua " + vectors + " " + std::to_string(limit);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string line;
    for (int c; (c = fgetc(p)) != EOF;) {
        if (c == '\n') {
            r.got.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    unlink(vectors.c_str());
    rmdir(dir);
}

void compare(const Vectors& r)
{
    ASSERT_EQ(r.got.size(), r.streams.size());
    int shown = 0;
    for (size_t i = 0; i < r.streams.size(); ++i)
        if (r.got[i] != r.want[i] && shown++ < 10)
            ADD_FAILURE() << "stream " << hex(r.streams[i]).substr(0, 200)
                          << "\n  library: " << r.want[i].substr(0, 200)
                          << "\n  dissector: " << r.got[i].substr(0, 200);
    EXPECT_EQ(shown, 0) << "streams where the dissector and the library differ";
}

class DissectorLzo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(QUV_LUA, X_OK) != 0)
            GTEST_SKIP() << QUV_LUA << " is missing (make deps installs lua5.2)";
        ASSERT_EQ(lzo_init(), LZO_E_OK);
    }
};

// Every stream both library compressors make expands to its input (or
// overruns the unit's output limit exactly where the library does).
TEST_F(DissectorLzo, ExpandsWhatTheLibraryCompresses)
{
    Vectors r;
    for (const Bytes& in : plain_inputs())
        for (bool best : {false, true})
            r.streams.push_back(compress(in, best));
    for (const Bytes& s : r.streams)
        r.want.push_back(oracle(s));
    run_lua(r);
    compare(r);
    // The limit is reached: inputs of more than 2048 bytes are refused.
    size_t overruns = 0;
    for (const std::string& w : r.want)
        overruns += w == "ERR LZO_E_OUTPUT_OVERRUN";
    EXPECT_GE(overruns, 4u);
}

// Past a unit's limit the decompressor is the library's too: long frames,
// matches from every distance, the literal run's far short match.
TEST_F(DissectorLzo, ExpandsLongStreamsPastTheUnitsLimit)
{
    Vectors r;
    std::vector<Bytes> inputs = plain_inputs();
    for (unsigned seed = 1; seed <= 4; ++seed)
        inputs.push_back(far_triples(12000, seed));
    for (const Bytes& in : inputs)
        for (bool best : {false, true})
            r.streams.push_back(compress(in, best));
    for (const Bytes& s : r.streams)
        r.want.push_back(oracle(s, kWideLimit));
    run_lua(r, kWideLimit);
    compare(r);
    for (const std::string& w : r.want)
        EXPECT_EQ(w.rfind("OK ", 0), 0u);
}

// Streams cut short, with bytes changed or added, and made up: the same
// verdict as the library's safe decompressor, never a Lua error.
TEST_F(DissectorLzo, RefusesBadStreamsAsTheLibraryDoes)
{
    std::mt19937 rng(1600);
    Vectors r;
    r.streams = {{},
                 {0x11, 0x00, 0x00},
                 {0x11, 0x00},
                 {0x00},
                 {0x12},
                 {0x15, 'a', 'b', 'c', 'd'},
                 {0x20, 0x00},
                 {0xff, 0xff, 0xff},
                 {0x10, 0x00, 0x00},
                 {0x01, 0x00, 0x00, 0x00}};
    const std::vector<Bytes> inputs = plain_inputs();
    for (size_t k = 0; k < 1500; ++k) {
        Bytes s = compress(inputs[rng() % inputs.size()], rng() % 2);
        switch (k % 5) {
        case 0:
            s.resize(rng() % (s.size() + 1));
            break;
        case 1:
            for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n && !s.empty(); ++i)
                s[rng() % s.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
            break;
        case 2:
            s.push_back(static_cast<unsigned char>(rng()));
            break;
        case 3:
            // One off: a distance or a count one too large or too small.
            if (!s.empty())
                s[rng() % s.size()] += rng() % 2 ? 1 : 255;
            break;
        case 4:
            s.resize(1 + rng() % 40);
            for (auto& b : s)
                b = static_cast<unsigned char>(rng());
            break;
        }
        r.streams.push_back(s);
    }
    // Every prefix of a few streams: each bound on the input at its edge.
    for (size_t k = 0; k < inputs.size(); k += 5) {
        const Bytes s = compress(inputs[k], k % 2);
        for (size_t n = 0; n < s.size() && n < 400; ++n)
            r.streams.push_back(Bytes(s.begin(), s.begin() + static_cast<long>(n)));
    }
    for (const Bytes& s : r.streams)
        r.want.push_back(oracle(s));
    run_lua(r);
    for (const std::string& g : r.got)
        EXPECT_EQ(g.rfind("LUAERROR", 0), std::string::npos) << g;
    compare(r);
}

} // namespace
