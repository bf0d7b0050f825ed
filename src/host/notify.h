// The service manager's readiness protocol (sd_notify, without libsystemd):
// quvd tells systemd when it is ready and when it stops.
#pragma once

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...") to the
// socket that $NOTIFY_SOCKET names; nothing without it. Never blocks.
// false when the socket is named but the message could not be sent.
bool notify_service_manager(const char* message);
