#include "ifreq.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quvlib {

static_assert(IF_NAME_MAX == IFNAMSIZ - 1);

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

unsigned int if_index(const char* name) { return strnlen(name, IFNAMSIZ) < IFNAMSIZ ? if_nametoindex(name) : 0; }

int if_get_mtu(const char* name, uint32_t* mtu)
{
    ifreq ifr{};
    const int rc = ifreq_ioctl(name, SIOCGIFMTU, ifr);
    if (rc == 0)
        *mtu = static_cast<uint32_t>(ifr.ifr_mtu);
    return rc;
}

int if_set_mtu(const char* name, uint32_t mtu)
{
    ifreq ifr{};
    ifr.ifr_mtu = static_cast<int>(mtu);
    return ifreq_ioctl(name, SIOCSIFMTU, ifr);
}

int if_link_state(const char* name, bool* up, bool* carrier)
{
    ifreq ifr{};
    const int rc = ifreq_ioctl(name, SIOCGIFFLAGS, ifr);
    *up = rc == 0 && (ifr.ifr_flags & IFF_UP);
    bool running = rc == 0 && (ifr.ifr_flags & IFF_RUNNING);
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    ifr = ifreq{};
    ifr.ifr_data = reinterpret_cast<char*>(&link);
    if (rc == 0 && ifreq_ioctl(name, SIOCETHTOOL, ifr) == 0)
        running = link.data != 0;
    *carrier = *up && running;
    return rc;
}

int if_hwaddr(const char* name, uint8_t mac[6])
{
    ifreq ifr{};
    const int rc = ifreq_ioctl(name, SIOCGIFHWADDR, ifr);
    if (rc == 0)
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return rc;
}

} // namespace quvlib
