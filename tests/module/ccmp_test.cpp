// CCMP frame protection. OpenSSL's AES-128-CCM (13-byte nonce, 8-byte tag,
// no associated data) is the oracle for every protected byte; the header,
// the nonce and the log lines are written here from the frame format.
// Every test that protects or checks a frame runs once per implementation
// that this processor can run (CcmpImpl/AESTableForm and .../AESInstructions),
// whatever QUV_CLEARCPUID hides from the module; CcmpCross compares them
// with each other on every path.

#include "ccmp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ccmp_cipher.h"
#include "kernel/cpufeature.h"
#include "kernel/host.h"
#include "quv_dbg.h"
#include "simhost.h"

namespace {

using Key = std::array<u8, CCMP_TK_LEN>;

constexpr Mac kAddr = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};
constexpr const char* kAddrHex = "0200000000aa";
constexpr int kOverhead = CCMP_HDR_LEN + CCMP_MIC_LEN;

// Collects every printk text while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() { kernel_set_log_sink(&LogCapture::sink, this); }
    ~LogCapture() { kernel_set_log_sink(nullptr, nullptr); }
    static void sink(int, const char* text, size_t len, void* ctx)
    {
        static_cast<LogCapture*>(ctx)->lines.emplace_back(text, len);
    }
    std::string text() const
    {
        std::string all;
        for (const auto& l : lines)
            all += l;
        return all;
    }
};

// 0x00 (priority) || address || PN high || PN low || 00 00 00 00.
std::array<u8, 13> nonce(const Mac& addr, u16 pn)
{
    std::array<u8, 13> n{};
    std::memcpy(&n[1], addr.data(), 6);
    n[7] = static_cast<u8>(pn >> 8);
    n[8] = static_cast<u8>(pn);
    return n;
}

EVP_CIPHER_CTX* ccm_ctx(bool enc, const Key& key, const Mac& addr, u16 pn, const u8* tag)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    auto iv = nonce(addr, pn);
    EXPECT_EQ(EVP_CipherInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, enc), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CCMP_MIC_LEN, const_cast<u8*>(tag)), 1);
    EXPECT_EQ(EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv.data(), enc), 1);
    return c;
}

