// The kernel log's sink on the host, and quvd's own messages.
#pragma once

#include <pthread.h>

// Installs the printk sink: stderr with kernel-log timestamps ("<N>"
// priorities instead under systemd's journal), or syslog (stderr, with a
// warning, when no syslog daemon listens). Identical printk lines are
// rate-limited (log.cpp).
void log_init(bool use_syslog);
// Start-up begins (log_starting): from an error on, the lines that follow
// are held back. Start-up is over: they are written (log_started), or
// dropped, and so is every later line but errors (log_start_failed), so that
// the failure's reason stays the last line.
void log_starting();
void log_started();
void log_start_failed();
// Writes out a line still waiting for its "\n" and the counts of the lines
// suppressed so far (at exit).
void log_flush();
// One line of quvd's own ("quvd: " prefixed) to stderr, and to syslog when
// it is in use.
void host_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void host_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2))); // "warning: " first
void host_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Names the calling thread (at most 15 characters are kept), so that top -H
// and perf tell quvd's threads apart.
inline void host_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }
