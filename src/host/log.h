// The kernel log's sink on the host, and quvd's own messages.
#pragma once

#include <pthread.h>

// Installs the printk sink: stderr with kernel-log timestamps, or syslog.
void log_init(bool use_syslog);
// Writes out a line still waiting for its "\n" (at exit).
void log_flush();
// One line of quvd's own ("quvd: " prefixed) to stderr, and to syslog when
// it is in use.
void host_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void host_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Names the calling thread (at most 15 characters are kept), so that top -H
// and perf tell quvd's threads apart.
inline void host_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }
