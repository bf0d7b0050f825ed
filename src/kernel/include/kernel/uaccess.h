// Copies between kernel and user memory. A user address is a plain address
// in the host process; null, and every range that the host has marked bad,
// fails. Copies return the number of bytes not copied.
#pragma once

#include "kernel/types.h"

constexpr int VERIFY_READ = 0;
constexpr int VERIFY_WRITE = 1;

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
// Non-zero when the whole range may be accessed.
int access_ok(int type, const void __user* addr, unsigned long size);