// Ciphertext followed by the 8-byte tag.
Bytes openssl_seal(const Key& key, const Mac& addr, u16 pn, const Bytes& pt)
{
    EVP_CIPHER_CTX* c = ccm_ctx(true, key, addr, pn, nullptr);
    Bytes out(pt.size() + CCMP_MIC_LEN);
    u8 dummy = 0;
    int outl = 0;
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &outl, nullptr, static_cast<int>(pt.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, pt.empty() ? &dummy : out.data(), &outl, pt.empty() ? &dummy : pt.data(),
                                static_cast<int>(pt.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, &dummy, &outl), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CCMP_MIC_LEN, out.data() + pt.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// The plaintext, or nothing when the tag is refused. A fresh context every
// time: OpenSSL's CCM decrypt context refuses everything after one failure.
std::optional<Bytes> openssl_open(const Key& key, const Mac& addr, u16 pn, const u8* ct, size_t n)
{
    EVP_CIPHER_CTX* c = ccm_ctx(false, key, addr, pn, ct + n);
    Bytes pt(n);
    u8 dummy = 0;
    int outl = 0;
    EXPECT_EQ(EVP_DecryptUpdate(c, nullptr, &outl, nullptr, static_cast<int>(n)), 1);
    int ok = EVP_DecryptUpdate(c, n ? pt.data() : &dummy, &outl, n ? ct : &dummy, static_cast<int>(n));
    EVP_CIPHER_CTX_free(c);
    if (ok <= 0)
        return std::nullopt;
    return pt;
}

ccmp_key_ctx keyed_ctx(const Key& key)
{
    ccmp_key_ctx ctx{};
    const u8 seq[CCMP_SEQ_LEN] = {};
    EXPECT_EQ(hostap_ccmp_set_key(key.data(), CCMP_TK_LEN, seq, &ctx), 0);
    return ctx;
}

// A frame ready for hostap_ccmp_encrypt: 4 free bytes, payload, 8 free.
Bytes tx_frame(const Bytes& payload)
{
    Bytes f(kOverhead + payload.size(), 0);
    std::copy(payload.begin(), payload.end(), f.begin() + CCMP_HDR_LEN);
    return f;
}

// A protected part built by hand: header, then OpenSSL's ciphertext and tag.
Bytes rx_frame(const Key& key, const Mac& addr, u16 pn, const Bytes& payload, u8 keyid_octet = CCMP_EXT_IV)
{
    Bytes f = {static_cast<u8>(pn >> 8), static_cast<u8>(pn), 0, keyid_octet};
    Bytes sealed = openssl_seal(key, addr, pn, payload);
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

Bytes random_bytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<u8>(rng());
    return b;
}

bool same_ctx(const ccmp_key_ctx& a, const ccmp_key_ctx& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

std::vector<int> cross_check_lengths()
{
    std::vector<int> lens;
    for (int n = 0; n <= 64; ++n)
        lens.push_back(n);
    lens.push_back(1500);
    lens.push_back(2000);
    lens.push_back(4113);   // counters past 255: byte 14 of the counter block moves too
    lens.push_back(0xffff); // the largest length B0 can carry
    return lens;
}

// Every implementation this processor can run, the table form first.
std::vector<const ccmp_cipher*> implementations()
{
    std::vector<const ccmp_cipher*> v = {&ccmp_cipher_table};
#if defined(__x86_64__)
    if (kernel_cpu_has_hw(X86_FEATURE_AES) && kernel_cpu_has_hw(X86_FEATURE_SSSE3) &&
        kernel_cpu_has_hw(X86_FEATURE_XMM4_1))
        v.push_back(&ccmp_cipher_aesni);
#endif
    return v;
}

// "AES table form" -> "AesTableForm".
std::string impl_name(const ::testing::TestParamInfo<const ccmp_cipher*>& info)
{
    std::string name;
    bool up = true;
    for (const char* p = info.param->what; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) {
            up = true;
            continue;
        }
        name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        up = false;
    }
    return name;
}

// The implementation under test is the one in use for the whole test.
class CcmpImpl : public ::testing::TestWithParam<const ccmp_cipher*> {
protected:
    void SetUp() override
    {
        saved_ = ccmp_cipher_active();
        ccmp_cipher_set(GetParam());
    }
    void TearDown() override { ccmp_cipher_set(saved_); }

private:
    const ccmp_cipher* saved_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Each, CcmpImpl, ::testing::ValuesIn(implementations()), impl_name);

// A frame at a chosen distance (0 to 15) from a 16-byte boundary, in a
// block that ends where the frame ends (so that a read or write past it
// is the sanitizer's to see), behind canary bytes.
struct Placed {
    static constexpr u8 kCanary = 0xc5;
    std::vector<u8> buf;
    size_t align;
    Placed(const Bytes& frame, size_t a) : align(a)
    {
        // new[] gives 16-byte aligned blocks on this host.
        buf.assign(16 + a + frame.size(), kCanary);
        std::copy(frame.begin(), frame.end(), buf.begin() + 16 + a);
    }
    u8* data() { return buf.data() + 16 + align; }
    Bytes frame() const { return Bytes(buf.begin() + 16 + align, buf.end()); }
    bool canary_intact() const
    {
        return std::all_of(buf.begin(), buf.begin() + 16 + align, [](u8 b) { return b == kCanary; });
    }
};

// Our protection is RFC 3610 CCM byte for byte, both directions, for
// random keys, addresses and PNs, over every partial-block shape.
TEST_P(CcmpImpl, AgreesWithOpenSslBothWays)
{
    std::mt19937 rng(3610);
    for (int n : cross_check_lengths()) {
        SCOPED_TRACE("payload " + std::to_string(n));
        Key key;
        Mac addr;
        for (auto& b : key)
            b = static_cast<u8>(rng());
        for (auto& b : addr)
            b = static_cast<u8>(rng());
        u16 pn = static_cast<u16>(rng());
        Bytes payload = random_bytes(rng, n);

        ccmp_key_ctx ctx = keyed_ctx(key);
        put_be16(ctx.tx_pn, static_cast<u16>(pn - 1));
        Bytes f = tx_frame(payload);
        ASSERT_EQ(hostap_ccmp_encrypt(f.data(), n, addr.data(), &ctx), 0);

        Bytes expect = {static_cast<u8>(pn >> 8), static_cast<u8>(pn), 0, CCMP_EXT_IV};
        Bytes sealed = openssl_seal(key, addr, pn, payload);
        expect.insert(expect.end(), sealed.begin(), sealed.end());
        EXPECT_EQ(f, expect);
        EXPECT_EQ(get_be16(ctx.tx_pn), pn);

        auto opened = openssl_open(key, addr, pn, f.data() + CCMP_HDR_LEN, n);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, payload);

        Bytes rx = rx_frame(key, addr, pn, payload);
        ccmp_key_ctx rctx = keyed_ctx(key);
        ASSERT_EQ(hostap_ccmp_decrypt(rx.data(), static_cast<int>(rx.size()), addr.data(), &rctx), 0);
        EXPECT_EQ(Bytes(rx.begin(), rx.begin() + n), payload);
        EXPECT_EQ(get_be16(rctx.rx_pn), pn);
        EXPECT_EQ(rctx.decrypt_errors, 0u);
    }
}

// Any altered bit of the PN, ciphertext or MIC is refused with -5, and the
// refusal leaves the frame exactly as received (so the other key can be
// tried on it) and the context as it was but for decrypt_errors. Each
// altered copy lies at its own distance from a 16-byte boundary.
TEST_P(CcmpImpl, AlteredFrameRefusedAndLeftUnchanged)
{
    std::mt19937 rng(5);
    LogCapture log;
    for (int n : {0, 1, 3, 4, 5, 15, 16, 17, 31, 33, 64, 1500, 2000, 4113, 0xffff}) {
        SCOPED_TRACE("payload " + std::to_string(n));
        Key key;
        for (auto& b : key)
            b = static_cast<u8>(rng());
        const Bytes good = rx_frame(key, kAddr, 0x1234, random_bytes(rng, n));
        ccmp_key_ctx ctx = keyed_ctx(key);

        // Every bit for short frames; one bit per byte up to 1500 bytes; in
        // longer ones the first and last blocks whole, and every 97th (in
        // the longest every 997th) byte between; all bits of the two PN
        // bytes.
        std::vector<std::pair<size_t, int>> flips;
        const size_t step = good.size() > 0x8000 ? 997 : good.size() > 1600 ? 97 : 1;
        for (size_t pos = 0; pos < good.size(); ++pos) {
            if (pos == 2 || pos == 3)
                continue; // reserved byte and key id octet: not covered by the MIC
            const bool edge = pos < 36 || pos + 36 >= good.size();
            if (pos < 2 || good.size() <= 76)
                for (int bit = 0; bit < 8; ++bit)
                    flips.emplace_back(pos, bit);
            else if (edge || pos % step == 0)
                flips.emplace_back(pos, static_cast<int>(pos % 8));
        }
        for (auto [pos, bit] : flips) {
            Bytes f = good;
            f[pos] ^= static_cast<u8>(1u << bit);
            Placed placed(f, pos % 16);
            ccmp_key_ctx before = ctx;
            ASSERT_EQ(hostap_ccmp_decrypt(placed.data(), static_cast<int>(f.size()), kAddr.data(), &ctx), -5)
                << "byte " << pos << " bit " << bit;
            ASSERT_EQ(placed.frame(), f) << "byte " << pos << " bit " << bit;
            ASSERT_TRUE(placed.canary_intact()) << "byte " << pos << " bit " << bit;
            before.decrypt_errors++;
            ASSERT_TRUE(same_ctx(ctx, before)) << "byte " << pos << " bit " << bit;
        }
        // The unaltered frame still passes with the same context.
        Bytes f = good;
        EXPECT_EQ(hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr.data(), &ctx), 0);
    }
    EXPECT_EQ(log.lines.back(), "CCMP: decrypt failed: STA=" + std::string(kAddrHex) + "\n");
}

