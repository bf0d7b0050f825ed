// The local sockets of the service manager and the syslog daemon. The
// readiness protocol of systemd's Type=notify services: one datagram per
// message to the AF_UNIX socket named in $NOTIFY_SOCKET, a path or, with a
// leading '@', an abstract name. The syslog daemon's: /dev/log.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

bool notify_service_manager(const char* message)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const ssize_t n = sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
    close(fd);
    return n == static_cast<ssize_t>(std::strlen(message));
}

// Datagram or stream, as the C library tries.
bool syslog_listening()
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
