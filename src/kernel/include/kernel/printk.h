// The kernel log. A text may begin with a level prefix "<N>"; lines
// without one are logged at the default level (4). The host's sink decides
// where lines go.
#pragma once

#include "kernel/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into buf as snprintf does, and returns the number of characters
// written (without the terminating NUL): never more than size - 1, 0 for a
// size of 0, so that a sequence of calls never runs past the buffer.
int scnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
