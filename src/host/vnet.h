// The virtio-net header in front of each frame on a TAP opened with
// IFF_VNET_HDR (the legacy 10-byte layout, host byte order), and what it
// asks of the kernel. <linux/virtio_net.h> itself does not compile as C++
// (a member named class).
#pragma once

#include "kernel/host.h"

struct tap_vnet_hdr {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;     // Ethernet + IP + TCP headers
    u16 gso_size;    // payload bytes per segment
    u16 csum_start;  // where the checksum's coverage starts
    u16 csum_offset; // where the checksum goes, from csum_start
};
static_assert(sizeof(tap_vnet_hdr) == 10);
constexpr u8 VNET_HDR_F_NEEDS_CSUM = 1;
constexpr u8 VNET_HDR_GSO_NONE = 0;
constexpr u8 VNET_HDR_GSO_TCPV4 = 1;
constexpr u8 VNET_HDR_GSO_UDP = 3;
constexpr u8 VNET_HDR_GSO_TCPV6 = 4;
constexpr u8 VNET_HDR_GSO_ECN = 0x80; // on top of a TCP type: the flow uses ECN

// The kernel's offload description for a frame's virtio-net header, or
// false when the header asks for what the TAP does not offer (UDP
// segmentation, an unknown type, the ECN flag without segmentation). The
// offsets are checked against the frame by the kernel.
inline bool tap_vnet_offload(const tap_vnet_hdr& vh, kernel_xmit_offload* off)
{
    *off = {};
    if (vh.flags & VNET_HDR_F_NEEDS_CSUM) {
        off->needs_csum = true;
        off->csum_start = vh.csum_start;
        off->csum_offset = vh.csum_offset;
    }
    if (vh.gso_type == VNET_HDR_GSO_NONE)
        return true;
    const u16 ecn = (vh.gso_type & VNET_HDR_GSO_ECN) ? SKB_GSO_TCP_ECN : 0;
    switch (vh.gso_type & static_cast<u8>(~VNET_HDR_GSO_ECN)) {
    case VNET_HDR_GSO_TCPV4:
        off->gso_type = SKB_GSO_TCPV4 | ecn;
        break;
    case VNET_HDR_GSO_TCPV6:
        off->gso_type = SKB_GSO_TCPV6 | ecn;
        break;
    case VNET_HDR_GSO_UDP: // not offered
    default:
        return false;
    }
    off->gso_size = vh.gso_size;
    off->hdr_len = vh.hdr_len;
    return true;
}
