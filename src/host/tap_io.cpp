// The TAP device through /dev/net/tun and the interface ioctls. A queue is
// one fd of a multiqueue TAP: the first one opened makes the device, the
// others join it, and the device goes when the last one closes, so nothing
// is left behind even when quvd dies.
#include "tap_io.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ifreq.h"
#include "log.h"

// The queues of a TAP.
struct TapIo {
    std::vector<int> fds;
};

namespace {

// The offloads the TAP offers its stack: checksums and TCP segmentation.
// UDP segmentation (TUN_F_USO4/6) and ECN segmentation (TUN_F_TSO_ECN) are
// not offered: the stack does those itself.
constexpr unsigned int TAP_OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

using quvlib::ifreq_ioctl;

uint32_t be32_at(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t be16_at(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Opens one queue of the TAP named name. The fd, or -1 with errno set.
int open_queue(const char* name, short flags)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

TapIo* tapio_open(const char* name, unsigned int queues, int* err)
{
    // The first queue makes the device; a kernel without multiqueue TAPs
    // gets one queue.
    const short flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    int fd = open_queue(name, flags | IFF_MULTI_QUEUE | IFF_TUN_EXCL);
    const bool multi = fd >= 0 || errno != EINVAL;
    if (!multi)
        fd = open_queue(name, flags);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    TapIo* io = new TapIo;
    io->fds.push_back(fd);
    while (multi && io->fds.size() < queues) {
        fd = open_queue(name, flags | IFF_MULTI_QUEUE);
        if (fd < 0) {
            host_info("%s: the TAP has %zu queues, not %u: %s", name, io->fds.size(), queues, strerror(errno));
            break;
        }
        io->fds.push_back(fd);
    }
    // Without the offloads the stack segments and sums itself: slower, but
    // every frame still arrives.
    if (ioctl(io->fds[0], TUNSETOFFLOAD, static_cast<unsigned long>(TAP_OFFLOADS)) < 0)
        host_info("%s: the TAP takes no checksum or segmentation offload (%s): the stack sends MTU-sized frames", name,
                  strerror(errno));
    return io;
}

void tapio_close(TapIo* io)
{
    if (!io)
        return;
    for (int fd : io->fds)
        close(fd);
    delete io;
}

unsigned int tapio_queues(const TapIo* io) { return static_cast<unsigned int>(io->fds.size()); }

int tapio_fd(const TapIo* io, unsigned int q) { return io->fds[q]; }

ssize_t tapio_read(TapIo* io, unsigned int q, void* hdr, size_t hdr_len, void* buf, size_t cap)
{
    iovec iov[2] = {{hdr, hdr_len}, {buf, cap}};
    for (;;) {
        const ssize_t got = readv(io->fds[q], iov, 2);
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return -errno;
    }
}

int tapio_write(TapIo* io, unsigned int q, const iovec* iov, int n)
{
    return writev(io->fds[q], iov, n) < 0 ? -errno : 0;
}

namespace {

// A frame's flow as 32 bits, the same both ways (addresses, protocol and,
// for TCP and UDP, ports); false for a frame that is not IP or too short
// to tell.
bool flow_key(const uint8_t* f, size_t len, uint32_t* key)
{
    if (len < ETH_HLEN)
        return false;
    const uint32_t type = be16_at(f + 12);
    uint32_t h;
    uint8_t proto;
    size_t l4 = 0;
    if (type == ETH_P_IP && len >= ETH_HLEN + 20) {
        proto = f[ETH_HLEN + 9];
        h = be32_at(f + ETH_HLEN + 12) ^ be32_at(f + ETH_HLEN + 16);
        const size_t ihl = (f[ETH_HLEN] & 0x0fu) * 4u;
        const bool later_fragment = (be16_at(f + ETH_HLEN + 6) & 0x1fffu) != 0;
        if (ihl >= 20 && !later_fragment)
            l4 = ETH_HLEN + ihl;
    } else if (type == ETH_P_IPV6 && len >= ETH_HLEN + 40) {
        proto = f[ETH_HLEN + 6];
        h = 0;
        for (size_t i = 0; i < 32; i += 4)
            h ^= be32_at(f + ETH_HLEN + 8 + i);
        l4 = ETH_HLEN + 40;
    } else {
        return false;
    }
    if ((proto == IPPROTO_TCP || proto == IPPROTO_UDP) && l4 && len >= l4 + 4)
        h ^= be16_at(f + l4) ^ be16_at(f + l4 + 2);
    *key = (h ^ proto) * 0x9E3779B1u;
    return true;
}

unsigned int hashed_queue(uint32_t key, unsigned int n) { return (key >> 16) % n; }

} // namespace

unsigned int tapio_flow_queue(const uint8_t* f, size_t len, unsigned int n)
{
    uint32_t key;
    if (n <= 1 || !flow_key(f, len, &key))
        return 0;
    return hashed_queue(key, n);
}

unsigned int tapio_map_queue(TapFlowMap* m, const uint8_t* f, size_t len, unsigned int n, int64_t now_ns)
{
    uint32_t key;
    if (n <= 1 || !flow_key(f, len, &key))
        return 0;
    n = n < TAP_FLOW_QUEUES_MAX ? n : TAP_FLOW_QUEUES_MAX;
    const auto live = [now_ns](const TapFlowSlot& s) { return s.used && now_ns - s.last_ns < TAP_FLOW_IDLE_NS; };
    const unsigned int first = key >> 16;
    TapFlowSlot* slot = nullptr; // the first one free
    for (unsigned int i = 0; i < TAP_FLOW_PROBES; i++) {
        TapFlowSlot& s = m->slots[(first + i) % TAP_FLOW_SLOTS];
        if (!live(s)) {
            if (!slot)
                slot = &s;
        } else if (s.key == key) {
            s.last_ns = now_ns;
            return s.queue;
        }
    }
    // Live flows hold every slot it may take: it keeps to the hash, which
    // never moves it either.
    if (!slot)
        return hashed_queue(key, n);
    // A new flow: to the queue with the fewest active flows, its hashed one
    // when that is among them.
    unsigned int flows[TAP_FLOW_QUEUES_MAX] = {};
    for (const TapFlowSlot& s : m->slots)
        if (s.used && now_ns - s.last_ns < TAP_FLOW_ACTIVE_NS && s.queue < n)
            flows[s.queue]++;
    unsigned int q = hashed_queue(key, n);
    for (unsigned int i = 0; i < n; i++)
        if (flows[i] < flows[q])
            q = i;
    *slot = TapFlowSlot{key, static_cast<uint8_t>(q), true, now_ns};
    return q;
}

int tapio_set_carrier(TapIo* io, bool on)
{
    int v = on ? 1 : 0;
    return ioctl(io->fds[0], TUNSETCARRIER, &v) < 0 ? -errno : 0;
}

int tapio_set_hwaddr(const char* name, const uint8_t mac[6])
{
    ifreq ifr{};
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, ETH_ALEN);
    return ifreq_ioctl(name, SIOCSIFHWADDR, ifr);
}

int tapio_set_mtu(const char* name, unsigned int mtu)
{
    ifreq ifr{};
    ifr.ifr_mtu = static_cast<int>(mtu);
    return ifreq_ioctl(name, SIOCSIFMTU, ifr);
}

int tapio_set_up(const char* name)
{
    ifreq ifr{};
    int rc = ifreq_ioctl(name, SIOCGIFFLAGS, ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ifreq_ioctl(name, SIOCSIFFLAGS, ifr);
    }
    return rc;
}

int tapio_ifindex(const char* name) { return static_cast<int>(if_nametoindex(name)); }
