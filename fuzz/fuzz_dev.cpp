// Fuzzes the four control devices: opens and closes, reads, writes and
// ioctls with arbitrary commands, counts, contents and bad or null
// addresses, polls, interleaved with frames arriving on eth1 and time
// passing. Reads of the frame devices are made only when poll says
// readable, since they wait otherwise.
//
// Input: a settings byte, then operations until the input ends. Each
// operation is a byte: bits 0-2 the action, bits 3-4 the device, bit 5 the
// file slot, bits 6-7 the address mode (0 good, 1 bad, 2 null, 3 good with
// the memory after the count bad); then the action's arguments.
#include "fuzz_unit.h"

using namespace fuzzhost;

namespace {

constexpr unsigned int MAX_MAJORS[4] = {QUVMGMT_MAJOR_NUM, QUVSEC_MAJOR_NUM, QUVHMB_MAJOR_NUM, QUVEPDB_MAJOR_NUM};

// Every command the devices know, so that the fuzzer reaches their
// arguments; the others come raw from the input.
constexpr std::uint32_t kCommands[] = {
    RADIODRVR_IOC_SET_DEBUG_LEVEL,
    QUVMGMT_IOC_SET_ENCRYPT,
    QUVMGMT_IOC_SET_COMPRESS,
    QUVMGMT_IOC_SET_SEQADDR,
    QUVMGMT_IOC_TRAFFIC_ON,
    QUVMGMT_IOC_TRAFFIC_OFF,
    QUVMGMT_IOC_SET_IF,
    QUVMGMT_IOC_REMOVE_IF,
    QUVMGMT_IOC_SET_MAX_PYLD,
    QUVSEC_IOC_SET_KEY,
    QUVSEC_IOC_CLEAR_KEY,
    QUVHMB_IOC_HMB_TEST_PKT,
    0x7386u,
    0x40187A81u,
    0x40157580u,
};
constexpr size_t kNumCommands = sizeof kCommands / sizeof kCommands[0];

enum AddrMode { kGood = 0, kBad = 1, kNull = 2, kTailBad = 3 };

[[noreturn]] void wrong(const char* what, long rc)
{
    std::fprintf(stderr, "QUV-FUZZ: %s returned %ld\n", what, rc);
    std::abort();
}

// The user buffer for a transfer of 'count' bytes in the given mode; the
// marks stay until the next clear.
std::uint8_t* user_buffer(Host& h, int mode, size_t count)
{
    std::uint8_t* p = h.user();
    switch (mode) {
    case kBad:
        kernel_mark_user_bad(p, count ? count : 1);
        return p;
    case kNull:
        return nullptr;
    case kTailBad:
        if (count < kUserArea)
            kernel_mark_user_bad(p + count, kUserArea - count);
        return p;
    default:
        return p;
    }
}

// An endpoint table answer: whole records, an entry's seconds left never
// above the time-out's 600 (a wrap fault shows as a huge number), zero pad
// bytes, at most 256 all-zero bucket ends, and no entry where the buffer
// has room for only the bucket ends.
void check_table(const std::uint8_t* p, size_t rc, size_t count)
{
    if (rc % 16 != 0)
        wrong("endpoint read of part of a record", static_cast<long>(rc));
    size_t zeros = 0;
    for (size_t off = 0; off < rc; off += 16) {
        quvepdb_entry e;
        std::memcpy(&e, p + off, sizeof e);
        if (e.seconds_left > 600)
            wrong("endpoint entry with more seconds left than the time-out", e.seconds_left);
        if (e.pad[0] || e.pad[1])
            wrong("endpoint entry with non-zero padding", e.pad[0] | e.pad[1] << 8);
        static constexpr std::uint8_t ZERO_ADDR[16] = {};
        if (std::memcmp(p + off, ZERO_ADDR, 16) == 0)
            ++zeros;
    }
    if (zeros > 256)
        wrong("more all-zero records than buckets", static_cast<long>(zeros));
    if (count / 16 <= 256 && zeros != rc / 16)
        wrong("an entry in a buffer with room for the bucket ends only", static_cast<long>(rc));
}

void do_read(Host& h, unsigned int major, file* f, Input& in, int mode)
{
    size_t count = in.u16() % kUserArea;
    // The frame devices wait on an empty queue whatever the file's flags.
    if (major != QUVEPDB_MAJOR_NUM && mode != kNull && !(kernel_chrdev_poll(f, nullptr) & POLLIN))
        return;
    std::memset(h.user(), 0, count);
    std::uint8_t* buf = user_buffer(h, mode, count);
    ssize_t rc = kernel_chrdev_read(f, buf, count);
    kernel_clear_user_bad();
    if (rc > static_cast<ssize_t>(count))
        wrong("read beyond its count", rc);
    if (mode == kNull && rc != -EFAULT)
        wrong("read with a null buffer", rc);
    if (major == QUVMGMT_MAJOR_NUM && rc > 0 && rc != QUVMGMT_MSG_LEN)
        wrong("management read", rc);
    // Fields at bad addresses are skipped: only a good buffer is whole.
    if (major == QUVEPDB_MAJOR_NUM && rc > 0 && mode == kGood)
        check_table(h.user(), static_cast<size_t>(rc), count);
}

void do_write(Host& h, file* f, Input& in, int mode)
{
    size_t count = in.u16() % 4096;
    Bytes data = in.take(count);
    std::memset(h.user(), 0, count + 256);
    if (!data.empty())
        std::memcpy(h.user(), data.data(), data.size());
    std::uint8_t* buf = user_buffer(h, mode, count);
    ssize_t rc = kernel_chrdev_write(f, buf, count);
    kernel_clear_user_bad();
    if (rc > static_cast<ssize_t>(count))
        wrong("write beyond its count", rc);
    if (mode == kNull && rc != -EFAULT && rc != 0)
        wrong("write with a null buffer", rc);
}

void do_ioctl(Host& h, file* f, Input& in, int mode)
{
    std::uint8_t sel = in.u8();
    std::uint32_t cmd = sel < 0xC0 ? kCommands[sel % kNumCommands] : in.u32();
    size_t len = _IOC_SIZE(cmd);
    if (len > 64)
        len = 64;
    Bytes arg = in.take(len);
    std::memset(h.user(), 0, 128);
    if (!arg.empty())
        std::memcpy(h.user(), arg.data(), arg.size());
    std::uint8_t* buf = user_buffer(h, mode, len);
    int rc = kernel_chrdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(buf));
    kernel_clear_user_bad();
    (void)rc;
}

