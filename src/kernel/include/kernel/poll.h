// Poll support. A driver's poll operation calls poll_wait with the wait
// queue that will be woken when it becomes ready; the front end's table
// decides what registering means (the FUSE host keeps a hook on the queue).
#pragma once

#include <poll.h>

#include "kernel/wait.h"

struct file;
struct poll_table_struct;
using poll_queue_proc = void (*)(file*, wait_queue_head_t*, poll_table_struct*);

struct poll_table_struct {
    poll_queue_proc qproc;
    void* private_data;
};
using poll_table = poll_table_struct;

inline void poll_wait(file* filp, wait_queue_head_t* q, poll_table* p)
{
    if (p && p->qproc && q)
        p->qproc(filp, q, p);
}
// POLLIN, POLLRDNORM and the other masks are the C library's (the kernel's
// values on Linux).
