// Failures of the simulation host become failures of the running test.
#include <gtest/gtest.h>

#include "simkernel.h"

namespace {
void test_failure(SimFailure, const std::string& what) { ADD_FAILURE() << what; }

// Installed before any test runs; the library is linked whole into every
// test, so this runs in each.
const bool gInstalled = (sim_set_failure_handler(test_failure), true);
} // namespace
