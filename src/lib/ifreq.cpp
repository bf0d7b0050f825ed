#include "ifreq.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quvlib {

int ifreq_ioctl(const char* name, unsigned long req, ifreq& ifr)
{
    const size_t len = strnlen(name, IFNAMSIZ);
    if (len >= IFNAMSIZ)
        return -ENAMETOOLONG;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -errno;
    std::memcpy(ifr.ifr_name, name, len);
    ifr.ifr_name[len] = '\0';
    int rc = ioctl(s, req, &ifr) < 0 ? -errno : 0;
    close(s);
    return rc;
}

} // namespace quvlib
