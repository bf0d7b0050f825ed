// Stop signals and the supervising process.
#include "signals.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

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

// The call that waits for quvd, as the child tells the supervisor: a page
// both share, mapped before the fork. The child writes the message under
// an odd sequence number, then sets the deadline, then wakes the
// supervisor with SIGUSR1; the supervisor believes a message only when the
// number and the deadline are the same after it read the message.
struct CallWatch {
    std::atomic<uint32_t> seq;
    std::atomic<int64_t> deadline_ns; // CLOCK_MONOTONIC; 0 while no call waits
    char message[2048];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

CallWatch* g_watch = nullptr;
uint32_t g_timeout_ms = DEFAULT_TIMEOUT_MS;
bool g_call_armed = false;

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec span_of(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// In the supervisor: the message of the call whose deadline d has passed,
// or false when the child has gone on since.
bool timed_out_call(int64_t d, char (&message)[sizeof(CallWatch::message)])
{
    const uint32_t s1 = g_watch->seq.load(std::memory_order_acquire);
    if (s1 & 1)
        return false;
    std::memcpy(message, g_watch->message, sizeof message);
    message[sizeof message - 1] = 0;
    std::atomic_thread_fence(std::memory_order_acquire);
    return g_watch->seq.load(std::memory_order_relaxed) == s1 &&
           g_watch->deadline_ns.load(std::memory_order_relaxed) == d;
}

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

void set_call_timeout(uint32_t ms) { g_timeout_ms = ms; }

std::string no_answer_text()
{
    std::string secs = std::to_string(g_timeout_ms / 1000);
    if (uint32_t frac = g_timeout_ms % 1000) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%03u", frac);
        std::string f = buf;
        while (f.back() == '0')
            f.pop_back();
        secs += f;
    }
    return "quvd does not answer (stopped?) after " + secs + " s";
}

QuvdCall::QuvdCall(const std::string& message)
{
    if (!g_watch || g_timeout_ms == 0 || g_call_armed)
        return; // no supervisor, no timeout, or within a call already watched
    // What this process printed comes before the supervisor's line.
    std::fflush(stdout);
    g_watch->seq.fetch_add(1, std::memory_order_acq_rel);
    const size_t n = std::min(message.size(), sizeof g_watch->message - 1);
    std::memcpy(g_watch->message, message.data(), n);
    g_watch->message[n] = 0;
    g_watch->seq.fetch_add(1, std::memory_order_release);
    g_watch->deadline_ns.store(now_ns() + int64_t{g_timeout_ms} * 1000000, std::memory_order_release);
    armed_ = g_call_armed = true;
    if (getppid() == g_supervisor)
        kill(g_supervisor, SIGUSR1);
}

QuvdCall::~QuvdCall()
{
    if (!armed_)
        return;
    g_watch->deadline_ns.store(0, std::memory_order_release);
    g_call_armed = false;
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
// with 128 + the signal number itself. A call that waits for quvd longer
// than the timeout (QuvdCall) ends the same way, with EXIT_NO_ANSWER.
int supervise_command()
{
    sigset_t wait_for, old;
    sigemptyset(&wait_for);
    sigaddset(&wait_for, SIGINT);
    sigaddset(&wait_for, SIGTERM);
    sigaddset(&wait_for, SIGCHLD);
    sigaddset(&wait_for, SIGUSR1);
    void* page = mmap(nullptr, sizeof(CallWatch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        g_watch = new (page) CallWatch{};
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
        else
            g_watch = nullptr; // no one to watch the calls
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    for (;;) {
        siginfo_t si{};
        int sig;
        const int64_t call_deadline = g_watch ? g_watch->deadline_ns.load(std::memory_order_acquire) : 0;
        if (call_deadline) {
            const int64_t left = call_deadline - now_ns();
            char message[sizeof(CallWatch::message)];
            if (left <= 0 && timed_out_call(call_deadline, message)) {
                std::fprintf(stderr, "quvctl: %s\n", message);
                // The child ends at once if quvd has not taken the request
                // yet (then it is reaped here), else when quvd answers.
                kill(child, SIGKILL);
                const timespec reap = span_of(200000000);
                sigset_t chld;
                sigemptyset(&chld);
                sigaddset(&chld, SIGCHLD);
                if (sigtimedwait(&chld, nullptr, &reap) == SIGCHLD)
                    waitpid(child, nullptr, WNOHANG);
                return EXIT_NO_ANSWER;
            }
            const timespec wait = span_of(std::max<int64_t>(left, 1000000));
            sig = sigtimedwait(&wait_for, &si, &wait);
        } else {
            sig = sigwaitinfo(&wait_for, &si);
        }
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
