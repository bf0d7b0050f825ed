// Fuzzes the stack's transmit with offload descriptions: arbitrary frames
// with arbitrary checksum and segmentation requests reach quv0, where they
// are checked, completed or cut into segments before the module sends them.
//
// Input: a settings byte (bit 0 protect, bit 1 compress, bit 2 traffic on),
// then operations until the input ends, each an opcode byte and its
// arguments:
//   0-3  a frame from the stack: a flags byte (bit 0 checksum needed, bits
//        1-2 GSO none / TCPv4 / TCPv6 / both, bit 3 ECN), then csum_start,
//        csum_offset, gso_size, hdr_len and the frame's length (16 bits
//        each) and its bytes; the frames put on eth1 for it are received
//        again by the same unit
//   4    a setting changes: one byte (as the settings byte)
//   5    one of the next few allocations fails
// Besides the sanitizers' and the kernel layer's checks (reads inside every
// buffer, no leak), every frame that comes back up quv0 from a GSO frame
// must be a TCP segment whose IP header and TCP checksums are right, as
// checked here from the bytes alone.
#include "fuzz_unit.h"
#include "tcp_check.h"

using namespace fuzzhost;
using tcpcheck::check_segment;

namespace {

constexpr size_t kMaxFrame = 8192;

void send(Host& h, Input& in)
{
    const std::uint8_t flags = in.u8();
    kernel_xmit_offload off{};
    off.needs_csum = flags & 1;
    off.csum_start = in.u16();
    off.csum_offset = in.u16();
    static constexpr std::uint16_t kTypes[4] = {0, SKB_GSO_TCPV4, SKB_GSO_TCPV6, SKB_GSO_TCPV4 | SKB_GSO_TCPV6};
    off.gso_type = static_cast<std::uint16_t>(kTypes[(flags >> 1) & 3] | (flags & 8 ? SKB_GSO_TCP_ECN : 0));
    off.gso_size = in.u16();
    off.hdr_len = in.u16();
    const Bytes f = in.take(in.u16() % (kMaxFrame + 1));
    net_device* q = h.quv0();
    if (!q)
        die("no quv0");
    h.take_tx();
    h.take_stack_rx();
    const int rc = kernel_dev_stack_xmit(q, f.data(), f.size(), &off);
    const std::vector<Bytes> up = h.loop_back();
    if (rc == 0 && (off.gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        for (const Bytes& seg : up)
            check_segment(seg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    Host h(true);
    h.start_sender(in.u8());

    int ops = 0;
    while (!in.empty() && ops++ < 32) {
        const std::uint8_t op = in.u8();
        switch (op % 6) {
        case 4:
            h.apply_sender_settings(in.u8());
            break;
        case 5:
            kernel_fail_alloc_nth(kernel_alloc_count() + 1 + in.u8() % 8);
            break;
        default:
            send(h, in);
            break;
        }
    }
    return 0;
}
