// Raw frame I/O through one AF_PACKET SOCK_RAW socket per interface: a
// TPACKET_V3 receive ring and batched sends (sendmmsg).
//
// One socket both sends and receives: a packet socket never sees its own
// sends, while a second socket on the same interface would see them as
// outgoing copies and hand them to the taps twice (the kernel layer gives
// the taps the copies of our own sends itself). The socket is opened with
// protocol 0, which hooks it nowhere; receiving starts by binding it to
// ETH_P_ALL. A bind cannot unhook it again (protocol 0 in a bind keeps the
// protocol it has), so receiving stops with a filter that takes nothing:
// no frame is copied into the ring until receiving starts again.
//
// The ring: the host kernel packs received frames into blocks and hands a
// block over when it is full or its retire timeout has passed; poll() wakes
// once per block instead of once per frame, and no copy into a receive
// buffer is made (the kernel layer copies each frame into its own buffer).
#include "packet_io.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <vector>

namespace {

// A frame must fit one block with its headers: 128 KiB take a 64 KiB
// super-frame (GRO) as the old receive buffer did; longer ones are counted
// and dropped.
constexpr unsigned int BLOCK_SIZE = 1u << 17;
constexpr unsigned int BLOCK_NR = 32; // 4 MiB: rides out bursts while the module is busy
constexpr unsigned int FRAME_SIZE = 2048; // nominal for TPACKET_V3 (frames are packed)
// A partly filled block is handed over after this long (ms): the latency a
// lone frame pays.
constexpr unsigned int BLOCK_TIMEOUT_MS = 1;
constexpr int TX_SOCKBUF = 4 << 20;
// Frames per sendmmsg call.
constexpr size_t TX_BATCH = 64;

// Where a frame's sockaddr_ll sits behind its header in a V3 block.
constexpr size_t SLL_OFFSET = TPACKET_ALIGN(sizeof(tpacket3_hdr));

} // namespace