// In place at every distance from a 16-byte boundary, both directions,
// against OpenSSL: the protected part is OpenSSL's ciphertext and tag
// behind the header; a check of OpenSSL's frame puts the plaintext where
// the header was and leaves the 12 bytes after it as they were; nothing
// before the frame is written.
TEST_P(CcmpImpl, InPlaceAtEveryAlignmentAgreesWithOpenSsl)
{
    std::mt19937 rng(1610);
    const Key key = {0x3c, 0x4f, 0xcf, 0x09, 0x88, 0x15, 0xf7, 0xab, 0xa6, 0xd2, 0xae, 0x28, 0x16, 0x15, 0x7e, 0x2b};
    for (int n : cross_check_lengths()) {
        const Bytes payload = random_bytes(rng, n);
        const u16 pn = static_cast<u16>(rng());
        const Bytes sealed = rx_frame(key, kAddr, pn, payload);
        for (size_t align = 0; align < 16; ++align) {
            SCOPED_TRACE("payload " + std::to_string(n) + " at " + std::to_string(align));
            ccmp_key_ctx ctx = keyed_ctx(key);
            put_be16(ctx.tx_pn, static_cast<u16>(pn - 1));
            Placed tx(tx_frame(payload), align);
            ASSERT_EQ(hostap_ccmp_encrypt(tx.data(), n, kAddr.data(), &ctx), 0);
            ASSERT_EQ(tx.frame(), sealed);
            ASSERT_TRUE(tx.canary_intact());

            Placed rx(sealed, align);
            ASSERT_EQ(hostap_ccmp_decrypt(rx.data(), static_cast<int>(sealed.size()), kAddr.data(), &ctx), 0);
            const Bytes out = rx.frame();
            ASSERT_EQ(Bytes(out.begin(), out.begin() + n), payload);
            ASSERT_EQ(Bytes(out.begin() + n, out.end()), Bytes(sealed.begin() + n, sealed.end()));
            ASSERT_TRUE(rx.canary_intact());
        }
    }
}

