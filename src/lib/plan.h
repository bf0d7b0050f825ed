// The running of a configuration file's plan (config.h), for quvd --config,
// its reload on SIGHUP, and quvctl apply: the steps in the plan's order,
// each device call made through the runner's caller, the first failure
// ending the run. What a caller does around a call stays its own: quvd
// passes over what it made before with the same value (and a key that is
// still the one it installed) and logs; quvctl labels its calls and
// reports the lines it applied.
#pragma once

#include <cstddef>

#include "config.h"

namespace quvlib {

class PlanCaller {
public:
    virtual ~PlanCaller() = default;
    // Before step i's call: false when it needs none (the caller has
    // counted it as it sees fit).
    virtual bool before(const Step&, size_t) { return true; }
    // Makes step i's device call: false when it failed (the caller has
    // said why), which ends the run.
    virtual bool call(const Step& step, size_t i) = 0;
};

// The index of the step that failed, or plan.steps.size() when none did.
size_t run_plan(const Plan& plan, PlanCaller& caller);

} // namespace quvlib
