// Internet checksums (RFC 1071). A running sum is the 32-bit one's-
// complement sum of the covered bytes taken as big-endian 16-bit words; it
// is folded to the 16 bits of the field only at the end, and the folded
// value is a plain number, stored with put_be16.
#pragma once

#include "kernel/types.h"

// Adds len bytes at buf to sum; buf's first byte is taken as the high byte
// of a word (an even position in the covered range).
u32 csum_partial(const void* buf, unsigned int len, u32 sum);

inline u32 csum_add(u32 a, u32 b)
{
    const u32 s = a + b;
    return s + (s < a);
}

// Adds the sum of a block that starts 'offset' bytes into the covered
// range: at an odd offset its bytes stand in the other halves of the words.
inline u32 csum_block_add(u32 sum, u32 block, unsigned int offset)
{
    if (offset & 1)
        block = (block >> 8) | (block << 24);
    return csum_add(sum, block);
}

// The checksum field's value for a running sum: folded and complemented.
inline u16 csum_fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(~sum);
}

// The pseudo-header sums of TCP and UDP: addresses, protocol and the
// length of the transport header with its payload.
inline u32 csum_ipv4_pseudo(const u8 saddr[4], const u8 daddr[4], u8 proto, u32 len)
{
    u32 sum = csum_partial(saddr, 4, 0);
    sum = csum_partial(daddr, 4, sum);
    return csum_add(sum, csum_add(proto, len));
}
inline u32 csum_ipv6_pseudo(const u8 saddr[16], const u8 daddr[16], u8 proto, u32 len)
{
    u32 sum = csum_partial(saddr, 16, 0);
    sum = csum_partial(daddr, 16, sum);
    return csum_add(sum, csum_add(proto, csum_add(len >> 16, len & 0xffff)));
}