// The implementations against each other, byte for byte on every path:
// the frame and the whole context after a protection, after a check that
// passes and after one that fails (an altered byte that moves with the
// length, so that it falls in every block shape).
TEST(CcmpCross, ImplementationsAgreeOnEveryPath)
{
    const auto impls = implementations();
    if (impls.size() < 2)
        GTEST_SKIP() << "only the table form runs on this processor";
    const ccmp_cipher* saved = ccmp_cipher_active();
    std::mt19937 rng(3610);
    for (int n : cross_check_lengths()) {
        SCOPED_TRACE("payload " + std::to_string(n));
        Key key;
        for (auto& b : key)
            b = static_cast<u8>(rng());
        const Bytes payload = random_bytes(rng, n);
        const ccmp_key_ctx start = keyed_ctx(key);
        Bytes altered = tx_frame(payload);
        struct Result {
            Bytes sealed, opened, refused;
            ccmp_key_ctx after_seal, after_open, after_refusal;
            int open_rc, refusal_rc;
        };
        std::vector<Result> results;
        for (const ccmp_cipher* c : impls) {
            ccmp_cipher_set(c);
            Result r{};
            ccmp_key_ctx ctx = start;
            Placed tx(tx_frame(payload), static_cast<size_t>(n) % 16);
            EXPECT_EQ(hostap_ccmp_encrypt(tx.data(), n, kAddr.data(), &ctx), 0);
            r.sealed = tx.frame();
            r.after_seal = ctx;

            Placed rx(r.sealed, static_cast<size_t>(n + 7) % 16);
            r.open_rc = hostap_ccmp_decrypt(rx.data(), static_cast<int>(r.sealed.size()), kAddr.data(), &ctx);
            r.opened = rx.frame();
            r.after_open = ctx;

            altered = r.sealed;
            altered[CCMP_HDR_LEN + (static_cast<size_t>(n) * 7919) % (altered.size() - CCMP_HDR_LEN)] ^= 0x10;
            Placed bad(altered, static_cast<size_t>(n + 11) % 16);
            r.refusal_rc = hostap_ccmp_decrypt(bad.data(), static_cast<int>(altered.size()), kAddr.data(), &ctx);
            r.refused = bad.frame();
            r.after_refusal = ctx;
            results.push_back(r);
        }
        ccmp_cipher_set(saved);
        const Result& ref = results[0];
        EXPECT_EQ(ref.open_rc, 0);
        EXPECT_EQ(ref.refusal_rc, -5);
        EXPECT_EQ(ref.refused, altered);
        for (size_t k = 1; k < results.size(); ++k) {
            SCOPED_TRACE(impls[k]->what);
            const Result& r = results[k];
            EXPECT_EQ(r.sealed, ref.sealed);
            EXPECT_TRUE(same_ctx(r.after_seal, ref.after_seal));
            EXPECT_EQ(r.open_rc, ref.open_rc);
            EXPECT_EQ(r.opened, ref.opened);
            EXPECT_TRUE(same_ctx(r.after_open, ref.after_open));
            EXPECT_EQ(r.refusal_rc, ref.refusal_rc);
            EXPECT_EQ(r.refused, ref.refused);
            EXPECT_TRUE(same_ctx(r.after_refusal, ref.after_refusal));
        }
    }
}

// QUV_CLEARCPUID for one test, put back as it was afterwards.
class ClearCpuId {
public:
    explicit ClearCpuId(const char* value)
    {
        const char* old = std::getenv(kName);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }
    ~ClearCpuId()
    {
        if (had_)
            setenv(kName, old_.c_str(), 1);
        else
            unsetenv(kName);
    }

private:
    static constexpr const char* kName = "QUV_CLEARCPUID";
    bool had_ = false;
    std::string old_;
};

// Module start picks AES instructions where the processor has them, the
// table form where it has not or QUV_CLEARCPUID hides one of the features
// they need, and names it in the status entry's cipher line, writing no log
// line of its own; a name the switch does not know is reported and changes
// nothing.
TEST(CcmpSelect, ModuleStartChoosesAndTheStatusSaysWhich)
{
    const bool hw = implementations().size() > 1;
    const std::string best = hw ? "aesni" : "table";
    struct Case {
        const char* env;
        std::string name;
        const char* warning;
    } cases[] = {
        {nullptr, best, nullptr},
        {"", best, nullptr},
        {"aes", "table", nullptr},
        {"avx2,sse4_1", "table", nullptr},
        {"ssse3", "table", nullptr},
        {"avx,vaes", best, nullptr},
        {"aesni,", best, "<4>clearcpuid: unknown feature 'aesni' in QUV_CLEARCPUID, ignored\n"},
    };
    const ccmp_cipher* saved = ccmp_cipher_active();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? std::string("QUV_CLEARCPUID=") + c.env : std::string("QUV_CLEARCPUID unset"));
        ClearCpuId env(c.env);
        SimHost sim;
        std::vector<std::string> lines;
        for (const std::string& l : sim.log())
            if (l.rfind("CCMP: ", 0) == 0 || l.find("clearcpuid") != std::string::npos)
                lines.push_back(l);
        std::vector<std::string> want;
        if (c.warning)
            want.push_back(c.warning);
        EXPECT_EQ(lines, want);
        EXPECT_STREQ(ccmp_cipher_active()->name, c.name.c_str());
        EXPECT_STREQ(ccmp_cipher_active()->what, c.name == "aesni" ? "AES instructions" : "AES table form");
        std::string status;
        ASSERT_EQ(kernel_proc_read("quv", &status), 0);
        EXPECT_NE(status.find("\ncipher " + c.name + "\n"), std::string::npos) << status;
    }
    ccmp_cipher_set(saved);
}

