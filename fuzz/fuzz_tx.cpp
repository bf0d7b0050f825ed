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

using namespace fuzzhost;

namespace {

constexpr size_t kMaxFrame = 8192;

std::uint16_t be16(const Bytes& f, size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

// The ones' complement sum of f[from, to) plus sum, folded to 16 bits.
std::uint32_t sum16(const Bytes& f, size_t from, size_t to, std::uint32_t sum)
{
    for (size_t i = from; i + 1 < to; i += 2)
        sum += be16(f, i);
    if ((to - from) & 1)
        sum += static_cast<std::uint32_t>(f[to - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Dies unless f is a TCP segment over IPv4 or IPv6 (behind at most one VLAN
// tag) with a right IPv4 header checksum, IP length and TCP checksum.
void check_segment(const Bytes& f)
{
    size_t ip = 14;
    if (f.size() < ip)
        Host::die("a segment shorter than an Ethernet header");
    std::uint16_t type = be16(f, 12);
    if (type == 0x8100 || type == 0x88A8) {
        if (f.size() < 18)
            Host::die("a segment shorter than its VLAN tag");
        type = be16(f, 16);
        ip = 18;
    }
    size_t tcp;
    std::uint32_t pseudo;
    if (type == 0x0800) {
        if (f.size() < ip + 20)
            Host::die("a segment shorter than its IPv4 header");
        const size_t ihl = (f[ip] & 0x0f) * 4u;
        if (f.size() < ip + ihl || f[ip + 9] != 6)
            Host::die("a segment that is not TCP/IPv4");
        if (sum16(f, ip, ip + ihl, 0) != 0xffff)
            Host::die("a segment with a wrong IPv4 header checksum");
        if (be16(f, ip + 2) != f.size() - ip)
            Host::die("a segment whose IPv4 length is not its own");
        tcp = ip + ihl;
        pseudo = sum16(f, ip + 12, ip + 20, 6 + static_cast<std::uint32_t>(f.size() - tcp));
    } else if (type == 0x86DD) {
        if (f.size() < ip + 40)
            Host::die("a segment shorter than its IPv6 header");
        if (be16(f, ip + 4) != f.size() - ip - 40)
            Host::die("a segment whose IPv6 length is not its own");
        // Extension headers are not followed here; the TCP checksum of such
        // a segment is checked by the unit tests.
        if (f[ip + 6] != 6)
            return;
        tcp = ip + 40;
        pseudo = sum16(f, ip + 8, ip + 40, 6 + static_cast<std::uint32_t>(f.size() - tcp));
    } else {
        Host::die("a segment that is not IP");
    }
    if (f.size() < tcp + 20)
        Host::die("a segment shorter than its TCP header");
    if (sum16(f, tcp, f.size(), pseudo) != 0xffff)
        Host::die("a segment with a wrong TCP checksum");
}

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
