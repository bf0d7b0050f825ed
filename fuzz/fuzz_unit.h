// What the fuzz harnesses add to the simulation host (tests/harness/
// simhost.h): the bytes of an input read one field at a time, a unit loaded
// afresh for each input with its log counted rather than kept, its control
// devices driven through file slots and one area of user memory, and the
// settings the harnesses make. The host's failures (a leak, a buffer that a
// tap changed, a "BUG:" line) stop the program with its report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccmp.h"
#include "frameproc.h"
#include "frames.h"
#include "genquv.h"
#include "hashtable.h"
#include "kernel/host.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "simhost.h"

namespace fuzzhost {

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
constexpr std::uint8_t kRadio[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x5a};

// User memory for the devices: one large zeroed area, so that a copy of a
// fixed size from a short buffer (the management write copies 204 bytes
// whatever the count) stays inside host memory, as a real process's
// mapped page would. Parts may be marked bad.
constexpr size_t kUserArea = 65536 + 256;

// Frames sent on eth1 that the unit keeps for a harness to receive again.
constexpr size_t kKeepFrames = 8;

[[noreturn]] inline void die(const char* what)
{
    std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
    std::abort();
}

// Options of a unit: each harness keeps the last few frames sent, unless
// it checks every one.
inline SimOptions unit_options(bool keep_all)
{
    SimOptions o;
    o.keep = keep_all ? SIZE_MAX : kKeepFrames;
    o.keep_log = false;
    return o;
}

class Host : public SimHost {
public:
    explicit Host(bool keep_all = false) : SimHost(unit_options(keep_all))
    {
        set_levels(7);
        user_.assign(kUserArea, 0);
    }

    ~Host()
    {
        quiesce();
        for (file*& f : files_)
            if (f) {
                kernel_chrdev_release(f);
                f = nullptr;
            }
        if (std::getenv("QUV_FUZZ_TRACE"))
            std::fprintf(stderr, "QUV-TRACE: %lu sent on eth1, %lu up quv0, %lu log lines\n", tx_count(),
                         stack_rx_count(), log_lines());
    }

    // Log levels for a run: 7 everywhere exercises every format, the
    // start-up values the quiet paths.
    void set_start_levels(bool verbose)
    {
        static constexpr s32 kStart[QUV_DBG_MODULES] = {3, 6, 6, 6, 6, 6};
        for (int i = 0; i < QUV_DBG_MODULES; ++i)
            set_level(i, verbose ? 7 : kStart[i]);
    }

    // ---- Devices. Files are kept per major in two slots. ----
    static int slot_base(unsigned int major)
    {
        switch (major) {
        case QUVMGMT_MAJOR_NUM:
            return 0;
        case QUVSEC_MAJOR_NUM:
            return 2;
        case QUVHMB_MAJOR_NUM:
            return 4;
        default:
            return 6;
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
    int mgmt(unsigned int cmd, const void* arg = nullptr, size_t len = 0)
    {
        return ioctl(QUVMGMT_MAJOR_NUM, cmd, arg, len);
    }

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

    // A sender's settings byte: bit 0 protect, bit 1 compress, bit 2
    // traffic on.
    void apply_sender_settings(std::uint8_t b)
    {
        set_u8(QUVMGMT_IOC_SET_ENCRYPT, b & 1);
        set_u8(QUVMGMT_IOC_SET_COMPRESS, (b >> 1) & 1);
        mgmt(b & 4 ? QUVMGMT_IOC_TRAFFIC_ON : QUVMGMT_IOC_TRAFFIC_OFF);
    }
    // A unit that sends what its stack transmits: quiet, bound, key 1
    // installed, then the settings byte.
    void start_sender(std::uint8_t settings)
    {
        set_start_levels(false);
        if (bind() != 0)
            die("QUVMGMT_IOC_SET_IF failed");
        install_keys(true, false);
        apply_sender_settings(settings);
    }

    // ---- Frames ----
    int inject(const Bytes& frame) { return inject_rx(frame); }
    // Frames received in the order given.
    void inject_all(const std::vector<Bytes>& frames)
    {
        for (const Bytes& f : frames)
            inject_rx(f);
    }
    // The frames sent on eth1 since they were last taken, received again by
    // the same unit in order; the frames that came up quv0 since they were
    // last taken.
    std::vector<Bytes> loop_back()
    {
        inject_all(take_tx());
        return take_stack_rx();
    }

private:
    static constexpr std::uint8_t kZeroSeq[6] = {0, 0, 0, 0, 0, 0};

    file* files_[8] = {};
    std::vector<std::uint8_t> user_;
};

// Mac from raw address bytes.
inline Mac mac_of(const std::uint8_t m[6]) { return Mac{m[0], m[1], m[2], m[3], m[4], m[5]}; }

} // namespace fuzzhost