// The checks run in their order, each with its result, counter and line.
TEST_P(CcmpImpl, DecryptErrorTable)
{
    const Key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes good = rx_frame(key, kAddr, 7, Bytes(20, 0x5a));
    const std::string a = kAddrHex;
    struct Case {
        const char* fault;
        Bytes frame;
        bool keyed;
        int rc;
        u32 format_errors, decrypt_errors;
        std::string line;
    };
    Bytes bad_mic = good;
    bad_mic.back() ^= 1;
    Case cases[] = {
        {"11 bytes, no ExtIV either: length first", Bytes(11, 0), true, -1, 1, 0,
         "CCMP: received packet without any data from " + a + "\n"},
        {"key id octet 0x00, index 1 in byte 2",
         {0, 7, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
         true,
         -2,
         1,
         0,
         "CCMP: received packet without ExtIV flag from " + a + "\n"},
        {"ExtIV with key index 1, no key either", rx_frame(key, kAddr, 7, Bytes(20, 0x5a), 0x60), false, -6, 0, 0,
         "CCMP: RX tkey->key_idx=0 frame keyidx=1\n"},
        {"no key installed, MIC bad too", bad_mic, false, -3, 0, 0,
         "CCMP: received packet from " + a + " with keyid=0 that does not have a configured key\n"},
        {"MIC altered", bad_mic, true, -5, 0, 1, "CCMP: decrypt failed: STA=" + a + "\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.fault);
        LogCapture log;
        ccmp_key_ctx ctx = c.keyed ? keyed_ctx(key) : ccmp_key_ctx{};
        ccmp_key_ctx before = ctx;
        Bytes f = c.frame;
        EXPECT_EQ(hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr.data(), &ctx), c.rc);
        EXPECT_EQ(f, c.frame);
        EXPECT_EQ(ctx.format_errors, c.format_errors);
        EXPECT_EQ(ctx.decrypt_errors, c.decrypt_errors);
        before.format_errors = c.format_errors;
        before.decrypt_errors = c.decrypt_errors;
        EXPECT_TRUE(same_ctx(ctx, before));
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }
}

// A successful check returns the key index, not a byte count; the header
// carries the context's index in bits 7 and 6.
TEST_P(CcmpImpl, SuccessReturnsKeyIndex)
{
    const Key key = {0xa5};
    for (u8 idx : {0, 2}) {
        ccmp_key_ctx ctx = keyed_ctx(key);
        ctx.key_idx = idx;
        Bytes f = tx_frame(Bytes(16, 0x11));
        ASSERT_EQ(hostap_ccmp_encrypt(f.data(), 16, kAddr.data(), &ctx), 0);
        EXPECT_EQ(f[3], CCMP_EXT_IV | (idx << 6));
        EXPECT_EQ(hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr.data(), &ctx), idx);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), Bytes(16, 0x11));
    }
}

// Empty, one partial, one full, and full-plus-one-byte payloads round-trip,
// and the empty one's MIC is E(B0) XOR E(A_0) built by hand.
TEST_P(CcmpImpl, BlockBoundaryPayloads)
{
    const Key key = {0x10, 0x20, 0x30};
    for (int n : {0, 15, 16, 17}) {
        SCOPED_TRACE(n);
        ccmp_key_ctx ctx = keyed_ctx(key);
        Bytes payload(n);
        for (int i = 0; i < n; ++i)
            payload[i] = static_cast<u8>(i * 7);
        Bytes f = tx_frame(payload);
        ASSERT_EQ(hostap_ccmp_encrypt(f.data(), n, kAddr.data(), &ctx), 0);
        ASSERT_EQ(f.size(), static_cast<size_t>(n + kOverhead));
        if (n == 0) {
            u8 b0[16] = {0x19, 0, 0x02, 0, 0, 0, 0, 0xaa, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
            u8 a0[16] = {0x01, 0, 0x02, 0, 0, 0, 0, 0xaa, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
            u32 rk[AES_ROUND_KEY_WORDS];
            rijndaelKeySetupEnc(rk, key.data());
            rijndaelEncrypt(rk, b0, b0);
            rijndaelEncrypt(rk, a0, a0);
            for (int k = 0; k < CCMP_MIC_LEN; ++k)
                EXPECT_EQ(f[CCMP_HDR_LEN + k], b0[k] ^ a0[k]);
        }
        EXPECT_EQ(hostap_ccmp_decrypt(f.data(), n + kOverhead, kAddr.data(), &ctx), 0);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + n), payload);
    }
}

