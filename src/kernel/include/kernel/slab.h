// Kernel memory. Every block is counted; a block still live at unload is a
// leak. GFP_KERNEL in softirq context is reported as a bug.
#pragma once

#include "kernel/types.h"

void* kmalloc(size_t size, gfp_t flags);
void* kzalloc(size_t size, gfp_t flags);
void kfree(const void* p);
