#include "plan.h"

namespace quvlib {

size_t run_plan(const Plan& plan, PlanCaller& caller)
{
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (caller.before(step, i) && !caller.call(step, i))
            return i;
    }
    return plan.steps.size();
}

} // namespace quvlib
