// Stop signals and the supervising process.
#include "signals.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

namespace quvctl {

namespace {

// Set by SIGINT and SIGTERM; a blocked device read then fails with EINTR
// (the daemon answers the interrupted request), and the read loop stops. A
// signal that lands after the loop looked at the flag but before the read
// began would leave the read waiting: while a read is armed, the handler
// jumps back out of it instead.
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_read_armed = 0;
sigjmp_buf g_read_jump;

void on_stop_signal(int sig)
{
    g_stop_signal = sig;
    if (g_read_armed) {
        g_read_armed = 0;
        siglongjmp(g_read_jump, 1);
    }
}

pid_t g_supervisor = -1;

// How long the child has to end after a signal: a read that quvd answers
// ends within milliseconds.
constexpr long STOP_GRACE_MS = 500;

int exit_status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return EXIT_FAIL;
}

} // namespace

int stop_signal() { return g_stop_signal; }

pid_t supervisor_pid() { return g_supervisor; }

ssize_t stoppable_read(int fd, void* buf, size_t len)
{
    if (sigsetjmp(g_read_jump, 1) != 0) {
        errno = EINTR;
        return -1;
    }
    g_read_armed = 1;
    ssize_t r = -1;
    errno = EINTR;
    if (!g_stop_signal)
        r = ::read(fd, buf, len);
    int err = errno;
    g_read_armed = 0;
    errno = err;
    return r;
}

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the blocked read must end
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Ctrl-C at once. A call on a device file waits without end, and without
// yielding to any signal, once a quvd that has taken the request is
// stopped (SIGSTOP) or hangs: the host kernel waits for its answer. So the
// command runs in a child process, and this one only waits for it: it
// passes SIGINT and SIGTERM on, and when the child has not ended shortly
// after, it leaves the child (SIGKILL ends it once quvd answers) and exits
// with 128 + the signal number itself.
int supervise_command()
{
    sigset_t wait_for, old;
    sigemptyset(&wait_for);
    sigaddset(&wait_for, SIGINT);
    sigaddset(&wait_for, SIGTERM);
    sigaddset(&wait_for, SIGCHLD);
    // Inherited dispositions could hide the signals: a background job of a
    // script starts with SIGINT ignored, and an ignored SIGCHLD reaps the
    // child unseen.
    for (int sig : {SIGINT, SIGTERM, SIGCHLD})
        std::signal(sig, SIG_DFL);
    sigprocmask(SIG_BLOCK, &wait_for, &old);
    std::fflush(nullptr);
    const pid_t self = getpid();
    pid_t child = fork();
    if (child <= 0) {
        if (child == 0)
            g_supervisor = self;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    for (;;) {
        siginfo_t si{};
        int sig = sigwaitinfo(&wait_for, &si);
        int status = 0;
        if (sig == SIGCHLD) {
            if (waitpid(child, &status, WNOHANG) == child)
                return exit_status_of(status);
            continue;
        }
        if (sig != SIGINT && sig != SIGTERM)
            continue;
        kill(child, sig);
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += STOP_GRACE_MS * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        for (;;) {
            if (waitpid(child, &status, WNOHANG) == child)
                return exit_status_of(status);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
            if (left <= 0)
                break;
            timespec wait{left / 1000000000L, left % 1000000000L};
            sigtimedwait(&chld, nullptr, &wait);
        }
        kill(child, SIGKILL);
        std::fprintf(stderr, "quvctl: interrupted by %s; quvd does not answer (stopped?)\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM");
        return 128 + sig;
    }
}

} // namespace quvctl
