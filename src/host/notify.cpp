// The readiness protocol of systemd's Type=notify services: one datagram
// per message to the AF_UNIX socket named in $NOTIFY_SOCKET, a path or,
// with a leading '@', an abstract name.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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
