// Raw frame I/O through one AF_PACKET SOCK_RAW socket per interface, one
// frame per system call.
//
// One socket both sends and receives: a packet socket never sees its own
// sends, while a second socket on the same interface would see them as
// outgoing copies and hand them to the taps twice (the kernel layer gives
// the taps the copies of our own sends itself). Receiving is switched by
// binding the socket to ETH_P_ALL or to protocol 0, which unhooks it.
#include "packet_io.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace {

// Frames on eth1 are at most 1518 bytes; a received super-frame (GRO) or a
// jumbo frame may be longer and is counted and dropped if beyond this.
constexpr size_t RX_BUF = 65536;
constexpr int RX_SOCKBUF = 4 << 20;
constexpr int RX_BATCH = 64;

} // namespace

struct PacketIo {
    int fd = -1;
    int ifindex = 0;
    std::vector<uint8_t> buf;
    std::atomic<unsigned long> rx_frames{0}, rx_truncated{0}, rx_kernel_drops{0};
    std::atomic<unsigned long> tx_frames{0}, tx_errors{0};
};

static int bind_proto(PacketIo* io, uint16_t proto)
{
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = io->ifindex;
    return bind(io->fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0 ? -errno : 0;
}

PacketIo* pio_open(int ifindex, int* err)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    PacketIo* io = new PacketIo;
    io->fd = fd;
    io->ifindex = ifindex;
    io->buf.resize(RX_BUF);
    // A deep receive buffer rides out bursts while the module is busy.
    int size = RX_SOCKBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int rc = bind_proto(io, 0);
    if (rc < 0) {
        *err = -rc;
        pio_close(io);
        return nullptr;
    }
    return io;
}

void pio_close(PacketIo* io)
{
    if (!io)
        return;
    if (io->fd >= 0)
        close(io->fd);
    delete io;
}

int pio_set_receiving(PacketIo* io, bool on)
{
    int rc = bind_proto(io, on ? ETH_P_ALL : 0);
    // An interface that is down refuses the hook for now; the host kernel
    // hooks the socket when the interface comes up. One that is gone has
    // nothing left to stop.
    if (rc == -ENETDOWN || (!on && rc == -ENODEV))
        return 0;
    return rc;
}

int pio_send(PacketIo* io, const void* frame, size_t len)
{
    ssize_t n = send(io->fd, frame, len, MSG_DONTWAIT);
    if (n < 0 || static_cast<size_t>(n) != len) {
        io->tx_errors.fetch_add(1, std::memory_order_relaxed);
        return n < 0 ? -errno : -EIO;
    }
    io->tx_frames.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool pio_receive(PacketIo* io, int stop_fd, pio_deliver fn, void* ctx)
{
    pollfd p[2] = {{io->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0)
        return errno == EINTR;
    if (p[1].revents & POLLIN)
        return false;
    for (int i = 0; i < RX_BATCH; i++) {
        sockaddr_ll from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(io->fd, io->buf.data(), io->buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            // EAGAIN: all taken; ENETDOWN and the like were reported once by
            // the socket and are cleared by this read.
            break;
        }
        if (static_cast<size_t>(n) > io->buf.size()) {
            io->rx_truncated.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        io->rx_frames.fetch_add(1, std::memory_order_relaxed);
        fn(ctx, io->buf.data(), static_cast<size_t>(n), from.sll_pkttype == PACKET_OUTGOING);
    }
    return true;
}

PacketIoStats pio_stats(PacketIo* io)
{
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (getsockopt(io->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
        io->rx_kernel_drops.fetch_add(st.tp_drops, std::memory_order_relaxed);
    return {io->rx_frames.load(), io->rx_truncated.load(), io->rx_kernel_drops.load(), io->tx_frames.load(),
            io->tx_errors.load()};
}
