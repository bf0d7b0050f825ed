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
#include "fuzz_host.h"
#include "tcp_check.h"

using namespace fuzzhost;
using tcpcheck::check_segment;

namespace {

constexpr size_t kMaxFrame = 8192;

void apply_settings(Host& h, std::uint8_t b)
{
    h.set_u8(QUVMGMT_IOC_SET_ENCRYPT, b & 1);
    h.set_u8(QUVMGMT_IOC_SET_COMPRESS, (b >> 1) & 1);
    h.mgmt(b & 4 ? QUVMGMT_IOC_TRAFFIC_ON : QUVMGMT_IOC_TRAFFIC_OFF);
}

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
        Host::die("no quv0");
    h.sent().clear();
    h.all_up().clear();
    const int rc = kernel_dev_stack_xmit(q, f.data(), f.size(), &off);
    std::deque<Bytes> frames;
    frames.swap(h.sent());
    for (const Bytes& w : frames)
        h.inject(w);
    if (rc == 0 && (off.gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        for (const Bytes& up : h.all_up())
            check_segment(up);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    Host h;
    h.keep_all(true);
    const std::uint8_t cfg = in.u8();
    h.set_levels(false);
    if (h.bind() != 0)
        Host::die("QUVMGMT_IOC_SET_IF failed");
    h.install_keys(true, false);
    apply_settings(h, cfg);

    int ops = 0;
    while (!in.empty() && ops++ < 32) {
        const std::uint8_t op = in.u8();
        switch (op % 6) {
        case 4: apply_settings(h, in.u8()); break;
        case 5: kernel_fail_alloc_nth(kernel_alloc_count() + 1 + in.u8() % 8); break;
        default: send(h, in); break;
        }
    }
    return 0;
}
