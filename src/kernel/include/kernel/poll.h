// Poll support. A driver's poll operation calls poll_wait with the wait
// queue that will be woken when it becomes ready; the front end's table
// decides what registering means (the FUSE host keeps a hook on the queue).
#pragma once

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

constexpr unsigned int POLLIN = 0x0001;
constexpr unsigned int POLLPRI = 0x0002;
constexpr unsigned int POLLOUT = 0x0004;
constexpr unsigned int POLLERR = 0x0008;
constexpr unsigned int POLLHUP = 0x0010;
constexpr unsigned int POLLRDNORM = 0x0040;
constexpr unsigned int POLLWRNORM = 0x0100;
