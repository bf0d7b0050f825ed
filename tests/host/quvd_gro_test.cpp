// quvd's merging of TCP segments before a TAP write. A merge that is wrong
// corrupts a stream the stack then trusts, so the merged bytes are checked
// against a frame built by hand for the whole payload, and every frame the
// stack must see on its own is checked to stay alone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gro.h"
#include "test_util.h"

namespace {

constexpr u32 SEQ0 = 0xfffff000; // the run wraps the sequence space
constexpr size_t MSS = 1448;
constexpr size_t TAP_CAP = 14 + 65535;

u16 csum(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<u32>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

void be16(Bytes& b, size_t at, u32 v)
{
    b[at] = static_cast<u8>(v >> 8);
    b[at + 1] = static_cast<u8>(v);
}

void be32(Bytes& b, size_t at, u32 v)
{
    be16(b, at, v >> 16);
    be16(b, at + 2, v & 0xffff);
}

// What one segment looks like; tweak() may change its bytes afterwards.
struct Spec {
    u32 seq = SEQ0;
    size_t payload = MSS;
    u8 flags = 0x10;
    u16 id = 0x1234;
    u16 sport = 40000;
    bool ts = true;
    u8 fill = 0; // payload byte pattern start
};

// A TCP/IPv4 frame with correct checksums, built from the header layouts.
Bytes frame(const Spec& s)
{
    const size_t thl = s.ts ? 32 : 20;
    Bytes b(14 + 20 + thl + s.payload);
    const u8 eth[14] = {2, 0, 0, 0, 0xab, 2, 2, 0, 0, 0, 0xab, 1, 0x08, 0x00};
    std::memcpy(b.data(), eth, 14);
    b[14] = 0x45;
    be16(b, 16, static_cast<u32>(b.size() - 14));
    be16(b, 18, s.id);
    be16(b, 20, 0x4000); // DF
    b[22] = 64;
    b[23] = 6;
    be32(b, 26, 0x0a000001);
    be32(b, 30, 0x0a000002);
    be16(b, 24, static_cast<u16>(~csum(&b[14], 20)));
    be16(b, 34, s.sport);
    be16(b, 36, 5201);
    be32(b, 38, s.seq);
    be32(b, 42, 0x01020304);
    b[46] = static_cast<u8>(thl / 4 << 4);
    b[47] = s.flags;
    be16(b, 48, 502);
    if (s.ts) {
        const u8 opt[12] = {1, 1, 8, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0};
        std::memcpy(&b[54], opt, 12);
    }
    for (size_t i = 0; i < s.payload; i++)
        b[14 + 20 + thl + i] = static_cast<u8>(s.fill + i * 7);
    const size_t tcp_len = b.size() - 34;
    u32 pseudo = csum(&b[26], 8) + 6u + static_cast<u32>(tcp_len);
    be16(b, 50, static_cast<u16>(~csum(&b[34], tcp_len, pseudo)));
    return b;
}

// Recomputes the IP and TCP checksums after a tweak.
void refix(Bytes& b)
{
    const size_t ihl = (b[14] & 15u) * 4;
    be16(b, 24, 0);
    be16(b, 24, static_cast<u16>(~csum(&b[14], ihl)));
    const size_t tcp = 14 + ihl, tcp_len = b.size() - tcp;
    be16(b, tcp + 16, 0);
    u32 pseudo = csum(&b[26], 8) + 6u + static_cast<u32>(tcp_len);
    be16(b, tcp + 16, static_cast<u16>(~csum(&b[tcp], tcp_len, pseudo)));
}

// A run of n segments of one flow, the next sequence numbers and IP ids.
std::vector<Bytes> run(size_t n, size_t payload = MSS)
{
    std::vector<Bytes> v;
    for (size_t i = 0; i < n; i++) {
        Spec s;
        s.seq = SEQ0 + static_cast<u32>(i * payload);
        s.payload = payload;
        s.id = static_cast<u16>(0x1234 + i);
        s.fill = static_cast<u8>(i * payload * 7);
        v.push_back(frame(s));
    }
    return v;
}

struct Result {
    size_t k;
    Bytes out;
    tap_vnet_hdr vh;
};

Result merge(const std::vector<Bytes>& frames, size_t cap = TAP_CAP)
{
    std::vector<iovec> iov;
    for (const Bytes& f : frames)
        iov.push_back({const_cast<u8*>(f.data()), f.size()});
    Result r{0, Bytes(cap, 0xee), {}};
    std::memset(&r.vh, 0xee, sizeof r.vh);
    size_t hdr_len = 0;
    std::vector<iovec> payloads(iov.size());
    r.k = gro_merge(iov.data(), iov.size(), cap, r.out.data(), &hdr_len, payloads.data(), &r.vh);
    if (r.k > 1) {
        // The frame the TAP gets: the headers, then the payloads gathered.
        r.out.resize(hdr_len);
        for (size_t i = 0; i < r.k; i++) {
            const u8* p = static_cast<const u8*>(payloads[i].iov_base);
            r.out.insert(r.out.end(), p, p + payloads[i].iov_len);
        }
    }
    return r;
}

// The frame the kernel ends up with for a merge: the checksum finished as
// CHECKSUM_PARTIAL asks (the sum from csum_start on, complemented, at
// csum_start + csum_offset).
Bytes finish(Bytes b, const tap_vnet_hdr& vh)
{
    const size_t at = vh.csum_start + vh.csum_offset;
    const u32 partial = static_cast<u32>(b[at] << 8 | b[at + 1]);
    be16(b, at, 0);
    be16(b, at, static_cast<u16>(~csum(&b[vh.csum_start], b.size() - vh.csum_start, partial)));
    return b;
}

// The whole payload of frames[0..k) in one segment, as a sender without
// segmentation would have sent it: the first header, the last flags.
Bytes expected(const std::vector<Bytes>& frames, size_t k, u8 last_flags)
{
    Bytes b = frames[0];
    const size_t hdr = 14 + 20 + 32;
    for (size_t i = 1; i < k; i++)
        b.insert(b.end(), frames[i].begin() + hdr, frames[i].end());
    be16(b, 16, static_cast<u32>(b.size() - 14));
    b[47] = last_flags;
    refix(b);
    return b;
}

// Guards against a merged frame whose bytes, lengths, checksums or GSO
// description differ from one segment carrying the whole payload.
TEST(QuvdGro, MergesARunIntoOneGsoFrame)
{
    std::vector<Bytes> f = run(4);
    Spec last;
    last.seq = SEQ0 + static_cast<u32>(4 * MSS);
    last.payload = 100;
    last.flags = 0x18; // PSH ends the run
    last.id = 0x1238;
    last.fill = static_cast<u8>(4 * MSS * 7);
    f.push_back(frame(last));
    f.push_back(run(1)[0]); // after PSH: not part of the run

    Result r = merge(f);
    ASSERT_EQ(r.k, 5u);
    EXPECT_EQ(r.vh.flags, VNET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(r.vh.gso_type, VNET_HDR_GSO_TCPV4);
    EXPECT_EQ(r.vh.gso_size, MSS);
    EXPECT_EQ(r.vh.hdr_len, 14 + 20 + 32);
    EXPECT_EQ(r.vh.csum_start, 34);
    EXPECT_EQ(r.vh.csum_offset, 16);
    ASSERT_EQ(r.out.size(), 14 + 20 + 32 + 4 * MSS + 100);
    // The checksum field holds the pseudo-header sum, not a full checksum.
    const u32 tcp_len = static_cast<u32>(r.out.size() - 34);
    const u16 pseudo = csum(&r.out[26], 8, 6u + tcp_len);
    EXPECT_EQ(r.out[50] << 8 | r.out[51], pseudo);
    EXPECT_EQ(finish(r.out, r.vh), expected(f, 5, 0x18));
}

// Guards against a merged packet longer than IP allows, or than the buffer.
TEST(QuvdGro, StopsAtTheIpLimitAndTheBuffer)
{
    std::vector<Bytes> f = run(50);
    Result r = merge(f);
    ASSERT_EQ(r.k, (65535u - 20 - 32) / MSS); // 45 segments
    EXPECT_LE(r.out.size() - 14, 65535u);
    EXPECT_EQ(finish(r.out, r.vh), expected(f, r.k, 0x10));

    r = merge(f, 14 + 20 + 32 + 3 * MSS + 10);
    EXPECT_EQ(r.k, 3u);
}

// Guards against a run going on past a smaller segment, which only a last
// one may be.
TEST(QuvdGro, ASmallerSegmentEndsTheRun)
{
    std::vector<Bytes> f = run(2);
    Spec small;
    small.seq = SEQ0 + static_cast<u32>(2 * MSS);
    small.payload = 500;
    f.push_back(frame(small));
    Spec more;
    more.seq = small.seq + 500;
    f.push_back(frame(more));
    Result r = merge(f);
    ASSERT_EQ(r.k, 3u);
    EXPECT_EQ(finish(r.out, r.vh), expected(f, 3, 0x10));
}

// Frames the stack must see as they are: each case changes the second of
// two otherwise mergeable segments (or the first), and nothing may merge;
// the output stays untouched.
TEST(QuvdGro, LeavesUnmergeableFramesAlone)
{
    struct Case {
        const char* name;
        int which; // frame to change, 2 for both
        void (*tweak)(Bytes&);
        bool fix; // recompute checksums after the change
    };
    const Case cases[] = {
        {"other flow", 1, [](Bytes& b) { be16(b, 34, 40001); }, true},
        {"sequence gap", 1, [](Bytes& b) { be32(b, 38, SEQ0 + static_cast<u32>(MSS) + 1); }, true},
        {"out of order", 1, [](Bytes& b) { be32(b, 38, SEQ0 - static_cast<u32>(MSS)); }, true},
        {"same segment again", 1, [](Bytes& b) { be32(b, 38, SEQ0); }, true},
        {"PSH on the first", 0, [](Bytes& b) { b[47] = 0x18; }, true},
        {"FIN", 1, [](Bytes& b) { b[47] = 0x11; }, true},
        {"SYN", 0, [](Bytes& b) { b[47] = 0x12; }, true},
        {"RST", 1, [](Bytes& b) { b[47] = 0x14; }, true},
        {"URG", 1, [](Bytes& b) { b[47] = 0x30; }, true},
        {"ECE", 1, [](Bytes& b) { b[47] = 0x50; }, true},
        {"CWR", 1, [](Bytes& b) { b[47] = 0x90; }, true},
        {"other ack", 1, [](Bytes& b) { be32(b, 42, 0x01020305); }, true},
        {"other window", 1, [](Bytes& b) { be16(b, 48, 503); }, true},
        {"other timestamp", 1, [](Bytes& b) { b[61] = 0x11; }, true},
        {"other option", 0,
         [](Bytes& b) {
             b[54] = 2;
             b[55] = 4;
         },
         true},
        {"other TTL", 1, [](Bytes& b) { b[22] = 63; }, true},
        {"other TOS", 1, [](Bytes& b) { b[15] = 2; }, true},
        {"other MAC", 1, [](Bytes& b) { b[0] = 4; }, false},
        {"more fragments", 0, [](Bytes& b) { be16(b, 20, 0x2000); }, true},
        {"fragment offset", 1, [](Bytes& b) { be16(b, 20, 0x4001); }, true},
        {"IP options", 0, [](Bytes& b) { b[14] = 0x46; }, true},
        {"not TCP", 0, [](Bytes& b) { b[23] = 17; }, true},
        {"not IPv4", 1, [](Bytes& b) { be16(b, 12, 0x86dd); }, false},
        {"both not IPv4", 2, [](Bytes& b) { be16(b, 12, 0x86dd); }, false},
        {"bad TCP checksum", 1, [](Bytes& b) { b[100] ^= 1; }, false},
        {"bad IP checksum", 1, [](Bytes& b) { b[24] ^= 1; }, false},
        {"Ethernet padding", 1, [](Bytes& b) { b.push_back(0); }, false},
        {"cut short", 1, [](Bytes& b) { b.pop_back(); }, false},
        {"length below headers", 0, [](Bytes& b) { be16(b, 16, 20 + 32); }, true},
        {"headers only", 1,
         [](Bytes& b) {
             b.resize(14 + 20 + 32);
             be16(b, 16, 20 + 32);
         },
         true},
        {"data offset past the frame", 0,
         [](Bytes& b) {
             b.resize(14 + 20 + 20);
             be16(b, 16, 40);
             b[46] = 0xf0;
         },
         true},
        // A fresh buffer of exactly the frame's size, so that a read of
        // the options past it shows under the address sanitizer.
        {"timestamp option past the frame", 0,
         [](Bytes& b) {
             b = Bytes(b.begin(), b.begin() + 14 + 20 + 21);
             be16(b, 16, 41);
             b[46] = 0x80;
         },
         true},
        {"larger second", 1,
         [](Bytes& b) {
             b.push_back(1);
             be16(b, 16, static_cast<u32>(b.size() - 14));
         },
         true},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> f = run(2);
        for (int i = 0; i < 2; i++) {
            if (c.which != 2 && c.which != i)
                continue;
            c.tweak(f[i]);
            if (c.fix)
                refix(f[i]);
        }
        Result r = merge(f);
        EXPECT_EQ(r.k, 1u) << c.name;
        EXPECT_EQ(r.out, Bytes(TAP_CAP, 0xee)) << c.name;
    }
}

// Guards against merging across another flow's frame, which would reorder
// the stream the stack sees, and against a single frame being rewritten.
TEST(QuvdGro, NeverMergesAcrossAnotherFrame)
{
    std::vector<Bytes> f = run(3);
    Spec other;
    other.sport = 40001;
    f.insert(f.begin() + 1, frame(other));
    EXPECT_EQ(merge(f).k, 1u);
    f.erase(f.begin(), f.begin() + 2); // the run's 2nd and 3rd
    EXPECT_EQ(merge(f).k, 2u);
    f.resize(1);
    EXPECT_EQ(merge(f).k, 1u);
    // Without timestamps, a run still merges.
    std::vector<Bytes> plain;
    for (size_t i = 0; i < 3; i++) {
        Spec s;
        s.ts = false;
        s.seq = SEQ0 + static_cast<u32>(i * MSS);
        plain.push_back(frame(s));
    }
    Result r = merge(plain);
    EXPECT_EQ(r.k, 3u);
    EXPECT_EQ(r.vh.hdr_len, 14 + 20 + 20);
}

} // namespace
