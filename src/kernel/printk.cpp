// The kernel log: printk formats the line and hands it, exactly as
// formatted, to the host's sink with the level of its "<N>" prefix.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

namespace {
constexpr int DEFAULT_LEVEL = 4;
constexpr size_t LINE_MAX_LEN = 1024;

// Sink calls are serialised, so a sink need not be thread-safe.
std::mutex gLogMutex;
kernel_log_sink gSink;
void* gSinkCtx;

int level_of(const char* text, size_t len)
{
    if (len >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>')
        return text[1] - '0';
    return DEFAULT_LEVEL;
}

// The kernel prints a bare %p as zero-padded hex digits without "0x"
// (lines such as "QUV dev ptr = 0x%p" add the prefix themselves); the C
// library would add its own. Rewrites each bare %p into that form.
const char* kernel_pointer_format(const char* fmt, char* out, size_t outlen)
{
    if (!strstr(fmt, "%p"))
        return fmt;
    static_assert(sizeof(void*) == sizeof(unsigned long), "%p is printed as an unsigned long");
    size_t o = 0;
    for (const char* f = fmt; *f; ++f) {
        const bool bare_p = f[0] == '%' && f[1] == 'p';
        const char* piece = bare_p ? "%016lx" : f;
        const size_t n = bare_p ? 6 : (f[0] == '%' && f[1] == '%') ? 2 : 1;
        if (o + n >= outlen)
            return fmt;
        memcpy(out + o, piece, n);
        o += n;
        f += (bare_p || n == 2) ? 1 : 0;
    }
    out[o] = '\0';
    return out;
}
} // namespace

int printk(const char* fmt, ...)
{
    char buf[LINE_MAX_LEN];
    char kfmt[LINE_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, kernel_pointer_format(fmt, kfmt, sizeof kfmt), ap);
    va_end(ap);
    if (n < 0)
        return 0;
    const size_t len = std::min(static_cast<size_t>(n), sizeof buf - 1);
    const int level = level_of(buf, len);
    std::lock_guard<std::mutex> g(gLogMutex);
    if (gSink)
        gSink(level, buf, len, gSinkCtx);
    else
        fwrite(buf, 1, len, stderr);
    return static_cast<int>(len);
}

void kernel_set_log_sink(kernel_log_sink sink, void* ctx)
{
    std::lock_guard<std::mutex> g(gLogMutex);
    gSink = sink;
    gSinkCtx = ctx;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    if (size == 0)
        return 0;
    char kfmt[LINE_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, size, kernel_pointer_format(fmt, kfmt, sizeof kfmt), ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<int>(std::min(static_cast<size_t>(n), size - 1));
}
