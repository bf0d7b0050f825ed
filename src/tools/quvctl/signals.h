// Signals in quvctl. A stop signal (SIGINT, SIGTERM) ends a blocked device
// read at once, and every command runs in a child process that the first
// one supervises, so that Ctrl-C ends quvctl even while quvd is stopped.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quvctl {

// The stop signal that arrived, or 0.
int stop_signal();

// From now on a stop signal is caught: it sets stop_signal() and ends the
// blocking read in progress instead of ending the process.
void catch_stop_signals();

// One blocking read that a stop signal always ends, with -1 and EINTR.
ssize_t stoppable_read(int fd, void* buf, size_t len);

// In the child: -1, go on and run the command. In this process: the exit
// status. Without a child (fork failed): -1 too, the command runs here.
int supervise_command();

// The supervising process (in the child), or -1: it holds only what it
// inherited from whoever started quvctl.
pid_t supervisor_pid();

} // namespace quvctl
