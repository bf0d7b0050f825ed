// Frames built by hand from the frame formats, for tests. Nothing here comes
// from the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

Mac mac(const char* text); // "02:00:00:00:00:01"
std::string mac_str(const Mac& m);

// dst, src, type or length, body.
Bytes eth_frame(const Mac& dst, const Mac& src, std::uint16_t type, const Bytes& body);
// A body of n bytes: 0, 1, 2, ... (mod 256), or repeating 'fill'.
Bytes pattern(std::size_t n, std::uint8_t start = 0);
Bytes filled(std::size_t n, std::uint8_t fill);
Bytes random_bytes(std::size_t n, std::uint32_t seed);

// A 20-byte IPv4 header (no options) plus payload, protocol 'proto'.
Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint8_t proto,
                  const Bytes& payload);
Bytes icmp_echo(std::uint8_t type, std::uint16_t id_be, std::uint16_t seq_be, const Bytes& data);
Bytes udp_header(std::uint16_t sport, std::uint16_t dport, const Bytes& data);
// A TCP header with its options (whole 32-bit words) and a zero checksum.
Bytes tcp_header(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
                 const Bytes& options = {});
Bytes arp_packet(std::uint16_t op, const Mac& sha, std::array<std::uint8_t, 4> spa, const Mac& tha,
                 std::array<std::uint8_t, 4> tpa);

// The 22-byte tunnel header (length field = header less 14 plus payload)
// followed by the payload.
struct TunnelHdr {
    Mac dst{};
    Mac src{};
    std::uint16_t frag_id = 0;
    std::uint8_t part = 0;
    std::uint8_t type = 0xC0;
    std::uint8_t subtype = 0xE0;
};
Bytes tunnel_frame(const TunnelHdr& h, const Bytes& payload);
// Field readers for frames seen on the wire.
std::uint16_t be16(const Bytes& b, std::size_t off);
Bytes slice(const Bytes& b, std::size_t off, std::size_t len = SIZE_MAX);
Bytes concat(const Bytes& a, const Bytes& b);
