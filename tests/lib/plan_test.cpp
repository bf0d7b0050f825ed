// The plan's runner: the steps in order, the ones a caller passes over
// never called, the first failure the end.
#include "plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quv/quv_ioctl.h"

namespace {

// "call 2 c" (built by appending: GCC 12 warns falsely about chains of +
// on strings).
std::string event(const char* what, size_t i, const std::string& setting)
{
    std::string out = what;
    out += ' ';
    out += std::to_string(i);
    out += ' ';
    out += setting;
    return out;
}

// Each hook writes its line to seen before it works out its answer, so a step that is passed over
// or fails still shows up there.
struct Recorder : quvlib::PlanCaller {
    std::vector<std::string> seen;
    const char* skip = "";
    const char* fail = "";

    bool before(const quvlib::Step& s, size_t i) override
    {
        seen.push_back(event("before", i, s.setting));
        return s.setting != skip;
    }
    bool call(const quvlib::Step& s, size_t i) override
    {
        seen.push_back(event("call", i, s.setting));
        return s.setting != fail;
    }
};

// Steps differ only in line and setting; Recorder issues no request and tells them apart by
// setting.
void add(quvlib::Plan& plan, int line, const char* setting)
{
    plan.steps.push_back({line, setting, QUV_DEV_MGMT, QUVMGMT_IOC_SET_IF, "QUVMGMT_IOC_SET_IF", {}});
}

TEST(Plan, RunsInOrderPassesOverAndStopsAtTheFirstFailure)
{
    quvlib::Plan plan;
    // The line values 4, 2, 9, 1 are out of order on purpose: a runner that sorted by them would
    // visit d, b, a, c.
    add(plan, 4, "a");
    add(plan, 2, "b");
    add(plan, 9, "c");
    add(plan, 1, "d");

    Recorder all;
    EXPECT_EQ(quvlib::run_plan(plan, all), 4u);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"before 0 a", "call 0 a", "before 1 b", "call 1 b", "before 2 c",
                                                  "call 2 c", "before 3 d", "call 3 d"}));

    Recorder some;
    some.skip = "b";
    some.fail = "c";
    // The result is the failing step's index, not a count of successful calls: a passes, b is
    // passed over, c fails at 2, and d gets no "before".
    EXPECT_EQ(quvlib::run_plan(plan, some), 2u);
    EXPECT_EQ(some.seen, (std::vector<std::string>{"before 0 a", "call 0 a", "before 1 b", "before 2 c", "call 2 c"}));

    quvlib::Plan empty;
    Recorder none;
    // Zero here equals the plan's size, the same result as any run without a failure.
    EXPECT_EQ(quvlib::run_plan(empty, none), 0u);
    EXPECT_TRUE(none.seen.empty());
}

} // namespace