// Consecutive frames carry consecutive PNs starting at 1, the same payload
// gives different bytes, and the PN continues at 0 after 0xffff, counted.
TEST_P(CcmpImpl, TransmitPnAdvancesAndWraps)
{
    const Key key = {0x77};
    ccmp_key_ctx ctx = keyed_ctx(key);
    Bytes f1 = tx_frame(Bytes(24, 0x42)), f2 = f1;
    ASSERT_EQ(hostap_ccmp_encrypt(f1.data(), 24, kAddr.data(), &ctx), 0);
    ASSERT_EQ(hostap_ccmp_encrypt(f2.data(), 24, kAddr.data(), &ctx), 0);
    EXPECT_EQ(Bytes(f1.begin(), f1.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x20}));
    EXPECT_EQ(Bytes(f2.begin(), f2.begin() + 4), (Bytes{0x00, 0x02, 0x00, 0x20}));
    EXPECT_NE(Bytes(f1.begin() + 4, f1.end()), Bytes(f2.begin() + 4, f2.end()));

    // Each return to 0 is counted; only the first since the key was
    // installed is reported as first; a new installation starts again.
    EXPECT_EQ(ctx.tx_pn_wraps, 0u);
    for (u32 wraps : {1u, 2u}) {
        ctx.tx_pn[0] = 0xff;
        ctx.tx_pn[1] = 0xfe;
        for (u16 expect : {0xffff, 0x0000, 0x0001}) {
            Bytes f = tx_frame(Bytes(3, 1));
            ASSERT_EQ(hostap_ccmp_encrypt(f.data(), 3, kAddr.data(), &ctx), 0);
            EXPECT_EQ(get_be16(f.data()), expect);
            EXPECT_EQ(get_be16(ctx.tx_pn), expect);
        }
        EXPECT_EQ(ctx.tx_pn_wraps, wraps);
    }
    ccmp_key_ctx fresh = keyed_ctx(key);
    EXPECT_EQ(fresh.tx_pn_wraps, 0u);
    put_be16(fresh.tx_pn, 0xffff);
    EXPECT_TRUE(ccmp_advance_tx_pn(&fresh));
    EXPECT_EQ(get_be16(fresh.tx_pn), 0);
    put_be16(fresh.tx_pn, 0xffff);
    EXPECT_FALSE(ccmp_advance_tx_pn(&fresh));
    EXPECT_EQ(fresh.tx_pn_wraps, 2u);
    {
        LogCapture log;                                                              // "same key" is logged
        ASSERT_EQ(hostap_ccmp_set_key(key.data(), CCMP_TK_LEN, nullptr, &fresh), 0); // the same key: kept
    }
    EXPECT_EQ(fresh.tx_pn_wraps, 2u);
    const u8 seq[CCMP_SEQ_LEN] = {};
    ASSERT_EQ(hostap_ccmp_set_key(key.data(), CCMP_TK_LEN, seq, &fresh), 0); // installed again
    EXPECT_EQ(fresh.tx_pn_wraps, 0u);
    put_be16(fresh.tx_pn, 0xffff);
    EXPECT_TRUE(ccmp_advance_tx_pn(&fresh));
}

// Without a key nothing is written and the PN does not move.
TEST(Ccmp, EncryptWithoutKeyRefused)
{
    LogCapture log;
    ccmp_key_ctx ctx{};
    Bytes f = tx_frame(Bytes(10, 9)), sent = f;
    EXPECT_EQ(hostap_ccmp_encrypt(f.data(), 10, kAddr.data(), &ctx), -1);
    EXPECT_EQ(f, sent);
    EXPECT_TRUE(same_ctx(ctx, ccmp_key_ctx{}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"CCMP encrypt: Key not configured\n"});
}

// B0's 2-byte length field cannot describe a longer payload (nor a negative
// one): such a frame is refused before anything is written or the PN moves.
TEST_P(CcmpImpl, EncryptRefusesLengthsB0CannotCarry)
{
    for (int n : {0x10000, -1}) {
        SCOPED_TRACE(n);
        LogCapture log;
        ccmp_key_ctx ctx = keyed_ctx(Key{0x42});
        const ccmp_key_ctx before = ctx;
        Bytes f(kOverhead + 0x10000, 0x6b);
        const Bytes sent = f;
        EXPECT_EQ(hostap_ccmp_encrypt(f.data(), n, kAddr.data(), &ctx), -1);
        EXPECT_EQ(f, sent);
        EXPECT_TRUE(same_ctx(ctx, before));
        EXPECT_EQ(log.text(), "CCMP encrypt: invalid payload length: " + std::to_string(n) + "\n");
    }
}

// A frame protected under the previous key fails under the new one (left
// unchanged) and passes under a byte-wise copy of the previous context.
TEST_P(CcmpImpl, PreviousKeyStillAcceptedThroughCopy)
{
    const Key k1 = {1}, k2 = {2};
    ccmp_key_ctx key = keyed_ctx(k1);
    Bytes f = tx_frame(Bytes(40, 0x33));
    ASSERT_EQ(hostap_ccmp_encrypt(f.data(), 40, kAddr.data(), &key), 0);

    ccmp_key_ctx key2;
    std::memcpy(&key2, &key, sizeof(key));
    const u8 seq[CCMP_SEQ_LEN] = {};
    ASSERT_EQ(hostap_ccmp_set_key(k2.data(), CCMP_TK_LEN, seq, &key), 0);

    const Bytes sent = f;
    LogCapture log;
    EXPECT_EQ(hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr.data(), &key), -5);
    EXPECT_EQ(f, sent);
    EXPECT_EQ(log.text(), "CCMP: decrypt failed: STA=" + std::string(kAddrHex) + "\n");
    EXPECT_EQ(hostap_ccmp_decrypt(f.data(), static_cast<int>(f.size()), kAddr.data(), &key2), 0);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 40), Bytes(40, 0x33));
}

