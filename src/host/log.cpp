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
//
// A module that logs per frame floods the log under a flood of frames:
// identical printk lines are limited as the kernel's printk_ratelimit does
// (at most LIMIT_BURST in LIMIT_INTERVAL), and each interval's count of the
// lines left out is reported once, when it is over ("quvd: N lines like
// this suppressed: TEXT"). quvd's own lines are not limited.
//
// Under systemd, whose journal reads stderr as a stream (JOURNAL_STREAM
// names it), each line starts with its "<N>" priority instead of a
// timestamp: the journal takes the level from it and stamps the line itself.
#include "log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "kernel/host.h"
#include "notify.h"
#include "ratelimit.h"

namespace {

bool gUseSyslog;
bool gJournal;  // stderr is the journal's stream: "<N>" first, no timestamp
timespec gBoot; // the "kernel" boots when quvd starts
std::mutex gOutLock;

constexpr uint64_t LIMIT_INTERVAL = 5'000'000'000ULL;
constexpr unsigned LIMIT_BURST = 10;
RateLimit gLimit(LIMIT_INTERVAL, LIMIT_BURST); // under gOutLock
// Wakes the reporter when a count starts. The reporter runs detached until
// the process ends, so its condition variable is never destroyed.
std::condition_variable& gLimitWake = *new std::condition_variable;
bool gReporterStarted;
bool gReporterIdle; // waits with no count to report; under gOutLock

uint64_t ns_of(const timespec& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_nsec);
}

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
    if (gJournal) {
        std::fprintf(stderr, "<%d>%s\n", level, text.c_str());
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
    if (gJournal)
        std::fprintf(stderr, "<%d>quvd: %s\n", prio, text.c_str());
    else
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

// The count of lines like text left out in an interval that is over;
// under gOutLock.
void report_suppressed(const std::string& text, unsigned long n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lu line%s like this suppressed: ", n, n == 1 ? "" : "s");
    const std::string own = buf + text;
    if (may_write(true, LOG_NOTICE, own, timespec{}))
        write_own_line(LOG_NOTICE, own);
}

void emit_line(const PendingLine& line)
{
    std::lock_guard<std::mutex> g(gOutLock);
    unsigned long ended = 0;
    const bool allowed = gLimit.allow(line.text, ns_of(line.stamp), &ended);
    if (ended)
        report_suppressed(line.text, ended);
    if (!allowed) {
        // A reporter with a deadline wakes by itself: every interval is as
        // long, so a count that starts now ends after the ones it waits for.
        if (gReporterIdle)
            gLimitWake.notify_one();
        return;
    }
    if (may_write(false, line.level, line.text, line.stamp))
        write_kernel_line(line.level, line.text, line.stamp);
}

// Reports each interval's count of suppressed lines once it is over, also
// when no line like them follows (the flood ended).
void reporter_main()
{
    host_thread_name("quvd-log");
    std::unique_lock<std::mutex> g(gOutLock);
    for (;;) {
        const uint64_t next = gLimit.next_report();
        if (next == UINT64_MAX) {
            gReporterIdle = true;
            gLimitWake.wait(g);
            gReporterIdle = false;
            continue;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (ns_of(now) < next) {
            gLimitWake.wait_for(g, std::chrono::nanoseconds(next - ns_of(now)));
            continue;
        }
        gLimit.expire(ns_of(now), report_suppressed);
    }
}

// True when stderr is the stream that JOURNAL_STREAM ("DEVICE:INODE")
// names: systemd's journal, which reads "<N>" priorities.
bool stderr_is_journal()
{
    const char* js = std::getenv("JOURNAL_STREAM");
    if (!js || !*js)
        return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(js, "%llu:%llu%c", &dev, &ino, &tail) != 2)
        return false;
    struct stat st {};
    return fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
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
    const std::string buf = quvlib::printable(raw, std::string::npos);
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

} // namespace

void log_init(bool use_syslog)
{
    clock_gettime(CLOCK_MONOTONIC, &gBoot);
    // Without a listener, syslog() drops every line without a word.
    if (use_syslog && !syslog_listening()) {
        use_syslog = false;
        host_warn("--syslog: no syslog daemon listens on /dev/log; the log goes to stderr");
    }
    gUseSyslog = use_syslog;
    gJournal = stderr_is_journal();
    if (use_syslog)
        openlog("quvd", LOG_PID, LOG_DAEMON);
    kernel_set_log_sink(printk_sink, nullptr);
    if (!gReporterStarted) {
        gReporterStarted = true;
        std::thread(reporter_main).detach();
    }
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

void log_flush()
{
    flush_pending();
    std::lock_guard<std::mutex> g(gOutLock);
    gLimit.expire(UINT64_MAX, report_suppressed);
}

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
