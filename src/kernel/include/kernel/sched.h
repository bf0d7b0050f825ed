// Tasks and signals. Every thread that enters the kernel has a task; a
// signal raised on it ends an interruptible wait with -ERESTARTSYS.
#pragma once

#include "kernel/types.h"

struct task_struct;

task_struct* kernel_current();

bool signal_pending(task_struct* t);
// Raises a signal on a task (the test harness, or the FUSE front end when a
// request is interrupted) and wakes it if it sleeps.
void kernel_signal_task(task_struct* t);
// Clears a task's pending signal, as delivery to user space would.
void kernel_clear_signal(task_struct* t);

void schedule();
void udelay(unsigned long usecs);