// Installing, keeping, clearing and refusing keys, with their lines. A
// replaced, cleared or refused key leaves nothing of itself behind: the
// context is byte-identical to one that never held it.
TEST(Ccmp, SetKeyPaths)
{
    const Key k1 = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Key k2 = {0xca, 0xfe};
    const u8 zero_seq[CCMP_SEQ_LEN] = {};
    const std::string same = "CCMP: hostap_ccmp_set_key: same key, and no new seq number...do nothing\n";

    auto used_ctx = [&] {
        ccmp_key_ctx c = keyed_ctx(k1);
        c.key_idx = 2; // kept by every path
        Bytes f = tx_frame(Bytes(5, 0));
        EXPECT_EQ(hostap_ccmp_encrypt(f.data(), 5, kAddr.data(), &c), 0);
        c.format_errors = 3;
        c.decrypt_errors = 4;
        return c;
    };
    ccmp_key_ctx cleared{};
    cleared.key_idx = 2;
    // What a context that only ever held this key looks like.
    auto only = [&](const Key& k) {
        ccmp_key_ctx c{};
        c.key_idx = 2;
        EXPECT_EQ(hostap_ccmp_set_key(k.data(), CCMP_TK_LEN, zero_seq, &c), 0);
        return c;
    };

    struct Case {
        const char* what;
        const u8* key;
        int len;
        const u8* seq;
        int rc;
        std::string line;
        std::optional<ccmp_key_ctx> after; // nullopt: unchanged
    } cases[] = {
        {"same key, no seq: kept with PN and counters", k1.data(), CCMP_TK_LEN, nullptr, 0, same, std::nullopt},
        {"length 0, no seq: always the same", nullptr, 0, nullptr, 0, same, std::nullopt},
        {"same key with seq: reinstalled, PN and counters reset", k1.data(), CCMP_TK_LEN, zero_seq, 0, "", only(k1)},
        {"new key replaces the old", k2.data(), CCMP_TK_LEN, nullptr, 0, "", only(k2)},
        {"length 0 with seq clears", nullptr, 0, zero_seq, 0, "CCMP: hostap_ccmp_set_key: len == 0\n", cleared},
        {"length 5 refused, old key gone", k1.data(), 5, zero_seq, -1,
         "CCMP: hostap_ccmp_set_key: invalid key length: 5\n", cleared},
        {"length 17 refused without reading past the key", k1.data(), 17, nullptr, -1,
         "CCMP: hostap_ccmp_set_key: invalid key length: 17\n", cleared},
        {"negative length refused", k1.data(), -1, nullptr, -1, "CCMP: hostap_ccmp_set_key: invalid key length: -1\n",
         cleared},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ccmp_key_ctx ctx = used_ctx();
        const ccmp_key_ctx before = ctx;
        Bytes keybuf(c.key ? c.key : k1.data(), (c.key ? c.key : k1.data()) + CCMP_TK_LEN);
        if (c.len == 17)
            keybuf.push_back(1);
        EXPECT_EQ(hostap_ccmp_set_key(c.key ? keybuf.data() : nullptr, c.len, c.seq, &ctx), c.rc);
        EXPECT_EQ(log.text(), c.line);
        EXPECT_TRUE(same_ctx(ctx, c.after ? *c.after : before));
    }
}

