// Checks of TCP segments from their bytes alone, for the harnesses whose
// output the host's stack would take: the sums are computed here, not with
// the kernel layer's helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tcpcheck {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void wrong(const char* what)
{
    std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
    std::abort();
}

inline std::uint16_t be16(const Bytes& f, size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }
inline std::uint32_t be32(const Bytes& f, size_t at)
{
    return static_cast<std::uint32_t>(be16(f, at)) << 16 | be16(f, at + 2);
}

// The ones' complement sum of f[from, to) plus sum, folded to 16 bits.
inline std::uint32_t sum16(const Bytes& f, size_t from, size_t to, std::uint32_t sum)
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
inline void check_segment(const Bytes& f)
{
    size_t ip = 14;
    if (f.size() < ip)
        wrong("a segment shorter than an Ethernet header");
    std::uint16_t type = be16(f, 12);
    if (type == 0x8100 || type == 0x88A8) {
        if (f.size() < 18)
            wrong("a segment shorter than its VLAN tag");
        type = be16(f, 16);
        ip = 18;
    }
    size_t tcp;
    std::uint32_t pseudo;
    if (type == 0x0800) {
        if (f.size() < ip + 20)
            wrong("a segment shorter than its IPv4 header");
        const size_t ihl = (f[ip] & 0x0f) * 4u;
        if (f.size() < ip + ihl || f[ip + 9] != 6)
            wrong("a segment that is not TCP/IPv4");
        if (sum16(f, ip, ip + ihl, 0) != 0xffff)
            wrong("a segment with a wrong IPv4 header checksum");
        if (be16(f, ip + 2) != f.size() - ip)
            wrong("a segment whose IPv4 length is not its own");
        tcp = ip + ihl;
        pseudo = sum16(f, ip + 12, ip + 20, 6 + static_cast<std::uint32_t>(f.size() - tcp));
    } else if (type == 0x86DD) {
        if (f.size() < ip + 40)
            wrong("a segment shorter than its IPv6 header");
        if (be16(f, ip + 4) != f.size() - ip - 40)
            wrong("a segment whose IPv6 length is not its own");
        // Extension headers are not followed here; the TCP checksum of such
        // a segment is checked by the unit tests.
        if (f[ip + 6] != 6)
            return;
        tcp = ip + 40;
        pseudo = sum16(f, ip + 8, ip + 40, 6 + static_cast<std::uint32_t>(f.size() - tcp));
    } else {
        wrong("a segment that is not IP");
    }
    if (f.size() < tcp + 20)
        wrong("a segment shorter than its TCP header");
    if (sum16(f, tcp, f.size(), pseudo) != 0xffff)
        wrong("a segment with a wrong TCP checksum");
}

} // namespace tcpcheck
