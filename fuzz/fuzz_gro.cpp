// Fuzzes the merging of TCP segments before a TAP write (gro_merge). The
// stack trusts a merged frame as it trusts one from a card's GRO, so a
// merge must carry exactly the stream its segments carried. A run of
// segments of one TCP/IPv4 flow with correct checksums is built from the
// input, each segment possibly changed, damaged or replaced by raw bytes,
// and each in a buffer of exactly its size. When segments are merged:
//   - each payload is taken from inside its own frame, behind headers of
//     the first's length;
//   - each merged segment is a valid TCP/IPv4 segment of the first's flow
//     and headers (but for the IP ID and length, the checksums and the
//     sequence number), in sequence, a plain ACK, PSH allowed on the last,
//     whose flags the merged frame carries;
//   - the payloads are of the GSO size, the last at most: cut at that size
//     the merged payload gives them back, as the host kernel cuts it;
//   - the merged frame (the headers, then the payloads) has a valid IPv4
//     header that counts the whole, and once its checksum is completed as
//     the host kernel completes it (from csum_start, into csum_offset) a
//     valid TCP checksum;
//   - it is at most cap bytes, 65535 of IP, GRO_MAX_SEGS segments.
// When nothing is merged no output is touched; a run left as built (equal
// payloads, in sequence, plain ACKs) is merged as far as the cap allows.
//
// Input: a settings byte (bit 0 the timestamp option, bit 1 a cap other
// than the TAP's, taken from the next 16 bits), the number of segments (a
// byte), the first payload's length (16 bits), then per segment a mode
// byte (a segment whose mode is missing is left as built) and its
// arguments:
//   0     as built
//   1     another payload length (16 bits)
//   2     PSH set
//   3     a sequence number off by a byte's worth
//   4     a header byte set before the checksums: offset (byte) and value
//   5     a byte damaged after the checksums: 16-bit offset, nonzero xor
//   6     raw bytes instead: 16-bit length and the bytes
//   7     the TCP flags set to a byte
#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gro.h"
#include "tcp_check.h"

using namespace tcpcheck;

