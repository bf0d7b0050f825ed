// The one's-complement sum behind every Internet checksum, eight bytes at a
// time into a 64-bit accumulator whose carries are folded back at the end.
#include "kernel/checksum.h"

namespace {
u64 load_be64(const u8* p)
{
    u64 v;
    memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// A 64-bit sum of big-endian 64-bit words brought down to 32 bits without
// losing its value modulo 0xffff.
u32 fold64(u64 s)
{
    while (s >> 32)
        s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<u32>(s);
}
} // namespace

u32 csum_partial(const void* buf, unsigned int len, u32 sum)
{
    const u8* p = static_cast<const u8*>(buf);
    u64 acc = sum;
    // Each word is split in halves so that the accumulator cannot overflow
    // however long the buffer is.
    for (; len >= 8; p += 8, len -= 8) {
        const u64 w = load_be64(p);
        acc += (w >> 32) + (w & 0xffffffffu);
        if (acc >> 62)
            acc = fold64(acc);
    }
    u64 tail = 0;
    for (unsigned int i = 0; i < len; i++)
        tail |= u64{p[i]} << (56 - 8 * i);
    acc += (tail >> 32) + (tail & 0xffffffffu);
    return fold64(acc);
}
