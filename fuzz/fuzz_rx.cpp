// Fuzzes the receive path: arbitrary frames arriving on eth1 under every
// setting, in sequences, so that fragment halves meet, clash and expire.
//
// Input: a settings byte, a 16-bit maximum payload (0 keeps the default),
// then operations until the input ends, each an opcode byte and its
// arguments:
//   0-2  a frame arrives: 16-bit length, that many bytes (opcode bit 3: the
//        last part of it lies outside the main buffer)
//   3    time passes: one byte, times 4 ticks (fragment halves expire
//        after 200 to 400)
//   4    the stack sends a frame through quv0 (16-bit length, bytes); the
//        tunnel frames it becomes are then received, last first
//   5    the frames sent last on eth1 are received again, in order
//   6    a setting changes: one byte
//   7    one of the next few allocations fails
#include "fuzz_host.h"

using namespace fuzzhost;

namespace {

constexpr size_t kMaxFrame = 4096;

void change_setting(Host& h, std::uint8_t b)
{
    switch (b % 6) {
    case 0: h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, b >> 3); break;
    case 1: h.set_u8(QUVMGMT_IOC_SET_COMPRESS, b >> 3); break;
    case 2: h.install_keys(true, false); break;            // a new sKey
    case 3: h.install_keys(false, true); break;            // a new sKey2
    case 4: h.mgmt(b & 8 ? QUVMGMT_IOC_TRAFFIC_ON : QUVMGMT_IOC_TRAFFIC_OFF); break;
    default: h.set_max_pyld(64u + b * 8u); break;
    }
}

void receive(Host& h, Input& in, std::uint8_t op)
{
    size_t n = in.u16() % (kMaxFrame + 1);
    Bytes f = in.take(n);
    if (op & 8)
        h.inject_nonlinear(f.data(), f.size(), static_cast<unsigned int>(f.size() / 2));
    else
        h.inject(f);
}

void loop_back(Host& h, bool reverse)
{
    std::deque<Bytes> frames;
    frames.swap(h.sent());
    if (reverse)
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            h.inject(*it);
    else
        for (const Bytes& f : frames)
            h.inject(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    Host h;
    std::uint8_t cfg = in.u8();
    std::uint16_t mp = in.u16();

    h.set_levels(cfg & 0x10);
    if (h.bind() != 0)
        Host::die("QUVMGMT_IOC_SET_IF failed");
    h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, cfg & 1);
    h.set_u8(QUVMGMT_IOC_SET_COMPRESS, (cfg >> 1) & 1);
    h.install_keys(cfg & 4, cfg & 8);
    if (cfg & 0x20)
        h.mgmt(QUVMGMT_IOC_TRAFFIC_ON);
    if (cfg & 0x40)
        h.add_second_tap();
    if (cfg & 0x80)
        h.set_seqaddr(kRadio);
    if (mp)
        h.set_max_pyld(mp);
    // Management messages reach the queue only while a file is open.
    h.open(QUVMGMT_MAJOR, 0);
    h.open(QUVHMB_MAJOR, 0);
    h.open(QUVSEC_MAJOR, 0);

    int ops = 0;
    while (!in.empty() && ops++ < 64) {
        std::uint8_t op = in.u8();
        switch (op & 7) {
        case 0:
        case 1:
        case 2: receive(h, in, op); break;
        case 3: h.advance(in.u8() * 4u); break;
        case 4: {
            size_t n = in.u16() % (kMaxFrame + 1);
            h.sent().clear();
            h.stack_xmit(in.take(n));
            loop_back(h, true);
            break;
        }
        case 5: loop_back(h, false); break;
        case 6: change_setting(h, in.u8()); break;
        default: kernel_fail_alloc_nth(kernel_alloc_count() + 1 + in.u8() % 4); break;
        }
    }
    return 0;
}