namespace {

constexpr size_t kTapMergeMax = 14 + 65535; // what quvd gives as cap
constexpr size_t kIpMax = 65535;
constexpr size_t kEth = 14, kIp = 20;
constexpr std::uint32_t kSeq0 = 0xffffe000; // runs wrap the sequence space
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;

// Takes bytes from the front of the input; past its end, zeros.
struct Input {
    const std::uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    std::uint8_t u8()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    std::uint16_t u16() // little-endian, as the other harnesses take it
    {
        const std::uint8_t lo = u8();
        return static_cast<std::uint16_t>(lo | u8() << 8);
    }
};

void put16(Bytes& b, size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, size_t at, std::uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

// One segment as built: its sequence number, payload length, flags.
struct Seg {
    std::uint32_t seq;
    size_t payload;
    std::uint8_t flags = kAck;
    int set_at = -1; // a header byte set before the checksums
    std::uint8_t set_to = 0;
};

// A TCP/IPv4 segment with right checksums, from the header layouts; the
// payload bytes tell the segment and the place apart.
Bytes build(const Seg& s, bool ts, size_t index)
{
    const size_t thl = ts ? 32 : 20;
    const size_t ip = kEth, tcp = kEth + kIp, data = tcp + thl;
    Bytes b(data + s.payload);
    static constexpr std::uint8_t kEthHdr[14] = {2, 0, 0, 0, 0x99, 2, 2, 0, 0, 0, 0x99, 1, 0x08, 0x00};
    std::memcpy(b.data(), kEthHdr, sizeof kEthHdr);
    b[ip] = 0x45;
    put16(b, ip + 2, static_cast<std::uint32_t>(b.size() - kEth));
    put16(b, ip + 4, static_cast<std::uint32_t>(0x1000 + index));
    put16(b, ip + 6, 0x4000);
    b[ip + 8] = 64;
    b[ip + 9] = 6;
    put32(b, ip + 12, 0x0a630001);
    put32(b, ip + 16, 0x0a630002);
    put16(b, tcp, 5201);
    put16(b, tcp + 2, 40000);
    put32(b, tcp + 4, s.seq);
    put32(b, tcp + 8, 0x01020304);
    b[tcp + 12] = static_cast<std::uint8_t>(thl / 4 << 4);
    b[tcp + 13] = s.flags;
    put16(b, tcp + 14, 502);
    if (ts) {
        static constexpr std::uint8_t kTs[12] = {1, 1, 8, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0};
        std::memcpy(&b[tcp + 20], kTs, sizeof kTs);
    }
    for (size_t i = 0; i < s.payload; i++)
        b[data + i] = static_cast<std::uint8_t>(index * 131 + i * 7 + (i >> 8));
    if (s.set_at >= 0 && static_cast<size_t>(s.set_at) < data)
        b[static_cast<size_t>(s.set_at)] = s.set_to;
    put16(b, ip + 10, 0);
    put16(b, ip + 10, static_cast<std::uint16_t>(~sum16(b, ip, tcp, 0)));
    put16(b, tcp + 16, 0);
    const std::uint32_t pseudo = sum16(b, ip + 12, ip + 20, 6 + static_cast<std::uint32_t>(b.size() - tcp));
    put16(b, tcp + 16, static_cast<std::uint16_t>(~sum16(b, tcp, b.size(), pseudo)));
    return b;
}

// A merge of frames[0..k): its outputs as gro_merge left them.
void check_merge(const std::vector<Bytes>& frames, size_t k, size_t cap, const std::uint8_t* hdr, size_t hdr_len,
                 const iovec* payloads, const tap_vnet_hdr& vh)
{
    if (k < 2 || k > frames.size() || k > GRO_MAX_SEGS)
        wrong("a merge of an impossible number of segments");
    const Bytes& first = frames[0];
    if (hdr_len != kEth + kIp + 20 && hdr_len != kEth + kIp + 32)
        wrong("merged headers of an impossible length");
    if (first.size() < hdr_len || static_cast<size_t>(first[kEth + kIp + 12] >> 4) * 4 != hdr_len - kEth - kIp)
        wrong("merged headers of another length than the first segment's");
    Bytes merged(hdr, hdr + hdr_len);
    const size_t tcp = kEth + kIp;
    const std::uint32_t seq0 = be32(first, tcp + 4);
    std::uint32_t seq = seq0;
    for (size_t i = 0; i < k; i++) {
        const Bytes& f = frames[i];
        check_segment(f);
        if (f.size() <= hdr_len || payloads[i].iov_base != f.data() + hdr_len ||
            payloads[i].iov_len != f.size() - hdr_len)
            wrong("a payload not taken whole from behind its own segment's headers");
        // The same flow and headers but for IP ID, length, checksums,
        // sequence number and flags.
        if (std::memcmp(f.data(), hdr, kEth + 2) != 0 || std::memcmp(&f[kEth + 6], &hdr[kEth + 6], 4) != 0 ||
            std::memcmp(&f[kEth + 12], &hdr[kEth + 12], 8) != 0 || std::memcmp(&f[tcp], &hdr[tcp], 4) != 0 ||
            std::memcmp(&f[tcp + 8], &hdr[tcp + 8], 5) != 0 || std::memcmp(&f[tcp + 14], &hdr[tcp + 14], 2) != 0 ||
            std::memcmp(&f[tcp + 18], &hdr[tcp + 18], hdr_len - tcp - 18) != 0)
            wrong("a segment of another flow or with other headers merged");
        if (f[kEth] != 0x45 || (be16(f, kEth + 6) & 0x3fff) != 0)
            wrong("a segment with IP options or a fragment merged");
        if (be32(f, tcp + 4) != seq)
            wrong("a segment out of sequence merged");
        const std::uint8_t flags = f[tcp + 13];
        if (i + 1 < k ? flags != kAck : ((flags & ~kPsh) != kAck || hdr[tcp + 13] != flags))
            wrong("a segment with flags other than a plain ACK merged, or the last one's flags lost");
        const size_t n = payloads[i].iov_len;
        const size_t gso = vh.gso_size;
        if (n != gso && !(i + 1 == k && n < gso))
            wrong("a payload that the GSO size does not cut back out");
        seq += static_cast<std::uint32_t>(n);
        merged.insert(merged.end(), f.begin() + static_cast<long>(hdr_len), f.end());
    }
    if (vh.flags != VNET_HDR_F_NEEDS_CSUM || vh.gso_type != VNET_HDR_GSO_TCPV4 || size_t{vh.hdr_len} != hdr_len ||
        size_t{vh.csum_start} != tcp || vh.csum_offset != 16 || size_t{vh.gso_size} != payloads[0].iov_len)
        wrong("a merged frame's virtio-net header does not describe it");
    if (merged.size() > cap || merged.size() - kEth > kIpMax)
        wrong("a merged frame above the cap");
    // The host kernel completes a CHECKSUM_PARTIAL frame: the sum from
    // csum_start to the end, the field's contents included, complemented.
    const size_t at = size_t{vh.csum_start} + vh.csum_offset;
    put16(merged, at, static_cast<std::uint16_t>(~sum16(merged, vh.csum_start, merged.size(), 0)));
    check_segment(merged);
    if (be32(merged, tcp + 4) != seq0)
        wrong("the merged frame does not start where its first segment does");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    Input in{data, size};
    const std::uint8_t cfg = in.u8();
    const bool ts = cfg & 1;
    const size_t cap = cfg & 2 ? in.u16() : kTapMergeMax;
    const size_t n = 1 + in.u8() % GRO_MAX_SEGS;
    const size_t p0 = 1 + in.u16() % 2000;

    std::vector<Bytes> frames;
    bool clean = true; // every segment as built
    std::uint32_t seq = kSeq0;
    for (size_t i = 0; i < n; i++) {
        Seg s{seq, p0};
        const std::uint8_t mode = in.empty() ? 0 : in.u8() % 8;
        clean = clean && mode == 0;
        Bytes raw;
        switch (mode) {
        case 1:
            s.payload = in.u16() % 2001;
            break;
        case 2:
            s.flags |= kPsh;
            break;
        case 3:
            s.seq += static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
            break;
        case 4:
            s.set_at = in.u8();
            s.set_to = in.u8();
            break;
        case 7:
            s.flags = in.u8();
            break;
        default:
            break;
        }
        if (mode == 6) {
            const size_t len = in.u16() % 2100;
            for (size_t j = 0; j < len; j++)
                raw.push_back(in.u8());
            frames.push_back(raw);
        } else {
            frames.push_back(build(s, ts, i));
        }
        if (mode == 5) {
            Bytes& f = frames.back();
            const size_t off = in.u16() % f.size();
            const std::uint8_t x = in.u8();
            f[off] ^= x ? x : 1;
        }
        seq += static_cast<std::uint32_t>(s.payload);
    }

    std::vector<iovec> iov(n);
    for (size_t i = 0; i < n; i++)
        iov[i] = {frames[i].empty() ? nullptr : frames[i].data(), frames[i].size()};
    std::uint8_t hdr[GRO_HDR_MAX];
    std::memset(hdr, 0xa5, sizeof hdr);
    size_t hdr_len = 12345;
    iovec payloads[GRO_MAX_SEGS];
    for (iovec& p : payloads)
        p = {hdr, 777};
    tap_vnet_hdr vh;
    std::memset(&vh, 0x5a, sizeof vh);

    const size_t k = gro_merge(iov.data(), n, cap, hdr, &hdr_len, payloads, &vh);
    if (k == 1) {
        std::uint8_t untouched[sizeof vh];
        std::memset(untouched, 0x5a, sizeof untouched);
        bool same = hdr_len == 12345 && std::memcmp(&vh, untouched, sizeof vh) == 0;
        for (std::uint8_t c : hdr)
            same = same && c == 0xa5;
        for (const iovec& p : payloads)
            same = same && p.iov_base == hdr && p.iov_len == 777;
        if (!same)
            wrong("outputs touched although nothing was merged");
    } else {
        check_merge(frames, k, cap, hdr, hdr_len, payloads, vh);
    }

    if (clean) {
        // As many as fit: the headers and j payloads within the cap and a
        // full IP packet.
        const size_t hl = kEth + kIp + (ts ? 32 : 20);
        const size_t limit = cap < kEth + kIpMax ? cap : kEth + kIpMax;
        size_t fit = 0;
        while (fit < n && hl + (fit + 1) * p0 <= limit)
            fit++;
        const size_t want = fit >= 2 ? fit : 1;
        if (k != want)
            wrong("a run left as built not merged as far as the cap allows");
    }
    return 0;
}
