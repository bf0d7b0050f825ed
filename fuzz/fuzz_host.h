// A light simulation host for the fuzz harnesses: the module loaded on the
// user-space kernel with an interface "eth1", driven through the kernel's
// host API directly (no GoogleTest). Every input gets a fresh load; the
// destructor unloads and stops the program with the kernel's report when
// anything of the module's is left.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ccmp.h"
#include "frameproc.h"
#include "hashtable.h"
#include "kernel/host.h"
#include "quv_dbg.h"
#include "quvdev.h"
#include "quvdevices.h"
#include "uapi/quv_ioctl.h"

namespace fuzzhost {

using Bytes = std::vector<std::uint8_t>;

// Bytes taken from the front of a fuzz input; reads past the end give 0.
class Input {
public:
    Input(const std::uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    size_t left() const { return n_; }
    std::uint8_t u8()
    {
        if (n_ == 0)
            return 0;
        --n_;
        return *p_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    // Up to n bytes (fewer at the end of the input).
    Bytes take(size_t n)
    {
        n = n < n_ ? n : n_;
        Bytes b(p_, p_ + n);
        p_ += n;
        n_ -= n;
        return b;
    }
    Bytes rest() { return take(n_); }

private:
    const std::uint8_t* p_;
    size_t n_;
};

// The group keys every harness and seed uses, so that seeds made by
// make_seeds carry valid MICs.
constexpr std::uint8_t kKey1[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr std::uint8_t kKey2[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                    0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
constexpr std::uint8_t kEth1Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xe1};
constexpr std::uint8_t kRadio[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x5a};

// User memory for the devices: one large zeroed area, so that a copy of a
// fixed size from a short buffer (the management write copies 204 bytes
// whatever the count) stays inside host memory, as a real process's
// mapped page would. Parts may be marked bad.
constexpr size_t kUserArea = 65536 + 256;

class Host {
public:
    Host()
    {
        kernel_reset();
        kernel_set_log_sink(&Host::sink, this);
        kernel_set_netdev_hook(&Host::netdev_hook);
        cur_ = this;
        eth1_ = kernel_add_interface("eth1", kEth1Mac, &eth1_ops_, this);
        if (!eth1_)
            die("eth1 could not be added");
        init_module();
        for (int i = 0; i < QUV_DBG_MODULES; ++i)
            WRITE_ONCE(dbgModuleLevels[i], 7);
        user_.assign(kUserArea, 0);
    }

    ~Host()
    {
        kernel_fail_alloc_nth(0);
        kernel_fail_alloc_from(0);
        kernel_clear_user_bad();
        if (tap_added_)
            dev_remove_pack(&tap_);
        for (file*& f : files_)
            if (f) {
                kernel_chrdev_release(f);
                f = nullptr;
            }
        if (std::getenv("QUV_FUZZ_TRACE"))
            std::fprintf(stderr, "QUV-TRACE: %lu sent on eth1, %lu up quv0, %lu log lines\n", sent_count_,
                         stack_rx_count_, log_lines_);
        cleanup_module();
        table_cleanup();
        kernel_remove_interface(eth1_);
        kernel_set_netdev_hook(nullptr);
        kernel_set_log_sink(nullptr, nullptr);
        cur_ = nullptr;
        std::string leaks = kernel_leak_report();
        if (!leaks.empty()) {
            std::fprintf(stderr, "QUV-LEAK: %s\n", leaks.c_str());
            std::abort();
        }
    }

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    [[noreturn]] static void die(const char* what)
    {
        std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
        std::abort();
    }

    // Log levels for a run: 7 everywhere exercises every format, the
    // start-up values the quiet paths.
    void set_levels(bool verbose)
    {
        static constexpr s32 kStart[QUV_DBG_MODULES] = {3, 6, 6, 6, 6, 6};
        for (int i = 0; i < QUV_DBG_MODULES; ++i)
            WRITE_ONCE(dbgModuleLevels[i], verbose ? 7 : kStart[i]);
    }

    // ---- Devices. Files are kept per major in two slots. ----
    static int slot_base(unsigned int major)
    {
        switch (major) {
        case QUVMGMT_MAJOR: return 0;
        case QUVSEC_MAJOR: return 2;
        case QUVHMB_MAJOR: return 4;
        default: return 6;
        }
    }
    file*& slot(unsigned int major, int i) { return files_[slot_base(major) + (i & 1)]; }
    int open(unsigned int major, int i, unsigned int flags = 0)
    {
        file*& f = slot(major, i);
        if (f) {
            // One more open than the slots hold: refused when both are open.
            file* extra = nullptr;
            int rc = kernel_chrdev_open(major, 1, flags, &extra);
            if (rc == 0)
                kernel_chrdev_release(extra);
            return rc;
        }
        return kernel_chrdev_open(major, 0, flags, &f);
    }
    int close(unsigned int major, int i)
    {
        file*& f = slot(major, i);
        if (!f)
            return 0;
        int rc = kernel_chrdev_release(f);
        f = nullptr;
        return rc;
    }
    // An open file of the major (opened on demand in slot 0).
    file* any(unsigned int major)
    {
        if (slot(major, 0))
            return slot(major, 0);
        if (slot(major, 1))
            return slot(major, 1);
        return open(major, 0) == 0 ? slot(major, 0) : nullptr;
    }

    // An ioctl with an argument in user memory (len bytes of arg).
    int ioctl(unsigned int major, unsigned int cmd, const void* arg, size_t len, bool bad = false)
    {
        file* f = any(major);
        if (!f)
            return -ENODEV;
        std::uint8_t* p = user_.data();
        std::memset(p, 0, 64);
        if (len > kUserArea)
            len = kUserArea;
        if (arg && len)
            std::memcpy(p, arg, len);
        if (bad)
            kernel_mark_user_bad(p, len ? len : 1);
        int rc = kernel_chrdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(p));
        if (bad)
            kernel_clear_user_bad();
        return rc;
    }
    int mgmt(unsigned int cmd, const void* arg = nullptr, size_t len = 0) { return ioctl(QUVMGMT_MAJOR, cmd, arg, len); }

    // Byte areas of user memory for reads and writes.
    std::uint8_t* user() { return user_.data(); }

    // ---- Settings ----
    int bind() { return mgmt(QUVMGMT_IOC_SET_IF); }
    void set_u8(unsigned int cmd, std::uint8_t v) { mgmt(cmd, &v, 1); }
    void set_max_pyld(std::uint32_t v) { mgmt(QUVMGMT_IOC_SET_MAX_PYLD, &v, 4); }
    void set_seqaddr(const std::uint8_t a[6]) { mgmt(QUVMGMT_IOC_SET_SEQADDR, a, 6); }
    // sKey and sKey2 set directly, as a key change leaves them.
    void install_keys(bool key1, bool key2)
    {
        if (!psFpCfg)
            return;
        unsigned long flags;
        spin_lock_irqsave(&fpCfgLock, flags);
        if (key2)
            hostap_ccmp_set_key(kKey2, 16, kZeroSeq, &psFpCfg->sKey2);
        if (key1)
            hostap_ccmp_set_key(kKey1, 16, kZeroSeq, &psFpCfg->sKey);
        spin_unlock_irqrestore(&fpCfgLock, flags);
    }

    // ---- Frames ----
    int inject(const Bytes& frame) { return inject(frame.data(), frame.size()); }
    // The same frame with its last 'tail' bytes outside the main buffer.
    int inject_nonlinear(const std::uint8_t* p, size_t n, unsigned int tail)
    {
        sk_buff* skb = alloc_skb(static_cast<unsigned int>(n), GFP_ATOMIC);
        if (!skb)
            return 0;
        if (n)
            std::memcpy(skb_put(skb, static_cast<unsigned int>(n)), p, n);
        if (tail > n)
            tail = static_cast<unsigned int>(n);
        if (tail)
            kernel_skb_make_nonlinear(skb, tail);
        int taps = kernel_netif_receive_skb(eth1_, skb);
        release_held();
        return taps;
    }
    // A second tap on eth1 (another protocol handler) that holds each frame
    // until the delivery is over, so that received frames reach the module
    // as shared buffers whichever tap runs first. What it holds must be
    // what arrived: the module may not change a buffer it shares.
    void add_second_tap()
    {
        if (tap_added_)
            return;
        std::memset(&tap_, 0, sizeof tap_);
        tap_.type = htons(ETH_P_ALL);
        tap_.dev = eth1_;
        tap_.func = [](sk_buff* skb, net_device*, packet_type*, net_device*) {
            if (!cur_) {
                kfree_skb(skb);
                return 0;
            }
            Bytes seen(skb->len);
            if (skb->len)
                skb_copy_bits(skb, 0, seen.data(), static_cast<int>(skb->len));
            cur_->held_.push_back({skb, std::move(seen)});
            return 0;
        };
        dev_add_pack(&tap_);
        tap_added_ = true;
    }
    int inject(const std::uint8_t* p, size_t n)
    {
        int taps = kernel_netif_receive(eth1_, p, n);
        release_held();
        return taps;
    }
    int stack_xmit(const Bytes& frame)
    {
        net_device* q = quv0();
        if (!q)
            return -ENODEV;
        return kernel_dev_stack_xmit(q, frame.data(), frame.size());
    }
    net_device* quv0() const { return quv0_; }
    // Frames sent on eth1, oldest first; the host keeps the last few.
    std::deque<Bytes>& sent() { return sent_; }
    unsigned long sent_count() const { return sent_count_; }
    unsigned long stack_rx_count() const { return stack_rx_count_; }
    // The frame passed up quv0 last, from its Ethernet header.
    const Bytes& last_up() const { return last_up_; }
    // With keep_all, every frame sent on eth1 and every frame passed up
    // quv0 is kept until taken (for harnesses that check each).
    void keep_all(bool on) { keep_all_ = on; }
    std::vector<Bytes>& all_up() { return all_up_; }
    unsigned long log_lines() const { return log_lines_; }

    void advance(std::uint32_t ticks) { kernel_advance_jiffies(ticks); }

private:
    void release_held()
    {
        for (auto& [skb, seen] : held_) {
            Bytes now(skb->len);
            if (skb->len)
                skb_copy_bits(skb, 0, now.data(), static_cast<int>(skb->len));
            if (now != seen)
                die("the module changed a received buffer that another tap holds");
            kfree_skb(skb);
        }
        held_.clear();
    }

    static constexpr std::uint8_t kZeroSeq[6] = {0, 0, 0, 0, 0, 0};
    static constexpr size_t kKeepSent = 8;

    static void sink(int, const char* text, size_t len, void* ctx)
    {
        Host* h = static_cast<Host*>(ctx);
        ++h->log_lines_;
        if (std::getenv("QUV_FUZZ_TRACE") && std::atoi(std::getenv("QUV_FUZZ_TRACE")) > 1)
            std::fprintf(stderr, "  log: %.*s", static_cast<int>(len), text);
        // A line that names a kernel bug is a finding.
        if (len >= 4 && std::memcmp(text, "BUG:", 4) == 0)
            die(text);
    }
    static void eth1_xmit(net_device* dev, sk_buff* skb)
    {
        Host* h = static_cast<Host*>(dev->host_ctx);
        Bytes b(skb->len);
        if (skb->len)
            skb_copy_bits(skb, 0, b.data(), skb->len);
        kfree_skb(skb);
        ++h->sent_count_;
        h->sent_.push_back(std::move(b));
        if (!h->keep_all_ && h->sent_.size() > kKeepSent)
            h->sent_.pop_front();
    }
    static void quv0_stack_rx(net_device*, sk_buff* skb)
    {
        if (cur_) {
            ++cur_->stack_rx_count_;
            // The frame from its Ethernet header (data is past it).
            const u8* from = skb->mac_header;
            if (!from || from > skb->data || from < skb->head)
                from = skb->data;
            const size_t before = static_cast<size_t>(skb->data - from);
            cur_->last_up_.assign(from, from + before);
            cur_->last_up_.resize(before + skb->len);
            if (skb->len)
                skb_copy_bits(skb, 0, cur_->last_up_.data() + before, static_cast<int>(skb->len));
            if (cur_->keep_all_)
                cur_->all_up_.push_back(cur_->last_up_);
        }
        kfree_skb(skb);
    }
    static void netdev_hook(net_device* dev, bool registered)
    {
        if (!cur_)
            return;
        if (dev == cur_->eth1_ || std::strncmp(dev->name, "quv", 3) != 0)
            return;
        if (registered) {
            dev->host_ops = &quv0_ops_;
            dev->host_ctx = cur_;
            cur_->quv0_ = dev;
        } else if (cur_->quv0_ == dev) {
            cur_->quv0_ = nullptr;
        }
    }

    static inline Host* cur_ = nullptr;
    static constexpr net_device_host_ops eth1_ops_ = {&Host::eth1_xmit, nullptr, nullptr, nullptr};
    static constexpr net_device_host_ops quv0_ops_ = {nullptr, &Host::quv0_stack_rx, nullptr, nullptr};

    net_device* eth1_ = nullptr;
    net_device* quv0_ = nullptr;
    file* files_[8] = {};
    packet_type tap_{};
    bool tap_added_ = false;
    std::vector<std::pair<sk_buff*, Bytes>> held_;
    std::vector<std::uint8_t> user_;
    std::deque<Bytes> sent_;
    unsigned long sent_count_ = 0;
    unsigned long stack_rx_count_ = 0;
    Bytes last_up_;
    bool keep_all_ = false;
    std::vector<Bytes> all_up_;
    unsigned long log_lines_ = 0;
};

// An Ethernet frame: dst, src, type, body.
inline Bytes eth_frame(const std::uint8_t dst[6], const std::uint8_t src[6], std::uint16_t type, const Bytes& body)
{
    Bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace fuzzhost
