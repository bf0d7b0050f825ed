// Fuzzes the path of a frame that quvd reads from the TAP: its virtio-net
// header mapped to the kernel's offload description (tap_vnet_offload),
// then the frame, in a buffer made as quvd makes it, handed to the stack's
// transmit into quv0, where the description is checked against the frame,
// the checksum completed and the frame cut into segments before the module
// sends them.
//
// Input: a settings byte (bit 0 protect, bit 1 compress, bit 2 traffic on),
// then operations until the input ends, each an opcode byte and its
// arguments:
//   0-1  a frame read from the TAP: its 10-byte virtio-net header as the
//        TAP writes it (host byte order), a 16-bit length and the frame's
//        bytes; the frames put on eth1 for it are received again by the
//        same unit
//   2    a setting changes: one byte (as the settings byte)
// The mapping must follow the virtio-net header's definition: a checksum
// request (flag 1) gives csum_start and csum_offset as they stand; no
// segmentation, TCPv4 (1) or TCPv6 (4), each of the TCP kinds with the ECN
// flag (0x80), are taken with gso_size and hdr_len as they stand; UDP (3),
// any other kind and the ECN flag alone are refused. Every frame that
// comes back up quv0 from an accepted segmentation request must be a TCP
// segment whose IP header and TCP checksums are right.
#include "fuzz_unit.h"
#include "tcp_check.h"
#include "vnet.h"

using namespace fuzzhost;

namespace {

constexpr size_t kMaxFrame = 8192;
constexpr unsigned int kHeadroom = 32; // as quvd keeps in front of a frame read

// What the header asks for, read from its definition: false when refused.
bool expected(const tap_vnet_hdr& vh, kernel_xmit_offload* want)
{
    *want = {};
    if (vh.flags & 1) {
        want->needs_csum = true;
        want->csum_start = vh.csum_start;
        want->csum_offset = vh.csum_offset;
    }
    const bool ecn = vh.gso_type & 0x80;
    switch (vh.gso_type & 0x7f) {
    case 0:
        return !ecn;
    case 1:
        want->gso_type = SKB_GSO_TCPV4;
        break;
    case 4:
        want->gso_type = SKB_GSO_TCPV6;
        break;
    default:
        return false;
    }
    if (ecn)
        want->gso_type |= SKB_GSO_TCP_ECN;
    want->gso_size = vh.gso_size;
    want->hdr_len = vh.hdr_len;
    return true;
}

bool same(const kernel_xmit_offload& a, const kernel_xmit_offload& b)
{
    return a.needs_csum == b.needs_csum && a.csum_start == b.csum_start && a.csum_offset == b.csum_offset &&
           a.gso_type == b.gso_type && a.gso_size == b.gso_size && a.hdr_len == b.hdr_len;
}

void read_frame(Host& h, Input& in)
{
    tap_vnet_hdr vh;
    const Bytes raw = in.take(sizeof vh);
    std::uint8_t padded[sizeof vh] = {};
    if (!raw.empty())
        std::memcpy(padded, raw.data(), raw.size());
    std::memcpy(&vh, padded, sizeof vh);
    const Bytes f = in.take(in.u16() % (kMaxFrame + 1));

    kernel_xmit_offload off, want;
    const bool ok = tap_vnet_offload(vh, &off);
    if (ok != expected(vh, &want))
        die(ok ? "a virtio-net header taken that asks for what is not offered" : "a valid virtio-net header refused");
    if (!ok)
        return;
    if (!same(off, want))
        die("a virtio-net header mapped to another offload");

    net_device* q = h.quv0();
    if (!q)
        die("no quv0");
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(kHeadroom + f.size()));
    if (!skb)
        die("kernel_host_alloc_skb failed");
    skb_reserve(skb, kHeadroom);
    if (!f.empty())
        std::memcpy(skb_put(skb, static_cast<unsigned int>(f.size())), f.data(), f.size());
    h.take_tx();
    h.take_stack_rx();
    const int rc = kernel_dev_stack_xmit_skb(q, skb, &off);
    if (rc == -EBUSY || rc == -EINVAL)
        kfree_skb(skb); // still ours, as quvd frees it
    const std::vector<Bytes> up = h.loop_back();
    if (rc == 0 && off.gso_type)
        for (const Bytes& seg : up)
            tcpcheck::check_segment(seg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in(data, size);
    Host h(true);
    h.start_sender(in.u8());

    int ops = 0;
    while (!in.empty() && ops++ < 32) {
        if (in.u8() % 3 == 2)
            h.apply_sender_settings(in.u8());
        else
            read_frame(h, in);
    }
    return 0;
}