struct PacketIo {
    int fd = -1;
    // Bound under bind_lock: the taps switch receiving from the module's
    // side while the link watch may move the socket.
    std::mutex bind_lock;
    std::atomic<int> ifindex{0};
    bool receiving = false;
    uint8_t* ring = nullptr;
    size_t ring_len = 0;
    // The reading position, moved under the processor lock: the block to
    // read next and, once collected, its frames and how many are taken.
    std::atomic<unsigned int> next_block{0};
    bool collected = false;
    std::vector<PioFrame> frames; // one block's frames, reused
    size_t taken = 0;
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

// Switches the socket to TPACKET_V3 and maps its receive ring. 0 or -errno.
static int map_ring(PacketIo* io)
{
    int version = TPACKET_V3;
    if (setsockopt(io->fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0)
        return -errno;
    tpacket_req3 req{};
    req.tp_block_size = BLOCK_SIZE;
    req.tp_block_nr = BLOCK_NR;
    req.tp_frame_size = FRAME_SIZE;
    req.tp_frame_nr = BLOCK_SIZE / FRAME_SIZE * BLOCK_NR;
    req.tp_retire_blk_tov = BLOCK_TIMEOUT_MS;
    if (setsockopt(io->fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0)
        return -errno;
    io->ring_len = static_cast<size_t>(BLOCK_SIZE) * BLOCK_NR;
    void* m = mmap(nullptr, io->ring_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, io->fd, 0);
    if (m == MAP_FAILED) {
        io->ring_len = 0;
        return -errno;
    }
    io->ring = static_cast<uint8_t*>(m);
    io->frames.reserve(BLOCK_SIZE / TPACKET_ALIGN(sizeof(tpacket3_hdr) + ETH_HLEN));
    return 0;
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
    // A batch of sends must not find the send buffer full.
    int size = TX_SOCKBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int rc = map_ring(io);
    if (rc == 0)
        rc = bind_proto(io, 0);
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
    if (io->ring)
        munmap(io->ring, io->ring_len);
    if (io->fd >= 0)
        close(io->fd);
    delete io;
}

// Takes no frame (on) or every frame. 0 or -errno.
static int filter_all(PacketIo* io, bool on)
{
    if (!on) {
        int unused = 0; // the option takes no value, but the call wants an int
        return setsockopt(io->fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) < 0 && errno != ENOENT ? -errno
                                                                                                                : 0;
    }
    sock_filter take_nothing[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog = {1, take_nothing};
    return setsockopt(io->fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0 ? -errno : 0;
}

int pio_set_receiving(PacketIo* io, bool on)
{
    std::lock_guard<std::mutex> g(io->bind_lock);
    io->receiving = on;
    int rc = filter_all(io, !on);
    if (rc < 0)
        return rc;
    rc = bind_proto(io, on ? ETH_P_ALL : 0);
    // An interface that is down refuses the hook for now; the host kernel
    // hooks the socket when the interface comes up. One that is gone has
    // nothing left to stop.
    if (rc == -ENETDOWN || (!on && rc == -ENODEV))
        return 0;
    return rc;
}

int pio_rebind(PacketIo* io, int ifindex)
{
    std::lock_guard<std::mutex> g(io->bind_lock);
    const int old = io->ifindex.exchange(ifindex);
    const int rc = bind_proto(io, io->receiving ? ETH_P_ALL : 0);
    // Down is fine: the host kernel hooks the socket when it comes up.
    if (rc < 0 && rc != -ENETDOWN) {
        io->ifindex = old;
        return rc;
    }
    return 0;
}

int pio_ifindex(const PacketIo* io) { return io->ifindex.load(std::memory_order_relaxed); }

int pio_send_batch(PacketIo* io, const iovec* frames, size_t n)
{
    mmsghdr msgs[TX_BATCH];
    int first_err = 0;
    size_t done = 0;
    while (done < n) {
        const size_t count = n - done < TX_BATCH ? n - done : TX_BATCH;
        for (size_t i = 0; i < count; i++) {
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = const_cast<iovec*>(&frames[done + i]);
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = sendmmsg(io->fd, msgs, static_cast<unsigned int>(count), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // The first frame of the rest was refused: count it, go on
            // with the one after it.
            if (!first_err)
                first_err = -errno;
            io->tx_errors.fetch_add(1, std::memory_order_relaxed);
            done++;
            continue;
        }
        for (int i = 0; i < sent; i++) {
            if (msgs[i].msg_len != frames[done + static_cast<size_t>(i)].iov_len) {
                if (!first_err)
                    first_err = -EIO;
                io->tx_errors.fetch_add(1, std::memory_order_relaxed);
            } else {
                io->tx_frames.fetch_add(1, std::memory_order_relaxed);
            }
        }
        done += static_cast<size_t>(sent);
    }
    return first_err;
}

// The frames of one block the host kernel handed over, into io->frames.
// The host kernel writes the block, but every offset is still checked to
// stay inside it.
static void collect_block(PacketIo* io, const tpacket_block_desc* bd)
{
    const uint8_t* block = reinterpret_cast<const uint8_t*>(bd);
    const uint32_t num = bd->hdr.bh1.num_pkts;
    size_t off = bd->hdr.bh1.offset_to_first_pkt;
    io->frames.clear();
    for (uint32_t i = 0; i < num; i++) {
        if (off < sizeof(tpacket_block_desc) || off + SLL_OFFSET + sizeof(sockaddr_ll) > BLOCK_SIZE)
            break;
        const auto* hdr = reinterpret_cast<const tpacket3_hdr*>(block + off);
        const auto* sll = reinterpret_cast<const sockaddr_ll*>(block + off + SLL_OFFSET);
        const size_t mac = off + hdr->tp_mac;
        if (hdr->tp_snaplen < hdr->tp_len || mac + hdr->tp_snaplen > BLOCK_SIZE) {
            io->rx_truncated.fetch_add(1, std::memory_order_relaxed);
        } else {
            io->rx_frames.fetch_add(1, std::memory_order_relaxed);
            io->frames.push_back({block + mac, hdr->tp_snaplen, sll->sll_pkttype == PACKET_OUTGOING});
        }
        if (hdr->tp_next_offset == 0)
            break;
        off += hdr->tp_next_offset;
    }
}

static tpacket_block_desc* block_at(PacketIo* io, unsigned int i)
{
    return reinterpret_cast<tpacket_block_desc*>(io->ring + static_cast<size_t>(i) * BLOCK_SIZE);
}

static bool block_ready(const tpacket_block_desc* bd)
{
    return __atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER;
}

bool pio_wait(PacketIo* io, int stop_fd)
{
    if (block_ready(block_at(io, io->next_block.load(std::memory_order_relaxed))))
        return true;
    pollfd p[2] = {{io->fd, POLLIN | POLLERR, 0}, {stop_fd, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0)
        return errno == EINTR;
    if (p[1].revents & POLLIN)
        return false;
    if (p[0].revents & POLLERR) {
        // ENETDOWN and the like, reported once by the socket and cleared
        // by reading the error.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(io->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    return true;
}

size_t pio_take(PacketIo* io, size_t max, pio_deliver fn, void* ctx)
{
    size_t n = 0;
    // At most one round of the ring, so that a flood of blocks without a
    // frame to take cannot hold the caller.
    for (unsigned int blocks = 0; n < max && blocks < BLOCK_NR;) {
        const unsigned int b = io->next_block.load(std::memory_order_relaxed);
        tpacket_block_desc* bd = block_at(io, b);
        if (!io->collected) {
            if (!block_ready(bd))
                break;
            collect_block(io, bd);
            io->collected = true;
            io->taken = 0;
            blocks++;
        }
        const size_t k = std::min(max - n, io->frames.size() - io->taken);
        if (k) {
            fn(ctx, io->frames.data() + io->taken, k);
            io->taken += k;
            n += k;
        }
        if (io->taken == io->frames.size()) {
            __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
            io->collected = false;
            io->next_block.store((b + 1) % BLOCK_NR, std::memory_order_relaxed);
        }
    }
    return n;
}

PacketIoStats pio_stats(PacketIo* io)
{
    tpacket_stats_v3 st{};
    socklen_t len = sizeof st;
    if (getsockopt(io->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
        io->rx_kernel_drops.fetch_add(st.tp_drops, std::memory_order_relaxed);
    return {io->rx_frames.load(), io->rx_truncated.load(), io->rx_kernel_drops.load(), io->tx_frames.load(),
            io->tx_errors.load()};
}
