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
//   4    time passes until no half waits, the stack sends a frame through
//        quv0 (16-bit length, bytes) and the tunnel frames it becomes are
//        received, last first; where
//        the settings let the frame through both ways, exactly that frame
//        must come up quv0 again
//   5    the frames sent last on eth1 are received again, in order
//   6    a setting changes: one byte
//   7    one of the next few allocations fails
#include "fuzz_unit.h"
#include "tunnel_frame.h"

using namespace fuzzhost;

namespace {

constexpr size_t kMaxFrame = 4096;

// What the unit's settings are, so that a round trip knows what to expect.
struct State {
    bool encrypt = false;
    bool compress = false;
    bool key1 = false; // sKey holds key 1
    bool traffic = false;
    std::uint32_t max_pyld = FP_DEFAULT_MAX_PYLD;
};

void change_setting(Host& h, State& st, std::uint8_t b)
{
    switch (b % 6) {
    case 0:
        h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, b >> 3);
        st.encrypt = (b >> 3) != 0;
        break;
    case 1:
        h.set_u8(QUVMGMT_IOC_SET_COMPRESS, b >> 3);
        st.compress = (b >> 3) != 0;
        break;
    case 2:
        h.install_keys(true, false);
        st.key1 = true;
        break; // a new sKey
    case 3:
        h.install_keys(false, true);
        break; // a new sKey2
    case 4:
        h.mgmt(b & 8 ? QUVMGMT_IOC_TRAFFIC_ON : QUVMGMT_IOC_TRAFFIC_OFF);
        st.traffic = b & 8;
        break;
    default:
        st.max_pyld = 64u + b * 8u;
        h.set_max_pyld(st.max_pyld);
        break;
    }
}

// Whether a frame sent through quv0 must come back whole when its tunnel
// frames are received by the same unit: traffic on, no EAPoL (that goes to
// the security device), a key when protecting, a maximum payload the split
// is defined for, and within what the receiver decompresses.
bool round_trips(const State& st, const Bytes& f)
{
    if (!st.traffic || f.size() < 14 || f.size() > 1514 || st.max_pyld < 64)
        return false;
    if ((f[12] << 8 | f[13]) == 0x888E)
        return false;
    if (st.encrypt && !st.key1)
        return false;
    return !(st.compress && f.size() > 1600);
}

void receive(Host& h, Input& in, std::uint8_t op)
{
    size_t n = in.u16() % (kMaxFrame + 1);
    Bytes f = in.take(n);
    if (op & 8)
        h.inject_rx_nonlinear(f, f.size() / 2);
    else
        h.inject(f);
}

void loop_back(Host& h, bool reverse)
{
    const std::vector<Bytes> frames = h.take_tx();
    if (reverse)
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            h.inject(*it);
    else
        for (const Bytes& f : frames)
            h.inject(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    Host h;
    std::uint8_t cfg = in.u8();
    std::uint16_t mp = in.u16();

    State st;
    st.encrypt = cfg & 1;
    st.compress = cfg & 2;
    st.key1 = cfg & 4;
    st.traffic = cfg & 0x20;
    if (mp)
        st.max_pyld = mp;
    h.set_start_levels(cfg & 0x10);
    if (h.bind() != 0)
        die("QUVMGMT_IOC_SET_IF failed");
    h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, cfg & 1);
    h.set_u8(QUVMGMT_IOC_SET_COMPRESS, (cfg >> 1) & 1);
    h.install_keys(cfg & 4, cfg & 8);
    if (cfg & 0x20)
        h.mgmt(QUVMGMT_IOC_TRAFFIC_ON);
    if (cfg & 0x40)
        h.add_holding_tap();
    if (cfg & 0x80)
        h.set_seqaddr(kRadio);
    if (mp)
        h.set_max_pyld(mp);
    // Management messages reach the queue only while a file is open.
    h.open(QUVMGMT_MAJOR_NUM, 0);
    h.open(QUVHMB_MAJOR_NUM, 0);
    h.open(QUVSEC_MAJOR_NUM, 0);

    int ops = 0;
    while (!in.empty() && ops++ < 64) {
        std::uint8_t op = in.u8();
        switch (op & 7) {
        case 0:
        case 1:
        case 2:
            receive(h, in, op);
            break;
        case 3:
            h.advance(in.u8() * 4u);
            break;
        case 4: {
            size_t n = in.u16() % (kMaxFrame + 1);
            Bytes f = in.take(n);
            // Halves still waiting from earlier frames expire first, so that
            // none of them is taken for a half of this frame.
            h.advance(401);
            h.take_tx();
            h.take_stack_rx();
            const unsigned long failed = kernel_failed_allocs();
            h.stack_xmit(f);
            loop_back(h, true);
            const std::vector<Bytes> up = h.take_stack_rx();
            if (round_trips(st, f) && kernel_failed_allocs() == failed && (up.size() != 1 || up[0] != f))
                die("a frame sent through quv0 did not come back whole");
            break;
        }
        case 5:
            loop_back(h, false);
            break;
        case 6:
            change_setting(h, st, in.u8());
            break;
        default:
            kernel_fail_alloc_nth(kernel_alloc_count() + 1 + in.u8() % 4);
            break;
        }
    }
    return 0;
}
