// Everything a driver includes.
#pragma once

#include "kernel/fs.h"
#include "kernel/ioctl.h"
#include "kernel/netdevice.h"
#include "kernel/poll.h"
#include "kernel/printk.h"
#include "kernel/proc_fs.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/timer.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"