// An empty context holds no key, though its key field reads as zeros: an
// all-zero key given without a sequence is installed, not taken for "the
// same key" and answered 0 with nothing installed; a short all-zero key is
// refused as any bad length is.
TEST_P(CcmpImpl, EmptyContextHasNoSameKey)
{
    const Key zero{};
    struct Case {
        const char* what;
        int len;
        int rc;
        u8 key_set;
        std::string line;
    } cases[] = {
        {"16 zero bytes are installed", CCMP_TK_LEN, 0, 1, ""},
        {"5 zero bytes are a bad length", 5, -1, 0, "CCMP: hostap_ccmp_set_key: invalid key length: 5\n"},
        {"length 0 still matches", 0, 0, 0,
         "CCMP: hostap_ccmp_set_key: same key, and no new seq number...do nothing\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ccmp_key_ctx ctx{};
        EXPECT_EQ(hostap_ccmp_set_key(c.len ? zero.data() : nullptr, c.len, nullptr, &ctx), c.rc);
        EXPECT_EQ(ctx.key_set, c.key_set);
        EXPECT_EQ(log.text(), c.line);
    }
    // The installed zero key protects exactly as OpenSSL does with it.
    ccmp_key_ctx ctx{};
    ASSERT_EQ(hostap_ccmp_set_key(zero.data(), CCMP_TK_LEN, nullptr, &ctx), 0);
    const Bytes payload(20, 0x5a);
    Bytes f = tx_frame(payload);
    ASSERT_EQ(hostap_ccmp_encrypt(f.data(), 20, kAddr.data(), &ctx), 0);
    EXPECT_EQ(f, rx_frame(zero, kAddr, 1, payload));
}

// Six-byte sequence forms: set_key takes rx_pn from bytes 5 (high) and 4
// (low); get_key writes tx_pn there and zeros elsewhere.
TEST(Ccmp, SequenceForms)
{
    const Key key = {9, 8, 7};
    const u8 seq_in[CCMP_SEQ_LEN] = {0x01, 0x02, 0x03, 0x04, 0x34, 0x12};
    ccmp_key_ctx ctx{};
    ASSERT_EQ(hostap_ccmp_set_key(key.data(), CCMP_TK_LEN, seq_in, &ctx), 0);
    EXPECT_EQ(get_be16(ctx.rx_pn), 0x1234);
    EXPECT_EQ(get_be16(ctx.tx_pn), 0);

    for (int i = 0; i < 0x103; ++i) {
        Bytes f = tx_frame({});
        ASSERT_EQ(hostap_ccmp_encrypt(f.data(), 0, kAddr.data(), &ctx), 0);
    }
    u8 out[CCMP_TK_LEN + 1];
    u8 seq_out[CCMP_SEQ_LEN];
    std::memset(out, 0xee, sizeof(out));
    std::memset(seq_out, 0xee, sizeof(seq_out));
    EXPECT_EQ(hostap_ccmp_get_key(out, sizeof(out), seq_out, &ctx), 16);
    EXPECT_EQ(0, std::memcmp(out, key.data(), CCMP_TK_LEN));
    EXPECT_EQ(out[CCMP_TK_LEN], 0xee);
    const u8 expect_seq[CCMP_SEQ_LEN] = {0, 0, 0, 0, 0x03, 0x01};
    EXPECT_EQ(0, std::memcmp(seq_out, expect_seq, CCMP_SEQ_LEN));

    LogCapture log;
    EXPECT_EQ(hostap_ccmp_get_key(out, 15, nullptr, &ctx), -1);
    ccmp_key_ctx none{};
    EXPECT_EQ(hostap_ccmp_get_key(out, 16, seq_out, &none), 0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"CCMP: hostap_ccmp_get_key: invalid len: 15\n",
                                                   "CCMP: hostap_ccmp_get_key: no key set\n"}));
}

TEST(Ccmp, PrintStatsLine)
{
    ccmp_key_ctx ctx = keyed_ctx(Key{0x5c});
    ctx.key_idx = 1;
    ctx.tx_pn[0] = 0x01;
    ctx.tx_pn[1] = 0x02;
    ctx.rx_pn[0] = 0xa0;
    ctx.rx_pn[1] = 0xb0;
    ctx.format_errors = 3;
    ctx.decrypt_errors = 2;
    char buf[256];
    std::memset(buf, 'x', sizeof(buf));
    char* end = hostap_ccmp_print_stats(buf, &ctx);
    const std::string expect = "key[1] alg=CCMP key_set=1 tx_pn=010200000000 rx_pn=a0b000000000 "
                               "format_errors=3 replays=0 decrypt_errors=2\n";
    EXPECT_EQ(std::string(buf, end), expect);
    EXPECT_EQ(*end, '\0');
}

// The debugging dump shows flag and index, never key bytes.
TEST(Ccmp, DumpKeyShowsNoKeyBytes)
{
    const Key key = {0xc3, 0x9f, 0x41, 0x7e, 0xd2, 0x58, 0xb6, 0x0a, 0x93, 0x1c, 0xe4, 0x27, 0x6b, 0xf0, 0x85, 0x3d};
    ccmp_key_ctx ctx = keyed_ctx(key);
    LogCapture log;
    dump_key(&ctx);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Dump Key info:\n", "Key set = 1\n", "Key index = 0\n"}));
    std::string all = log.text();
    char hex[3];
    for (u8 b : key) {
        std::snprintf(hex, sizeof(hex), "%02x", b);
        EXPECT_EQ(all.find(hex), std::string::npos) << hex;
    }
}

TEST(Ccmp, FrameDumpFormat)
{
    Bytes data(18);
    for (int i = 0; i < 18; ++i)
        data[i] = static_cast<u8>(i);
    LogCapture log;
    frame_dump("rx", data.data(), 18);
    EXPECT_EQ(log.text(), "rx\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 11 \n");
}

// The wipe used for key material clears exactly what it is given.
TEST(Ccmp, MemzeroExplicitClears)
{
    u8 buf[40];
    std::memset(buf, 0xab, sizeof(buf));
    memzero_explicit(buf + 4, 32);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(buf[i], (i >= 4 && i < 36) ? 0 : 0xab) << i;
}

} // namespace
