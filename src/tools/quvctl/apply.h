// What apply tells of a plan that stopped: the lines it applied and the
// ones it did not.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quvctl {

// The note after the message of the step at index failed (step_lines holds
// each step's line, in the plan's order; the steps before failed were
// made): " (nothing was changed)", or " (applied: lines 2, 3; not applied:
// line 9)", each list in file order. A line of several steps (debug all)
// of which some were made before its failure counts as "line 7 in part".
std::string apply_outcome(const std::vector<int>& step_lines, size_t failed);

} // namespace quvctl
