// The order in which a take hands over a receive ring's frames, on a ring
// in memory: small whole frames behind a backlog go first, once,
// and every other frame keeps its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "quv/quv_ioctl.h"
#include "rx_order.h"

namespace {

// Which positions hold small frames, by position (a ring of any size: only
// the plan is under test).
struct FakeRing {
    std::vector<bool> small;
    uint32_t base = 0;         // the position of small[0]
    std::vector<int> looked{}; // how often each position was looked at
    bool at(uint32_t pos) const { return small.at(pos - base); }
};

bool small_at(void* ctx, uint32_t pos)
{
    auto* r = static_cast<FakeRing*>(ctx);
    r->looked.resize(r->small.size());
    r->looked.at(pos - r->base)++;
    return r->at(pos);
}

// Takes of up to `budget` frames until the ring is empty; the positions in
// the order they were handed over.
std::vector<uint32_t> drain(RxOrder& o, FakeRing& r, uint32_t cons, uint32_t prod, uint32_t budget)
{
    std::vector<uint32_t> out;
    while (cons != prod) {
        const uint32_t take = std::min(budget, prod - cons);
        rx_order_plan(&o, cons, take, prod, small_at, &r);
        out.insert(out.end(), o.plan.begin(), o.plan.end());
        cons += take;
    }
    return out;
}

TEST(RxOrder, APingBehindABacklogGoesFirstAndOnlyOnce)
{
    for (const uint32_t base : {0u, 0xFFFFFFC0u}) { // and across the counters' wrap
        SCOPED_TRACE(base);
        FakeRing r{std::vector<bool>(300), base};
        r.small[150] = r.small[290] = true;
        RxOrder o;
        const std::vector<uint32_t> got = drain(o, r, base, base + 300, 64);
        // The first take hands both over before its own 64.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], base + 150);
        EXPECT_EQ(got[1], base + 290);
        // Then every other frame in ring order, each once.
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < 300; i++)
            if (i != 150 && i != 290)
                want.push_back(base + i);
        EXPECT_EQ(std::vector<uint32_t>(got.begin() + 2, got.end()), want);
        EXPECT_TRUE(o.ahead.empty());
    }
}

TEST(RxOrder, ARingThatStartsAgainHandsEveryFrameOverOnce)
{
    FakeRing r{std::vector<bool>(300)};
    r.small[50] = true;
    RxOrder o;
    rx_order_plan(&o, 0, 10, 300, small_at, &r);
    ASSERT_EQ(o.plan.front(), 50u);
    // The ring is made again: its positions start at 0, and what went
    // ahead before is no longer there; the new frame at 50 is handed over
    // too (first, as the take's own small frame).
    const std::vector<uint32_t> got = drain(o, r, 0, 100, 64);
    std::vector<uint32_t> want{50};
    for (uint32_t i = 0; i < 100; i++)
        if (i != 50)
            want.push_back(i);
    EXPECT_EQ(got, want);
}

TEST(RxOrder, WithoutABacklogTheRingOrderStays)
{
    FakeRing r{std::vector<bool>(40, false)};
    r.small[5] = r.small[30] = true;
    RxOrder o;
    rx_order_plan(&o, 0, 40, 40, small_at, &r);
    std::vector<uint32_t> want(40);
    for (uint32_t i = 0; i < 40; i++)
        want[i] = i;
    EXPECT_EQ(o.plan, want);
}

TEST(RxOrder, HalvesAndLargeFramesNeverReorder)
{
    // Arrivals, takes and small frames at random: whatever passes, each
    // frame is handed over once, the others in ring order, the small ones
    // in ring order among themselves, and none before it arrived; and each
    // is looked at once at most.
    std::mt19937 rng(7);
    for (const uint32_t base : {0u, 0xFFFFF000u}) {
        FakeRing r{std::vector<bool>(20000), base};
        for (size_t i = 0; i < r.small.size(); i++)
            r.small[i] = rng() % 5 == 0;
        RxOrder o;
        uint32_t cons = base, prod = base;
        std::vector<int> seen(r.small.size(), 0);
        uint32_t last_large = base - 1, last_small = base - 1;
        bool any_large = false, any_small = false, any_ahead = false;
        while (cons != base + 20000) {
            prod = std::min<uint32_t>(prod - base + rng() % 200, 20000) + base;
            const uint32_t take = std::min<uint32_t>(1 + rng() % 64, prod - cons);
            rx_order_plan(&o, cons, take, prod, small_at, &r);
            for (const uint32_t pos : o.plan) {
                ASSERT_TRUE(static_cast<int32_t>(pos - prod) < 0) << "handed over before it arrived";
                seen.at(pos - base)++;
                any_ahead |= static_cast<int32_t>(pos - (cons + take)) >= 0;
                uint32_t& last = r.at(pos) ? last_small : last_large;
                bool& any = r.at(pos) ? any_small : any_large;
                if (any) {
                    EXPECT_GT(static_cast<int32_t>(pos - last), 0) << "reordered at " << pos - base;
                }
                last = pos;
                any = true;
            }
            ASSERT_LE(o.ahead.size(), 256u);
            cons += take;
        }
        for (size_t i = 0; i < seen.size(); i++) {
            ASSERT_EQ(seen[i], 1) << "position " << i;
            ASSERT_LE(r.looked.at(i), 1) << "position " << i << " looked at again";
        }
        EXPECT_TRUE(any_ahead);
    }
}

TEST(RxOrder, AFewGoAheadATakeOutOfAFewHundredLookedAt)
{
    FakeRing r{std::vector<bool>(1000, true)};
    RxOrder o;
    rx_order_plan(&o, 0, 1, 1000, small_at, &r);
    EXPECT_EQ(o.plan.size(), 1u + 16u);

    // A ping deep in a backlog is found a few takes later, long before the
    // takes reach it.
    FakeRing deep{std::vector<bool>(3000), 0};
    deep.small[2500] = true;
    RxOrder d;
    const std::vector<uint32_t> got = drain(d, deep, 0, 3000, 64);
    const auto at = std::find(got.begin(), got.end(), 2500u) - got.begin();
    EXPECT_LT(at, 64 * 12);
}

TEST(RxOrder, OnlySmallWholeTunnelFramesGoAhead)
{
    struct Case {
        size_t len;
        uint16_t frag_id;
        bool ahead;
        bool llc = true;
    } cases[] = {
        {150, 0, true},                // a ping under CCMP
        {QUV_TUNNEL_HDR_LEN, 0, true}, // the header alone
        {RX_SMALL_MAX, 0, true},
        {RX_SMALL_MAX + 1, 0, false},       // too large
        {QUV_TUNNEL_HDR_LEN - 1, 0, false}, // no whole header
        {100, 0x1234, false},               // a half (the short second half of a split frame)
        {100, 0x0100, false},
        {100, 0x0001, false},
        {100, 0, false, false}, // not a tunnel frame (ARP, say)
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f(c.len + 1, 0);
        if (c.llc && c.len >= 17) {
            f[14] = f[15] = 0xAA;
            f[16] = 0x03;
        }
        if (c.len > QUV_TUNNEL_OFF_FRAGID + 1) {
            f[QUV_TUNNEL_OFF_FRAGID] = static_cast<uint8_t>(c.frag_id >> 8);
            f[QUV_TUNNEL_OFF_FRAGID + 1] = static_cast<uint8_t>(c.frag_id);
        }
        EXPECT_EQ(rx_small_whole(f.data(), c.len), c.ahead) << c.len << " bytes, fragment ID " << c.frag_id;
    }
}

} // namespace
