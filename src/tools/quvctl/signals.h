// Signals in quvctl. A stop signal (SIGINT, SIGTERM) ends a blocked device
// read at once, and every command runs in a child process that the first
// one supervises, so that Ctrl-C ends quvctl even while quvd is stopped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

// Calls that wait for quvd. A call on a device file (open, ioctl, write,
// read, close) that a stopped or hung quvd has not answered waits in the
// host kernel, where no signal but SIGKILL reaches it. So the child marks
// each such call for the supervising process, which watches the time: when
// a call has waited longer than the timeout, it says the call's message,
// kills the child (which ends once quvd answers, or at once when quvd has
// not yet taken the request) and exits with EXIT_NO_ANSWER.
//
// The timeout for the calls from now on, in milliseconds; 0 waits for ever.
void set_call_timeout(uint32_t ms);
// "quvd does not answer (stopped?) after 5 s": the words that end a
// message about a call that timed out.
std::string no_answer_text();

// While one lives, a call waits for quvd; message (without "quvctl: ") is
// what the supervisor says if it lasts too long. Without a supervisor, or
// with the timeout 0, the call waits for ever.
class QuvdCall {
public:
    explicit QuvdCall(const std::string& message);
    ~QuvdCall();
    QuvdCall(const QuvdCall&) = delete;
    QuvdCall& operator=(const QuvdCall&) = delete;

private:
    bool armed_ = false;
};

// The supervising process (in the child), or -1: it holds only what it
// inherited from whoever started quvctl.
pid_t supervisor_pid();

} // namespace quvctl