void do_misc(Host& h, Input& in)
{
    std::uint8_t b = in.u8();
    switch (b & 3) {
    case 0:
        h.advance((b >> 2) * 8u);
        break;
    case 1: {
        // Frames sent on eth1 come back in: management and HMB writes
        // then reach the queues.
        h.inject_all(h.take_tx());
        break;
    }
    case 2:
        kernel_fail_alloc_nth(kernel_alloc_count() + 1 + (b >> 2) % 4);
        break;
    default: {
        size_t n = in.u16() % 2048;
        h.stack_xmit(in.take(n));
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    Host h;
    std::uint8_t cfg = in.u8();
    h.set_start_levels(cfg & 0x10);
    if (!(cfg & 1) && h.bind() != 0)
        die("QUVMGMT_IOC_SET_IF failed");
    h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, (cfg >> 1) & 1);
    h.set_u8(QUVMGMT_IOC_SET_COMPRESS, (cfg >> 2) & 1);
    h.install_keys(cfg & 8, cfg & 8);
    if (cfg & 0x20)
        h.mgmt(QUVMGMT_IOC_TRAFFIC_ON);
    if (cfg & 0x40)
        h.set_seqaddr(kRadio);
    if (cfg & 0x80)
        h.close(QUVMGMT_MAJOR_NUM, 0); // the settings file, so that two may open

    int ops = 0;
    while (!in.empty() && ops++ < 96) {
        std::uint8_t op = in.u8();
        unsigned int major = MAX_MAJORS[(op >> 3) & 3];
        int i = (op >> 5) & 1;
        int mode = op >> 6;
        int act = op & 7;
        if (act == 0) {
            h.open(major, i, mode & 1 ? O_NONBLOCK : 0);
            continue;
        }
        if (act == 1) {
            h.close(major, i);
            continue;
        }
        if (act == 6) {
            size_t n = in.u16() % 2048;
            h.inject(in.take(n));
            continue;
        }
        if (act == 7) {
            do_misc(h, in);
            continue;
        }
        file* f = h.slot(major, i);
        if (!f)
            f = h.any(major);
        if (!f)
            continue;
        switch (act) {
        case 2:
            do_read(h, major, f, in, mode);
            break;
        case 3:
            do_write(h, f, in, mode);
            break;
        case 4:
            do_ioctl(h, f, in, mode);
            break;
        default:
            kernel_chrdev_poll(f, nullptr);
            break;
        }
    }
    return 0;
}
