// The one's-complement sum behind every Internet checksum. The sum does not
// depend on the byte order it is taken in (RFC 1071, 2.(B)): the words are
// added as the machine loads them, sixteen bytes a step into two 64-bit
// accumulators with end-around carry, and the folded result is turned into
// big-endian order once at the end.
#include "kernel/checksum.h"

namespace {
// Folds a 64-bit sum to 16 bits without losing its value modulo 0xffff.
u32 fold_to_16(u64 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<u32>(s);
}

// Adds a 64-bit word with end-around carry: 2^64 is 1 modulo 2^64 - 1, a
// multiple of 0xffff, so the carries can be added back at the end.
struct Acc {
    u64 sum = 0;
    u64 carries = 0;
    void add(u64 w)
    {
        sum += w;
        carries += sum < w;
    }
};

u64 load64(const u8* p)
{
    u64 v;
    memcpy(&v, p, sizeof v);
    return v;
}
u64 halves(u64 w) { return (w & 0xffffffffu) + (w >> 32); }
} // namespace

u32 csum_partial(const void* buf, unsigned int len, u32 sum)
{
    const u8* p = static_cast<const u8*>(buf);
    // Two independent chains, so that the carries do not serialise.
    Acc a0, a1;
    for (; len >= 16; p += 16, len -= 16) {
        a0.add(load64(p));
        a1.add(load64(p + 8));
    }
    if (len) {
        // The last bytes padded with zeros, as RFC 1071 pads an odd byte.
        u8 tail[16] = {};
        memcpy(tail, p, len);
        a0.add(load64(tail));
        a1.add(load64(tail + 8));
    }
    Acc total;
    total.add(a0.sum);
    total.add(a1.sum);
    total.add(a0.carries + a1.carries);
    u32 s = fold_to_16(halves(total.sum) + total.carries);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    s = ((s & 0xff) << 8) | (s >> 8);
#endif
    return csum_add(sum, s);
}
