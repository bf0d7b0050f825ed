// The queue a frame from the tunnel is written to on a multiqueue TAP: one
// flow, both ways, always in one queue (so none of its frames overtakes
// another), the flows spread over the queues, and frames it cannot tell
// apart in queue 0. quvd's map of them gives a new flow a queue no active
// flow uses while there is one, and never moves a live flow. The frames are built here byte by byte from the
// Ethernet, IPv4, IPv6, TCP and UDP header layouts.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>

#include "tap_io.h"
#include "test_util.h"

namespace {

constexpr unsigned int QUEUES = 8;
constexpr std::uint8_t TCP = 6, UDP = 17, ICMP = 1;

using Ip4 = std::array<std::uint8_t, 4>;
using Ip6 = std::array<std::uint8_t, 16>;

void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes eth(std::uint16_t type)
{
    Bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    put16(b, type);
    return b;
}

// An IPv4 frame: a 20-byte header (or with options words of zeros), then
// the ports and 16 bytes of payload. frag: the fragment offset field.
Bytes ip4(Ip4 src, Ip4 dst, std::uint8_t proto, std::uint16_t sport, std::uint16_t dport, std::uint16_t frag = 0,
          unsigned int option_words = 0, std::uint8_t ttl = 64)
{
    Bytes b = eth(0x0800);
    b.push_back(static_cast<std::uint8_t>(0x45 + option_words));
    b.push_back(0);
    put16(b, static_cast<std::uint16_t>(20 + 4 * option_words + 20));
    put16(b, 0x1234); // id
    put16(b, frag);
    b.push_back(ttl);
    b.push_back(proto);
    put16(b, 0); // checksum: not looked at
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    b.insert(b.end(), 4 * option_words, 0);
    put16(b, sport);
    put16(b, dport);
    b.insert(b.end(), 16, 0xab);
    return b;
}

Bytes ip6(const Ip6& src, const Ip6& dst, std::uint8_t next, std::uint16_t sport, std::uint16_t dport)
{
    Bytes b = eth(0x86dd);
    const std::uint8_t fixed[8] = {0x60, 0, 0, 0, 0, 20, next, 64};
    b.insert(b.end(), fixed, fixed + 8);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    put16(b, sport);
    put16(b, dport);
    b.insert(b.end(), 16, 0xcd);
    return b;
}

unsigned int queue_of(const Bytes& f, unsigned int n = QUEUES) { return tapio_flow_queue(f.data(), f.size(), n); }

const Ip4 A4 = {10, 0, 0, 1}, B4 = {10, 0, 0, 2};
const Ip6 A6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Ip6 B6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

TEST(TapFlowQueue, OneFlowBothWaysIsOneQueue)
{
    for (std::uint16_t port = 1000; port < 1064; port++) {
        EXPECT_EQ(queue_of(ip4(A4, B4, TCP, port, 80)), queue_of(ip4(B4, A4, TCP, 80, port))) << port;
        EXPECT_EQ(queue_of(ip4(A4, B4, UDP, port, 53)), queue_of(ip4(B4, A4, UDP, 53, port))) << port;
        EXPECT_EQ(queue_of(ip6(A6, B6, TCP, port, 443)), queue_of(ip6(B6, A6, TCP, 443, port))) << port;
        // What differs from frame to frame of a flow changes nothing; IP
        // options move the ports, which are still found.
        EXPECT_EQ(queue_of(ip4(A4, B4, TCP, port, 80)), queue_of(ip4(A4, B4, TCP, port, 80, 0, 0, 7))) << port;
        EXPECT_EQ(queue_of(ip4(A4, B4, TCP, port, 80)), queue_of(ip4(A4, B4, TCP, port, 80, 0, 2))) << port;
    }
}

TEST(TapFlowQueue, FlowsSpreadOverEveryQueue)
{
    std::set<unsigned int> v4, v6;
    for (std::uint16_t port = 40000; port < 40256; port++) {
        v4.insert(queue_of(ip4(A4, B4, TCP, port, 5201)));
        v6.insert(queue_of(ip6(A6, B6, UDP, port, 5201)));
    }
    EXPECT_EQ(v4.size(), QUEUES);
    EXPECT_EQ(v6.size(), QUEUES);
}

TEST(TapFlowQueue, LaterFragmentsIgnoreTheBytesWherePortsWouldBe)
{
    // Offset 185 (1480 bytes): what lies behind the header is payload.
    const unsigned int q = queue_of(ip4(A4, B4, UDP, 1, 2, 185));
    for (std::uint16_t x = 0; x < 64; x++)
        EXPECT_EQ(queue_of(ip4(A4, B4, UDP, x, static_cast<std::uint16_t>(x * 7), 185)), q) << x;
}

TEST(TapFlowQueue, FramesItCannotTellGoToQueueZero)
{
    const Bytes arp = [] {
        Bytes b = eth(0x0806);
        b.insert(b.end(), 28, 0);
        return b;
    }();
    EXPECT_EQ(queue_of(arp), 0u);
    const Bytes tcp4 = ip4(A4, B4, TCP, 1234, 80);
    const Bytes tcp6 = ip6(A6, B6, TCP, 1234, 80);
    for (size_t len = 0; len < 14 + 20; len++)
        EXPECT_EQ(tapio_flow_queue(tcp4.data(), len, QUEUES), 0u) << len;
    for (size_t len = 0; len < 14 + 40; len++)
        EXPECT_EQ(tapio_flow_queue(tcp6.data(), len, QUEUES), 0u) << len;
    EXPECT_EQ(queue_of(tcp4, 1), 0u);
    EXPECT_EQ(queue_of(tcp4, 0), 0u);
}

// Cut anywhere, a frame is read inside its length only (each cut is a
// buffer of its own, for the sanitizers), and its queue is one of n.
TEST(TapFlowQueue, CutFramesStayInsideTheirLength)
{
    std::mt19937 rng(7);
    const Bytes whole[] = {ip4(A4, B4, TCP, 1, 2), ip4(A4, B4, ICMP, 0, 0, 0, 10), ip6(A6, B6, UDP, 3, 4)};
    for (const Bytes& f : whole)
        for (size_t len = 0; len <= f.size(); len++) {
            const Bytes cut(f.begin(), f.begin() + static_cast<long>(len));
            const unsigned int n = 1 + rng() % 16;
            EXPECT_LT(tapio_flow_queue(cut.data(), cut.size(), n), n);
        }
    // A header length field beyond the frame: no ports are taken from past
    // its end, the addresses alone choose.
    Bytes f = ip4(A4, B4, TCP, 1, 2);
    f[14] = 0x4f;
    f.resize(14 + 20 + 2);
    EXPECT_LT(queue_of(f), QUEUES);
}

// The map, at times given in seconds.
constexpr std::int64_t SEC = 1'000'000'000;
unsigned int mapped(TapFlowMap& m, const Bytes& f, std::int64_t t, unsigned int n = QUEUES)
{
    return tapio_map_queue(&m, f.data(), f.size(), n, t);
}

// Flows whose hash puts them all in one queue: the map still gives each of
// the first eight a queue of its own, and a ping among them shares with
// none.
TEST(TapFlowMap, FlowsTheHashPutsInOneQueueGetAQueueEach)
{
    const Bytes ping = ip4(A4, B4, ICMP, 0, 0);
    std::vector<Bytes> same;
    for (std::uint16_t port = 1; same.size() < QUEUES - 1; port++) {
        const Bytes f = ip4(A4, B4, TCP, port, 5201);
        if (queue_of(f) == queue_of(ping))
            same.push_back(f);
    }
    TapFlowMap m;
    std::set<unsigned int> used = {mapped(m, ping, SEC)};
    for (const Bytes& f : same)
        used.insert(mapped(m, f, SEC));
    EXPECT_EQ(used.size(), QUEUES);
    // The first flow keeps its hashed queue; every frame of every flow,
    // both ways, stays where it was put.
    EXPECT_EQ(mapped(m, ping, 2 * SEC), queue_of(ping));
    for (const Bytes& f : same) {
        const unsigned int q = mapped(m, f, 2 * SEC);
        const auto port = [&f](size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); };
        const Bytes back = ip4(B4, A4, TCP, port(36), port(34));
        EXPECT_EQ(mapped(m, back, 2 * SEC), q);
    }
}

