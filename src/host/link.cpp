// The host's link changes, from a netlink listener, in process context. On
// a unit, `ip link set quv0 down` and `up` reach the driver's stop and
// open; here the device the host's tools see is the TAP, so its IFF_UP flag
// is followed. A real interface that is removed and made again comes back
// with a new index, which the packet socket is moved to. MTU changes go to
// the MTU watch (mtu.cpp) and to quv0's device; carrier changes of the
// bound interface to quv0's carrier; a removed quv0 ends quvd.
#include "link.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "log.h"

namespace {

// IFF_LOWER_UP, which <net/if.h> lacks (and <linux/if.h> would clash with
// it): the device has its carrier.
constexpr unsigned LINK_LOWER_UP = 1u << 16;

int gSock = -1;
int gStopFd = -1;
std::thread gThread;
link_change_fn gFn;

// The IFLA_IFNAME and IFLA_MTU attributes of a link message's attributes
// a[0..len): an empty name and MTU 0 where they are missing.
void link_attrs(const uint8_t* a, size_t len, char name[IFNAMSIZ], unsigned* mtu)
{
    name[0] = 0;
    *mtu = 0;
    while (len >= sizeof(rtattr)) {
        rtattr ra;
        std::memcpy(&ra, a, sizeof ra);
        if (ra.rta_len < sizeof ra || ra.rta_len > len)
            return;
        const size_t n = ra.rta_len - RTA_LENGTH(0);
        if (ra.rta_type == IFLA_IFNAME) {
            const size_t k = n < IFNAMSIZ - 1 ? n : IFNAMSIZ - 1;
            std::memcpy(name, a + RTA_LENGTH(0), k);
            name[k] = 0;
        } else if (ra.rta_type == IFLA_MTU && n >= sizeof(uint32_t)) {
            uint32_t v;
            std::memcpy(&v, a + RTA_LENGTH(0), sizeof v);
            *mtu = v;
        }
        const size_t step = RTA_ALIGN(ra.rta_len);
        if (step >= len)
            return;
        a += step;
        len -= step;
    }
}

} // namespace

void link_parse(const uint8_t* buf, size_t len, link_change_fn fn)
{
    size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off)
            return;
        if ((h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) &&
            h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            ifinfomsg ifi;
            std::memcpy(&ifi, buf + off + NLMSG_HDRLEN, sizeof ifi);
            const size_t attrs = NLMSG_LENGTH(NLMSG_ALIGN(sizeof ifi));
            char name[IFNAMSIZ];
            unsigned mtu;
            link_attrs(buf + off + attrs, h.nlmsg_len > attrs ? h.nlmsg_len - attrs : 0, name, &mtu);
            const LinkChange c = {ifi.ifi_index,
                                  name,
                                  (ifi.ifi_flags & IFF_UP) != 0,
                                  (ifi.ifi_flags & IFF_UP) && (ifi.ifi_flags & LINK_LOWER_UP),
                                  mtu,
                                  h.nlmsg_type == RTM_DELLINK};
            fn(c);
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
        if (off > len)
            return;
    }
}

namespace {

void watch_main()
{
    host_thread_name("quvd-link");
    alignas(nlmsghdr) static uint8_t buf[16384];
    for (;;) {
        pollfd p[2] = {{gSock, POLLIN, 0}, {gStopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            host_err("link watch: poll failed: %s", strerror(errno));
            return;
        }
        if (p[1].revents & POLLIN)
            return;
        const ssize_t got = recv(gSock, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
            // ENOBUFS: messages were lost while we were slow; the next
            // change brings the state again.
            if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
                host_err("link watch: receive failed: %s", strerror(errno));
                return;
            }
            continue;
        }
        link_parse(buf, static_cast<size_t>(got), gFn);
    }
}

} // namespace

int link_watch_start(link_change_fn fn)
{
    gSock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (gSock < 0) {
        host_err("link watch: cannot open a netlink socket: %s", strerror(errno));
        return -1;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (bind(gSock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        host_err("link watch: cannot join the link group: %s", strerror(errno));
        close(gSock);
        gSock = -1;
        return -1;
    }
    gStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    gFn = fn;
    gThread = std::thread(watch_main);
    return 0;
}

void link_watch_stop()
{
    if (gThread.joinable()) {
        uint64_t one = 1;
        ssize_t rc = write(gStopFd, &one, sizeof one);
        (void)rc;
        gThread.join();
    }
    if (gSock >= 0)
        close(gSock);
    if (gStopFd >= 0)
        close(gStopFd);
    gSock = gStopFd = -1;
}
