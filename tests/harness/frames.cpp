// Frames built by hand from the frame formats (Ethernet, IPv4, ARP, ICMP,
// UDP, TCP and the tunnel header), for tests.
#include "frames.h"

#include <algorithm>
#include <cstdio>

namespace {
// High byte first, as network headers need, whatever the host's byte order: 0x1234 is appended as
// 12 34.
void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v)
{
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
template <std::size_t N>
void append(Bytes& b, const std::array<std::uint8_t, N>& more)
{
    b.insert(b.end(), more.begin(), more.end());
}

// The Internet checksum (RFC 1071) of b.
std::uint16_t inet_checksum(const Bytes& b)
{
    // Adds 16-bit big-endian words, with an odd last byte as the high half of a word padded with
    // zero. The 32-bit sum can't overflow below 128 KiB of input. Bytes ff ff 00 01 add up to
    // 0x10000, fold to 1 and give 0xfffe.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        sum += static_cast<std::uint32_t>((b[i] << 8) | b[i + 1]);
    if (b.size() & 1)
        sum += static_cast<std::uint32_t>(b.back() << 8);
    // One fold may carry again: 0x1ffff becomes 0x10000 and only then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
} // namespace

// All six fields must parse; otherwise the result is all zeros, never a half-filled address.
Mac mac(const char* text)
{
    unsigned int v[6] = {};
    Mac m{};
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        for (int i = 0; i < 6; ++i)
            m[i] = static_cast<std::uint8_t>(v[i]);
    return m;
}

std::string mac_str(const Mac& m)
{
    // Twelve digits, five colons and the terminating zero.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

Bytes eth_frame(const Mac& dst, const Mac& src, std::uint16_t type, const Bytes& body)
{
    Bytes b;
    append(b, dst);
    append(b, src);
    put16(b, type);
    append(b, body);
    return b;
}

// Counts up and wraps after 255: start 250 with n = 8 gives 250 to 255, then 0 and 1. Misplaced
// bytes thus show up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t start)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

Bytes filled(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

// A zero state would stay zero for ever under xorshift, so seed 0 is replaced by a fixed constant.
// Each output byte is the low byte of a new state.
Bytes random_bytes(std::size_t n, std::uint32_t seed)
{
    // xorshift32: deterministic across runs and platforms.
    std::uint32_t x = seed ? seed : 0x9e3779b9u;
    Bytes b(n);
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

// A 20-byte header without options, then the payload. The total length has 16 bits, so the payload
// may be at most 65515 bytes.
Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint8_t proto,
                  const Bytes& payload)
{
    Bytes h;
    h.push_back(0x45);
    h.push_back(0);
    put16(h, static_cast<std::uint16_t>(20 + payload.size()));
    put16(h, 0x1234); // identification
    put16(h, 0x4000); // don't fragment
    h.push_back(64);  // TTL
    h.push_back(proto);
    put16(h, 0);
    append(h, src);
    append(h, dst);
    // Summed while the checksum field is still zero and before the payload is appended, because
    // the IPv4 checksum covers the header alone.
    const std::uint16_t sum = inet_checksum(h);
    h[10] = static_cast<std::uint8_t>(sum >> 8);
    h[11] = static_cast<std::uint8_t>(sum);
    append(h, payload);
    return h;
}

// Unlike in IPv4, the checksum covers the data too, so it is computed last. id_be and seq_be are
// written high byte first by put16, so pass plain values, not swapped ones.
Bytes icmp_echo(std::uint8_t type, std::uint16_t id_be, std::uint16_t seq_be, const Bytes& data)
{
    Bytes b;
    b.push_back(type);
    b.push_back(0);
    put16(b, 0);
    put16(b, id_be);
    put16(b, seq_be);
    append(b, data);
    const std::uint16_t sum = inet_checksum(b);
    b[2] = static_cast<std::uint8_t>(sum >> 8);
    b[3] = static_cast<std::uint8_t>(sum);
    return b;
}

// Returns the header with the data behind it. The length field counts both: 10 bytes of data give
// 18.
Bytes udp_header(std::uint16_t sport, std::uint16_t dport, const Bytes& data)
{
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    put16(b, static_cast<std::uint16_t>(8 + data.size()));
    put16(b, 0); // no checksum
    append(b, data);
    return b;
}

// Returns the header and options only; the caller appends any payload. The checksum stays zero.
Bytes tcp_header(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
                 const Bytes& options)
{
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    put32(b, seq);
    put32(b, ack);
    // The header length goes into the top four bits in 32-bit words, so options must be a multiple
    // of 4 bytes, 40 at most. Twelve bytes give 8 words; with flags 0x10 the field is 0x8010.
    const auto words = static_cast<unsigned int>(5 + options.size() / 4);
    put16(b, static_cast<std::uint16_t>((words << 12) | (flags & 0x01ff)));
    put16(b, 65535); // window
    put16(b, 0);     // checksum
    put16(b, 0);     // urgent pointer
    append(b, options);
    return b;
}

Bytes arp_packet(std::uint16_t op, const Mac& sha, std::array<std::uint8_t, 4> spa, const Mac& tha,
                 std::array<std::uint8_t, 4> tpa)
{
    Bytes b;
    put16(b, 1);      // Ethernet
    put16(b, 0x0800); // IPv4
    b.push_back(6);
    b.push_back(4);
    put16(b, op);
    append(b, sha);
    append(b, spa);
    append(b, tha);
    append(b, tpa);
    return b;
}

// The header has 22 bytes. The length field counts what follows the 14-byte Ethernet part, so a
// 50-byte payload gives 58. AA AA 03 is the LLC header that announces SNAP.
Bytes tunnel_frame(const TunnelHdr& h, const Bytes& payload)
{
    Bytes b;
    append(b, h.dst);
    append(b, h.src);
    put16(b, static_cast<std::uint16_t>(22 - 14 + payload.size()));
    b.push_back(0xAA);
    b.push_back(0xAA);
    b.push_back(0x03);
    put16(b, h.frag_id);
    b.push_back(h.part);
    b.push_back(h.type);
    b.push_back(h.subtype);
    append(b, payload);
    return b;
}

// Returns 0 when the two bytes don't both lie inside b, which looks the same as a stored zero.
std::uint16_t be16(const Bytes& b, std::size_t off)
{
    if (off + 2 > b.size())
        return 0;
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}

// Cuts to what is there: from 10 bytes, off 8 and len 5 give 2. Since off + len is never computed,
// a huge len can't overflow and means up to the end.
Bytes slice(const Bytes& b, std::size_t off, std::size_t len)
{
    if (off >= b.size())
        return {};
    const std::size_t n = std::min(len, b.size() - off);
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + n));
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    append(out, b);
    return out;
}
