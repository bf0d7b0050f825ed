// The kernel log on the host: every printk line to stderr with a timestamp
// as the kernel log shows it ("[    12.345678] text"), or to syslog.
//
// During start-up, a failure's reason must stay the last line: once quvd
// reports an error while starting, the lines that follow it (the module's
// and quvd's own notes) are held back; they are written when start-up
// succeeds all the same, and dropped when it fails.
//
// Some printk calls print a line in pieces; pieces are joined per thread
// until the "\n", as the kernel's log buffer joins them. As in the kernel, a
// "<N>" prefix counts only at the start of a line: it sets the line's level
// and is not shown; anywhere else it is plain text.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/host.h"
#include "log.h"
#include "quvconf.h"

namespace {

bool gUseSyslog;
timespec gBoot; // the "kernel" boots when quvd starts
std::mutex gOutLock;

enum class Phase { Starting, Holding, Running, Failed };
Phase gPhase = Phase::Running; // under gOutLock
// A line held back during start-up: a printk line or one of quvd's own.
struct HeldLine {
    bool own;
    int level;
    std::string text;
    timespec stamp;
};
std::vector<HeldLine> gHeld; // under gOutLock

// A line being put together from printk pieces on one thread.
struct PendingLine {
    std::string text;
    int level = 4;
    timespec stamp{};
};
thread_local PendingLine tPending;

// Reads a "<N>" prefix (N 0..7) at the start of text; -1 when there is none.
int prefix_level(const char* text, size_t len)
{
    if (len >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>')
        return text[1] - '0';
    return -1;
}

// Writes a printk line; under gOutLock.
void write_kernel_line(int level, const std::string& text, const timespec& stamp)
{
    if (gUseSyslog) {
        syslog(level, "%s", text.c_str());
        return;
    }
    long sec = stamp.tv_sec - gBoot.tv_sec;
    long nsec = stamp.tv_nsec - gBoot.tv_nsec;
    if (nsec < 0) {
        nsec += 1000000000L;
        sec -= 1;
    }
    std::fprintf(stderr, "[%5ld.%06ld] %s\n", sec, nsec / 1000, text.c_str());
}

// Writes one of quvd's own lines; under gOutLock.
void write_own_line(int prio, const std::string& text)
{
    std::fprintf(stderr, "quvd: %s\n", text.c_str());
    if (gUseSyslog)
        syslog(prio, "%s", text.c_str());
}

// False when the line is held back or dropped (see the top); under gOutLock.
bool may_write(bool own, int level, const std::string& text, const timespec& stamp)
{
    if (gPhase == Phase::Holding)
        gHeld.push_back({own, level, text, stamp});
    return gPhase == Phase::Starting || gPhase == Phase::Running;
}

void emit_line(const PendingLine& line)
{
    std::lock_guard<std::mutex> g(gOutLock);
    if (may_write(false, line.level, line.text, line.stamp))
        write_kernel_line(line.level, line.text, line.stamp);
}

void flush_pending()
{
    if (tPending.text.empty())
        return;
    emit_line(tPending);
    tPending.text.clear();
}

// The kernel's sink: called once per printk with the text as printed.
void printk_sink(int level, const char* text, size_t len, void*)
{
    while (len) {
        if (tPending.text.empty()) {
            clock_gettime(CLOCK_MONOTONIC, &tPending.stamp);
            int pl = prefix_level(text, len);
            tPending.level = pl >= 0 ? pl : level;
            if (pl >= 0) {
                text += 3;
                len -= 3;
            }
        }
        const char* nl = static_cast<const char*>(memchr(text, '\n', len));
        size_t piece = nl ? static_cast<size_t>(nl - text) : len;
        tPending.text.append(text, piece);
        if (!nl)
            return;
        emit_line(tPending);
        tPending.text.clear();
        text += piece + 1;
        len -= piece + 1;
    }
}

void host_line(int prio, const char* fmt, va_list ap)
{
    char raw[512];
    std::vsnprintf(raw, sizeof raw, fmt, ap);
    // What the line quotes (a path, a name read from a directory) may hold
    // control bytes; the caller should have shown them, this makes sure.
    const std::string buf = quvconf::printable(raw, std::string::npos);
    std::lock_guard<std::mutex> g(gOutLock);
    if (prio <= LOG_ERR) {
        write_own_line(prio, buf);
        if (gPhase == Phase::Starting)
            gPhase = Phase::Holding;
        return;
    }
    if (may_write(true, prio, buf, timespec{}))
        write_own_line(prio, buf);
}

// True when a syslog daemon listens on /dev/log (datagram or stream, as the
// C library tries).
bool have_syslog_socket()
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", "/dev/log");
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(s);
        if (ok)
            return true;
    }
    return false;
}

} // namespace

void log_init(bool use_syslog)
{
    clock_gettime(CLOCK_MONOTONIC, &gBoot);
    // Without a listener, syslog() drops every line without a word.
    if (use_syslog && !have_syslog_socket()) {
        use_syslog = false;
        host_warn("--syslog: no syslog daemon listens on /dev/log; the log goes to stderr");
    }
    gUseSyslog = use_syslog;
    if (use_syslog)
        openlog("quvd", LOG_PID, LOG_DAEMON);
    kernel_set_log_sink(printk_sink, nullptr);
}

void log_starting()
{
    std::lock_guard<std::mutex> g(gOutLock);
    gPhase = Phase::Starting;
}

void log_started()
{
    std::lock_guard<std::mutex> g(gOutLock);
    for (const HeldLine& l : gHeld) {
        if (l.own)
            write_own_line(l.level, l.text);
        else
            write_kernel_line(l.level, l.text, l.stamp);
    }
    gHeld.clear();
    gPhase = Phase::Running;
}

void log_start_failed()
{
    std::lock_guard<std::mutex> g(gOutLock);
    gHeld.clear();
    gPhase = Phase::Failed;
}

void log_flush() { flush_pending(); }

void host_err(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    host_line(LOG_ERR, fmt, ap);
    va_end(ap);
}

void host_warn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string f = std::string("warning: ") + fmt;
    host_line(LOG_WARNING, f.c_str(), ap);
    va_end(ap);
}

void host_info(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    host_line(LOG_INFO, fmt, ap);
    va_end(ap);
}
