// The module that the kernel-only tests' own drivers belong to: there the
// test executable is the module, as the quv module is where it is loaded.
#include "kernel/types.h"

module __this_module = {"test"};
