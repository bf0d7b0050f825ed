// The log's limit on repeated identical lines: at most a burst of them per
// interval, the rest counted and each interval's count reported once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ratelimit.h"

namespace {

constexpr uint64_t SEC = 1'000'000'000ULL;
using Reports = std::vector<std::pair<std::string, unsigned long>>;

Reports expired(RateLimit& rl, uint64_t now)
{
    Reports r;
    rl.expire(now, [&](const std::string& line, unsigned long n) { r.emplace_back(line, n); });
    return r;
}

// How many of n lines, one every step, a limit of burst per interval lets
// through, and the counts reported by the lines that find their interval
// over.
struct Tally {
    unsigned written = 0;
    unsigned long reported = 0;
};
Tally run(RateLimit& rl, const std::string& line, uint64_t start, uint64_t step, unsigned n)
{
    Tally r;
    for (unsigned i = 0; i < n; i++) {
        unsigned long ended = 0;
        if (rl.allow(line, start + i * step, &ended))
            r.written++;
        r.reported += ended;
    }
    return r;
}

TEST(RateLimit, BurstThenSuppressedWithinOneInterval)
{
    const struct {
        const char* fault;
        unsigned n;
        uint64_t step;
        unsigned written;
    } cases[] = {
        {"a line below the burst suppressed", 10, 1000, 10},
        {"the burst not honoured", 2000, 1000, 10},
        {"lines far apart limited", 30, 2 * SEC, 30},
        // A quarter second apart: 20 lines fall in each 5 s interval, of
        // which 10 are written, and the 21st opens the next one.
        {"an interval not renewed", 40, SEC / 4, 20},
    };
    for (const auto& c : cases) {
        RateLimit rl(5 * SEC, 10);
        EXPECT_EQ(run(rl, "frameproc_rx: decrypt FAILED", 0, c.step, c.n).written, c.written) << c.fault;
    }
}

TEST(RateLimit, CountReportedOnceWhenTheIntervalEnds)
{
    RateLimit rl(5 * SEC, 10);
    Tally r = run(rl, "x", 100, 1000, 2000);
    EXPECT_EQ(r.written, 10u);
    EXPECT_EQ(r.reported, 0u) << "reported before the interval ended";
    EXPECT_EQ(rl.next_report(), 100 + 5 * SEC);
    EXPECT_TRUE(expired(rl, 100 + 5 * SEC - 1).empty()) << "reported early";
    EXPECT_EQ(expired(rl, 100 + 5 * SEC), (Reports{{"x", 1990}}));
    EXPECT_TRUE(expired(rl, 100 + 10 * SEC).empty()) << "reported twice";
    EXPECT_EQ(rl.next_report(), UINT64_MAX);
    // A new interval for the same line begins with a full burst.
    EXPECT_EQ(run(rl, "x", 100 + 11 * SEC, 1, 12).written, 10u);
}

TEST(RateLimit, LineAfterTheIntervalReportsTheCountFirst)
{
    RateLimit rl(5 * SEC, 10);
    (void)run(rl, "x", 0, 1, 15);
    unsigned long ended = 0;
    EXPECT_TRUE(rl.allow("x", 6 * SEC, &ended));
    EXPECT_EQ(ended, 5u);
    EXPECT_TRUE(expired(rl, 20 * SEC).empty()) << "the count reported again";
}

// Lines are stamped on their threads before they reach the limit: one that
// comes later with an earlier stamp belongs to the interval it finds.
TEST(RateLimit, EarlierStampStaysInTheInterval)
{
    RateLimit rl(5 * SEC, 1);
    unsigned long ended = 0;
    EXPECT_TRUE(rl.allow("x", 10 * SEC, &ended));
    EXPECT_FALSE(rl.allow("x", 10 * SEC - 5, &ended)) << "an earlier stamp began a new interval";
    EXPECT_EQ(ended, 0u);
    EXPECT_TRUE(expired(rl, 10 * SEC + 1).empty());
    EXPECT_EQ(expired(rl, 15 * SEC), (Reports{{"x", 1}}));
}

TEST(RateLimit, KindsAreApart)
{
    RateLimit rl(5 * SEC, 2);
    EXPECT_EQ(run(rl, "a", 0, 1, 5).written, 2u);
    EXPECT_EQ(run(rl, "b", 10, 1, 5).written, 2u) << "another line's flood silenced this one";
    EXPECT_EQ(run(rl, "a ", 20, 1, 1).written, 1u);
    Reports r = expired(rl, UINT64_MAX);
    EXPECT_EQ(r, (Reports{{"a", 3}, {"b", 3}}));
}

TEST(RateLimit, FullTableLosesNoLineAndNoCount)
{
    RateLimit rl(5 * SEC, 1, 4);
    for (const char* kind : {"k0", "k1", "k2", "k3"})
        EXPECT_EQ(run(rl, kind, 0, 1, 3).written, 1u);
    // The table is full of kinds with counts: a fifth kind is written, not
    // followed; the counts stay to be reported.
    EXPECT_EQ(run(rl, "new", 10, 1, 3).written, 3u);
    EXPECT_EQ(expired(rl, 5 * SEC).size(), 4u);
    // Room again: the new kind is limited.
    EXPECT_EQ(run(rl, "new", 6 * SEC, 1, 3).written, 1u);
}

} // namespace