TEST(TapFlowMap, ALiveFlowKeepsItsQueueAndAnIdleOneIsForgotten)
{
    TapFlowMap m;
    const Bytes a = ip4(A4, B4, TCP, 1000, 80), b = ip4(A4, B4, UDP, 2000, 53);
    const unsigned int qa = mapped(m, a, SEC);
    const unsigned int qb = mapped(m, b, SEC);
    EXPECT_NE(qa, qb);
    // Nine more flows fill every queue at least once: a and b do not move,
    // frames coming every 9 s (live, though not active any more).
    for (std::uint16_t p = 0; p < 9; p++)
        mapped(m, ip4(A4, B4, TCP, static_cast<std::uint16_t>(3000 + p), 80), 3 * SEC);
    EXPECT_EQ(mapped(m, a, 10 * SEC), qa);
    EXPECT_EQ(mapped(m, b, 10 * SEC), qb);
    EXPECT_EQ(mapped(m, a, 19 * SEC + SEC / 2), qa);
    // Idle for 10 s, b is a new flow: it goes to a queue no active flow
    // uses, not to a's (a is the only active one).
    EXPECT_NE(mapped(m, b, 20 * SEC), qa);
}

// Every slot a flow may take held by live flows: it keeps to its hashed
// queue, and so never moves either.
TEST(TapFlowMap, AFlowWithNoFreeSlotKeepsToItsHash)
{
    TapFlowMap m;
    for (TapFlowSlot& s : m.slots)
        s = TapFlowSlot{0, 3, true, SEC}; // live, of a flow no frame has
    const Bytes f = ip4(A4, B4, TCP, 4321, 80);
    EXPECT_EQ(mapped(m, f, 2 * SEC), queue_of(f));
    EXPECT_EQ(mapped(m, f, 3 * SEC), queue_of(f));
}

TEST(TapFlowMap, FramesItCannotTellGoToQueueZeroAndCutOnesStayInside)
{
    TapFlowMap m;
    const Bytes arp = [] {
        Bytes b = eth(0x0806);
        b.insert(b.end(), 28, 0);
        return b;
    }();
    EXPECT_EQ(mapped(m, arp, SEC), 0u);
    EXPECT_EQ(mapped(m, ip4(A4, B4, TCP, 1, 2), SEC, 1), 0u);
    const Bytes whole[] = {ip4(A4, B4, TCP, 1, 2), ip4(A4, B4, ICMP, 0, 0, 0, 10), ip6(A6, B6, UDP, 3, 4)};
    for (const Bytes& f : whole)
        for (size_t len = 0; len <= f.size(); len++) {
            const Bytes cut(f.begin(), f.begin() + static_cast<long>(len));
            EXPECT_LT(mapped(m, cut, SEC + static_cast<std::int64_t>(len), 5), 5u);
        }
}

} // namespace
