// The kernel log on the host: every printk line to stderr with a timestamp
// as the kernel log shows it ("[    12.345678] text"), or to syslog.
//
// Some printk calls print a line in pieces; pieces are joined per thread
// until the "\n", as the kernel's log buffer joins them. As in the kernel, a
// "<N>" prefix counts only at the start of a line: it sets the line's level
// and is not shown; anywhere else it is plain text.
#include <syslog.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "kernel/host.h"
#include "log.h"

namespace {

bool gUseSyslog;
timespec gBoot; // the "kernel" boots when quvd starts
std::mutex gOutLock;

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

void emit_line(const PendingLine& line)
{
    if (gUseSyslog) {
        syslog(line.level, "%s", line.text.c_str());
        return;
    }
    long sec = line.stamp.tv_sec - gBoot.tv_sec;
    long nsec = line.stamp.tv_nsec - gBoot.tv_nsec;
    if (nsec < 0) {
        nsec += 1000000000L;
        sec -= 1;
    }
    std::lock_guard<std::mutex> g(gOutLock);
    std::fprintf(stderr, "[%5ld.%06ld] %s\n", sec, nsec / 1000, line.text.c_str());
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
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    {
        std::lock_guard<std::mutex> g(gOutLock);
        std::fprintf(stderr, "quvd: %s\n", buf);
    }
    if (gUseSyslog)
        syslog(prio, "%s", buf);
}

} // namespace

void log_init(bool use_syslog)
{
    gUseSyslog = use_syslog;
    clock_gettime(CLOCK_MONOTONIC, &gBoot);
    if (use_syslog)
        openlog("quvd", LOG_PID, LOG_DAEMON);
    kernel_set_log_sink(printk_sink, nullptr);
}

void log_flush() { flush_pending(); }

void host_err(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    host_line(LOG_ERR, fmt, ap);
    va_end(ap);
}

void host_info(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    host_line(LOG_INFO, fmt, ap);
    va_end(ap);
}
