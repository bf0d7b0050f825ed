// quvd's reading of the virtio-net header in front of each frame the TAP
// hands over: what the TAP offers its stack (checksums, TCPv4 and TCPv6
// segmentation, with or without ECN) becomes the kernel's offload
// description; anything else is refused, so that the reader drops the frame
// instead of sending it unfinished.
#include <gtest/gtest.h>

#include "vnet.h"

namespace {

TEST(QuvdVnet, HeadersBecomeOffloadDescriptionsOrAreRefused)
{
    struct Case {
        const char* what;
        tap_vnet_hdr vh;
        bool ok;
        kernel_xmit_offload want;
    };
    const Case cases[] = {
        {"plain frame", {0, 0, 0, 0, 0, 0}, true, {}},
        {"partial checksum", {VNET_HDR_F_NEEDS_CSUM, 0, 0, 0, 34, 16}, true, {true, 34, 16, 0, 0, 0}},
        {"TCPv4", {VNET_HDR_F_NEEDS_CSUM, 1, 66, 1448, 34, 16}, true, {true, 34, 16, SKB_GSO_TCPV4, 1448, 66}},
        {"TCPv6", {VNET_HDR_F_NEEDS_CSUM, 4, 86, 1428, 54, 16}, true, {true, 54, 16, SKB_GSO_TCPV6, 1428, 86}},
        {"TCPv4 with ECN",
         {VNET_HDR_F_NEEDS_CSUM, 0x81, 66, 1448, 34, 16},
         true,
         {true, 34, 16, SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, 1448, 66}},
        {"TCPv6 with ECN", {0, 0x84, 86, 1428, 0, 0}, true, {false, 0, 0, SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN, 1428, 86}},
        {"UDP fragmentation (not offered)", {VNET_HDR_F_NEEDS_CSUM, 3, 42, 1472, 34, 6}, false, {}},
        {"UDP segmentation (not offered)", {VNET_HDR_F_NEEDS_CSUM, 5, 42, 1472, 34, 6}, false, {}},
        {"ECN without segmentation", {0, 0x80, 0, 0, 0, 0}, false, {}},
        {"unknown type", {0, 0x40, 66, 1448, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_xmit_offload got{};
        ASSERT_EQ(tap_vnet_offload(c.vh, &got), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(got.needs_csum, c.want.needs_csum);
        EXPECT_EQ(got.csum_start, c.want.csum_start);
        EXPECT_EQ(got.csum_offset, c.want.csum_offset);
        EXPECT_EQ(got.gso_type, c.want.gso_type);
        EXPECT_EQ(got.gso_size, c.want.gso_size);
        EXPECT_EQ(got.hdr_len, c.want.hdr_len);
    }
}

} // namespace
