// The local sockets of the services quvd reports to: the service manager's
// readiness protocol (sd_notify, without libsystemd), by which quvd tells
// systemd when it is ready and when it stops, and the syslog daemon's
// /dev/log (log.cpp writes the lines; it keeps to the kernel layer's side).
#pragma once

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...") to the
// socket that $NOTIFY_SOCKET names; nothing without it. Never blocks.
// false when the socket is named but the message could not be sent.
bool notify_service_manager(const char* message);
// True when a syslog daemon listens on /dev/log.
bool syslog_listening();
