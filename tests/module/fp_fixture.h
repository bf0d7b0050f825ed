// Test fixture for the frame processor: the simulation host with a frame
// processor configuration bound to eth1, data frames from the receive path
// captured, and independent oracles (OpenSSL AES-128-CCM, liblzo2) for what
// crosses the wire.
#pragma once

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "fragdb.h"
#include "frameproc.h"
#include "frames.h"
#include "genquv.h"
#include "kernel/host.h"
#include "quv_dbg.h"
#include "simhost.h"

namespace fptest {

const Mac kPeerA = mac("02:00:00:00:00:0a");
const Mac kPeerB = mac("02:00:00:00:00:0b");
const Mac kBcast = mac("ff:ff:ff:ff:ff:ff");
const Mac kRadio = mac("02:00:00:00:00:5a");
constexpr u8 kKey1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr u8 kKey2[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                          0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr u8 kZeroSeq[6] = {};

// Data frames that reached the data callback, as the callback got them.
inline std::vector<Bytes>& delivered()
{
    static std::vector<Bytes> v;
    return v;
}

inline int capture_rx(FpCfg*, sk_buff* skb)
{
    delivered().push_back(skb_contents(skb));
    kfree_skb(skb);
    return 0;
}

// A stand-in parent for an unloaded module: a virtual device record whose
// network device carries a known hardware address.
inline QuvDev* fake_parent()
{
    static net_device sNetDev;
    static QuvDev sDev;
    static const u8 au8Addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xc0};
    memcpy(sNetDev.dev_addr, au8Addr, 6);
    sDev.psNetDev = &sNetDev;
    return &sDev;
}

struct FpOptions {
    bool bind = true;    // frameproc_set_if("eth1", 4)
    bool capture = true; // data frames go to capture_rx
    int level = 7;       // the frame processor's debug level
};

// The module loaded, its frame processor configuration bound to eth1 and
// its data frames captured (a configuration is made here should the module
// come without one). Tear-down frees what was made here, then the host
// unloads the module and checks for leaks.
struct FpWorld {
    SimHost sim;
    bool bOwnCfg = false;

    explicit FpWorld(FpOptions o = {})
    {
        delivered().clear();
        if (!psFpCfg) {
            frameproc_init(fake_parent(), capture_rx);
            bOwnCfg = true;
        }
        if (o.capture)
            psFpCfg->pfnRxCb = capture_rx;
        if (o.bind) {
            EXPECT_EQ(frameproc_set_if("eth1", 4), 0);
        }
        sim.set_level(QUV_DBG_FRAMEPROC, o.level);
        sim.clear_log();
    }
    ~FpWorld()
    {
        if (bOwnCfg)
            frameproc_exit();
        delivered().clear();
    }
    FpCfg& cfg() { return *psFpCfg; }
};

// A frame buffer as the transmit path's callers hand it over: the bytes
// with head and tail room.
inline sk_buff* make_skb(const Bytes& b, unsigned int head = 42, unsigned int tail = 8)
{
    return skb_from(b, head, tail);
}

// Hands a buffer to the transmit path (which takes it), in the context the
// network stack's transmit runs in.
inline int tx_skb(sk_buff* skb, int kind = FP_TX_DATA)
{
    kernel_softirq_enter();
    const int rc = frameproc_tx(skb, kind);
    kernel_softirq_exit();
    return rc;
}

// Sends one frame through the transmit path, as tx_skb.
inline int tx(const Bytes& b, int kind = FP_TX_DATA, unsigned int head = 42, unsigned int tail = 8)
{
    return tx_skb(make_skb(b, head, tail), kind);
}

// Hands one wire frame straight to the receive path as the tap would (data
// after the Ethernet header), so that its result can be seen.
inline int rx_direct(const Bytes& wire)
{
    sk_buff* skb = make_skb(wire, 32, 0);
    skb->dev = kernel_find_netdev("eth1");
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    kernel_softirq_enter();
    const int rc = frameproc_rx(skb, skb->dev, &psFpCfg->sPktType, skb->dev);
    kernel_softirq_exit();
    return rc;
}

// A second tap on eth1 that keeps a reference to the last frame it got, so
// that the receive path's buffers are shared and a test can see what the
// other holder sees. Removed, and its frame released, when it goes.
struct SecondTap {
    packet_type sTap{};
    static inline sk_buff* psKept = nullptr;

    explicit SecondTap(net_device* dev)
    {
        sTap.type = cpu_to_be16(ETH_P_ALL);
        sTap.dev = dev;
        sTap.func = keep;
        dev_add_pack(&sTap);
    }
    ~SecondTap()
    {
        dev_remove_pack(&sTap);
        kfree_skb(psKept);
        psKept = nullptr;
    }
    SecondTap(const SecondTap&) = delete;
    SecondTap& operator=(const SecondTap&) = delete;
    sk_buff* kept() const { return psKept; }

private:
    static int keep(sk_buff* skb, net_device*, packet_type*, net_device*)
    {
        kfree_skb(psKept);
        psKept = skb;
        return 0;
    }
};

// Ethernet hardware pads short frames to 60 bytes.
inline Bytes pad60(Bytes b)
{
    if (b.size() < 60)
        b.resize(60, 0);
    return b;
}

// ---- CCMP oracle: OpenSSL AES-128-CCM, M = 8, L = 2, no associated data.

inline std::array<u8, 13> ccm_nonce(const Mac& src, u16 pn)
{
    std::array<u8, 13> n{};
    memcpy(n.data() + 1, src.data(), 6);
    n[7] = static_cast<u8>(pn >> 8);
    n[8] = static_cast<u8>(pn);
    return n;
}

// The protected form: PN hi, PN lo, 0, 0x20 | key index << 6, ciphertext, MIC.
inline Bytes ccm_protect(const u8* key, const Mac& src, u16 pn, const Bytes& plain, u8 keyIdx = 0)
{
    auto nonce = ccm_nonce(src, pn);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(4 + plain.size() + 8);
    out[0] = static_cast<u8>(pn >> 8);
    out[1] = static_cast<u8>(pn);
    out[3] = static_cast<u8>(0x20 | (keyIdx << 6));
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce.data());
    EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(plain.size()));
    EVP_EncryptUpdate(c, out.data() + 4, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + 4 + plain.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, out.data() + 4 + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

// The plaintext of a protected part, or nothing when the MIC is wrong. A
// fresh context each time (OpenSSL's refuses every frame after a failure).
inline std::optional<Bytes> ccm_open(const u8* key, const Mac& src, const Bytes& prot)
{
    if (prot.size() < 12)
        return std::nullopt;
    const u16 pn = static_cast<u16>((prot[0] << 8) | prot[1]);
    auto nonce = ccm_nonce(src, pn);
    const size_t n = prot.size() - 12;
    Bytes tag(prot.end() - 8, prot.end());
    Bytes plain(n);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, tag.data());
    EVP_DecryptInit_ex(c, nullptr, nullptr, key, nonce.data());
    EVP_DecryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(n));
    const int ok = EVP_DecryptUpdate(c, plain.data(), &len, prot.data() + 4, static_cast<int>(n));
    EVP_CIPHER_CTX_free(c);
    if (ok <= 0)
        return std::nullopt;
    return plain;
}

// Installs a key into a context of psFpCfg, as the security device does.
inline void install_key(ccmp_key_ctx* ctx, const u8* key)
{
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    ASSERT_EQ(hostap_ccmp_set_key(key, 16, kZeroSeq, ctx), 0);
    spin_unlock_irqrestore(&fpCfgLock, flags);
}

// ---- LZO oracle: liblzo2 itself.

inline Bytes lzo_pack(const Bytes& in)
{
    static std::vector<u8> wrk(LZO1X_1_MEM_COMPRESS);
    Bytes out(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint n = out.size();
    EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk.data()), LZO_E_OK);
    out.resize(n);
    return out;
}

inline std::optional<Bytes> lzo_unpack(const Bytes& in, size_t limit = 65536)
{
    Bytes out(limit);
    lzo_uint n = out.size();
    if (lzo1x_decompress_safe(in.data(), in.size(), out.data(), &n, nullptr) != LZO_E_OK)
        return std::nullopt;
    out.resize(n);
    return out;
}

// ---- Wire frames.

struct Wire {
    Bytes b;
    Mac dst() const
    {
        Mac m;
        std::copy_n(b.begin(), 6, m.begin());
        return m;
    }
    Mac src() const
    {
        Mac m;
        std::copy_n(b.begin() + 6, 6, m.begin());
        return m;
    }
    u16 len_field() const { return be16(b, 12); }
    bool snap() const { return b.size() >= 22 && b[14] == 0xAA && b[15] == 0xAA && b[16] == 0x03; }
    u16 frag_id() const { return be16(b, 17); }
    u8 part() const { return b[19]; }
    u8 type() const { return b[20]; }
    u8 subtype() const { return b[21]; }
    Bytes payload() const { return slice(b, 22); }
};

// A body that LZO shrinks well: an IPv4 packet with a filled payload.
inline Bytes compressible_frame(size_t total, const Mac& dst = kPeerB, const Mac& src = kPeerA)
{
    Bytes body = filled(total > 14 ? total - 14 : 0, 0x5a);
    for (size_t i = 0; i < body.size(); i += 37)
        body[i] = static_cast<u8>(i);
    return eth_frame(dst, src, 0x0800, body);
}

inline Bytes plain_frame(size_t total, const Mac& dst = kPeerB, const Mac& src = kPeerA, u32 seed = 7)
{
    return eth_frame(dst, src, 0x0800, random_bytes(total > 14 ? total - 14 : 0, seed));
}

} // namespace fptest
