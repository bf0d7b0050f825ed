// Raw frame I/O through one AF_PACKET SOCK_RAW socket per interface: a
// TPACKET_V2 receive ring and batched sends (sendmmsg).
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
// The ring: the host kernel copies each received frame into the next free
// slot and wakes the socket's waiters at once, so a lone frame is taken as
// soon as it arrives; under load the reader finds many slots filled and
// takes them without a system call. A frame longer than a slot (jumbo
// frames, a GRO super-frame of other traffic) is queued on the socket
// whole as well (PACKET_COPY_THRESH) and read from there. The ring holds a
// few milliseconds of frames at the rates this host reaches: what cannot
// wait longer is dropped by the host kernel and counted.
//
// With AF_XDP (xsk.cpp) the tunnel frames for this unit come through its
// sockets instead, and everything else still through this socket's ring,
// so the module sees the same frames either way; the loop watches both
// through one epoll set of their own.
#include "packet_io.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "rx_order.h"
#include "xsk.h"

namespace {

// A slot holds its headers and a frame of up to 1982 bytes (an MTU of 1500
// with room to spare); the ring, 1024 of them.
constexpr unsigned int FRAME_SIZE = 2048;
constexpr unsigned int BLOCK_SIZE = 1u << 16;
constexpr unsigned int FRAME_NR = 1024;
static_assert((FRAME_NR & (FRAME_NR - 1)) == 0, "ring positions wrap onto the slots");
// Slots looked at beyond a take, for small frames to take ahead.
constexpr size_t RING_LOOK = 256;
constexpr unsigned int BLOCK_NR = FRAME_NR * FRAME_SIZE / BLOCK_SIZE;
// The largest frame read from the socket queue: a 64 KiB GRO frame.
constexpr size_t COPY_MAX = 65536 + 1024;
constexpr int TX_SOCKBUF = 4 << 20;
// Frames per sendmmsg call.
constexpr size_t TX_BATCH = 64;

// A frame that has waited in the ring this long is dropped, not taken: the
// ring is a queue bounded by time, so that a receiver that cannot keep up
// holds milliseconds of traffic, not its whole ring, and TCP backs off. A
// stamp an hour or more back is taken for one on another clock, not for a
// frame that waited (a real-time clock set forward costs what the ring
// holds at that moment).
constexpr int64_t RX_WAIT_MAX_NS = 5 * 1000000;
constexpr int64_t RX_STAMP_SANE_NS = 3600 * int64_t{1000000000};

// Where a slot's sockaddr_ll sits behind its header.
constexpr size_t SLL_OFFSET = TPACKET_ALIGN(sizeof(tpacket2_hdr));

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
    // The reader's: the ring position to read next (its slot: the
    // position modulo FRAME_NR), how far the slots are known filled, and
    // the order of a take.
    uint32_t cons = 0;
    uint32_t filled_to = 0;
    RxOrder order;
    std::vector<uint8_t> copied; // a frame read from the socket queue
    std::atomic<unsigned long> rx_frames{0}, rx_truncated{0}, rx_late{0}, rx_kernel_drops{0};
    std::atomic<unsigned long> tx_frames{0}, tx_errors{0}, tx_bytes{0};
    // AF_XDP: the sockets (null while the host refuses them), and the
    // epoll set the loop watches instead of fd. xsk changes under
    // bind_lock and, exclusively, xsk_lock, which takes and sends hold
    // shared.
    bool want_xdp = false;
    bool xsk_tx = true; // sends through the AF_XDP socket, else through fd
    Xsk* xsk = nullptr;
    int epfd = -1;
    std::shared_mutex xsk_lock;
    XskStats xsk_closed{}; // what sockets closed at a rebind counted
};

namespace {

int bind_proto(PacketIo* io, uint16_t proto)
{
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = io->ifindex;
    return bind(io->fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0 ? -errno : 0;
}

// Switches the socket to TPACKET_V2 and maps its receive ring. 0 or -errno.
int map_ring(PacketIo* io)
{
    int version = TPACKET_V2;
    if (setsockopt(io->fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0)
        return -errno;
    // Any frame that does not fit a slot goes to the socket queue too.
    int thresh = 1;
    if (setsockopt(io->fd, SOL_PACKET, PACKET_COPY_THRESH, &thresh, sizeof thresh) < 0)
        return -errno;
    tpacket_req req{};
    req.tp_block_size = BLOCK_SIZE;
    req.tp_block_nr = BLOCK_NR;
    req.tp_frame_size = FRAME_SIZE;
    req.tp_frame_nr = FRAME_NR;
    if (setsockopt(io->fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0)
        return -errno;
    io->ring_len = static_cast<size_t>(BLOCK_SIZE) * BLOCK_NR;
    void* m = mmap(nullptr, io->ring_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, io->fd, 0);
    if (m == MAP_FAILED) {
        io->ring_len = 0;
        return -errno;
    }
    io->ring = static_cast<uint8_t*>(m);
    return 0;
}

} // namespace

PacketIo* pio_open(int ifindex, int* err)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    xsk_close(io->xsk);
    if (io->epfd >= 0)
        close(io->epfd);
    if (io->ring)
        munmap(io->ring, io->ring_len);
    if (io->fd >= 0)
        close(io->fd);
    delete io;
}

int pio_fd(const PacketIo* io) { return io->epfd >= 0 ? io->epfd : io->fd; }

int pio_start_xdp(PacketIo* io, std::string* what)
{
    std::lock_guard<std::mutex> g(io->bind_lock);
    io->want_xdp = true;
    io->epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    if (io->epfd < 0 || epoll_ctl(io->epfd, EPOLL_CTL_ADD, io->fd, &ev) < 0) {
        *what = std::string("cannot make an epoll set: ") + strerror(errno);
        if (io->epfd >= 0)
            close(io->epfd);
        io->epfd = -1;
        io->want_xdp = false;
        return -1;
    }
    // Measuring the two ways of sending side by side.
    const char* tx = getenv("QUVD_XDP_TX");
    io->xsk_tx = !(tx && std::strcmp(tx, "packet") == 0);
    io->xsk = xsk_open(io->ifindex, io->epfd, what);
    if (!io->xsk)
        return -1;
    *what = xsk_describe(io->xsk);
    return 0;
}

namespace {

// Takes no frame (on) or every frame. 0 or -errno.
int filter_take_nothing(PacketIo* io, bool on)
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

} // namespace

int pio_set_receiving(PacketIo* io, bool on)
{
    std::lock_guard<std::mutex> g(io->bind_lock);
    io->receiving = on;
    if (io->xsk) {
        if (int rc = xsk_set_receiving(io->xsk, on); rc < 0)
            return rc;
    }
    int rc = filter_take_nothing(io, !on);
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

namespace {

// Adds b's counts to a (not rx_waiting: what waits in a ring is no count).
void add_counts(XskStats* a, const XskStats& b)
{
    a->rx_frames += b.rx_frames;
    a->rx_bad += b.rx_bad;
    a->rx_late += b.rx_late;
    a->rx_kernel_drops += b.rx_kernel_drops;
    a->tx_frames += b.tx_frames;
    a->tx_bytes += b.tx_bytes;
    a->tx_errors += b.tx_errors;
}

// The AF_XDP sockets of the interface that has index ifindex now, in place
// of the old one's. Under bind_lock.
void xsk_rebind(PacketIo* io, int ifindex, std::string* refused)
{
    std::unique_lock<std::shared_mutex> w(io->xsk_lock);
    if (io->xsk) {
        add_counts(&io->xsk_closed, xsk_stats(io->xsk));
        xsk_close(io->xsk);
    }
    std::string why;
    io->xsk = xsk_open(ifindex, io->epfd, &why);
    if (io->xsk && io->receiving) {
        if (int rc = xsk_set_receiving(io->xsk, true); rc < 0) {
            why = std::string("cannot start receiving: ") + strerror(-rc);
            xsk_close(io->xsk);
            io->xsk = nullptr;
        }
    }
    if (!io->xsk && refused)
        *refused = why;
}

} // namespace

int pio_rebind(PacketIo* io, int ifindex, std::string* xdp_refused)
{
    std::lock_guard<std::mutex> g(io->bind_lock);
    const int old = io->ifindex.exchange(ifindex);
    const int rc = bind_proto(io, io->receiving ? ETH_P_ALL : 0);
    // Down is fine: the host kernel hooks the socket when it comes up.
    if (rc < 0 && rc != -ENETDOWN) {
        io->ifindex = old;
        return rc;
    }
    if (io->want_xdp)
        xsk_rebind(io, ifindex, xdp_refused);
    return 0;
}

int pio_ifindex(const PacketIo* io) { return io->ifindex.load(std::memory_order_relaxed); }

namespace {

int send_packet(PacketIo* io, const iovec* frames, size_t n);

} // namespace

int pio_send_batch(PacketIo* io, const iovec* frames, size_t n)
{
    if (io->want_xdp && io->xsk_tx) {
        std::shared_lock<std::shared_mutex> r(io->xsk_lock);
        if (io->xsk) {
            // Runs of frames that fit its buffers go through the AF_XDP
            // socket, any other (longer) frame through the packet socket,
            // each in its place.
            int first_err = 0;
            size_t i = 0;
            while (i < n) {
                size_t j = i;
                while (j < n && xsk_fits(frames[j].iov_len))
                    j++;
                int rc = j > i ? xsk_send(io->xsk, frames + i, j - i) : send_packet(io, frames + i, 1);
                if (rc < 0 && !first_err)
                    first_err = rc;
                i = j > i ? j : i + 1;
            }
            return first_err;
        }
    }
    return send_packet(io, frames, n);
}

namespace {

int send_packet(PacketIo* io, const iovec* frames, size_t n)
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
                io->tx_bytes.fetch_add(msgs[i].msg_len, std::memory_order_relaxed);
            }
        }
        done += static_cast<size_t>(sent);
    }
    return first_err;
}

tpacket2_hdr* slot_at(PacketIo* io, unsigned int i)
{
    return reinterpret_cast<tpacket2_hdr*>(io->ring + static_cast<size_t>(i) * FRAME_SIZE);
}

uint32_t slot_status(const tpacket2_hdr* h) { return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE); }

// The whole of a frame that did not fit its slot, from the socket queue;
// false when it is not there (counted as cut).
bool read_copied(PacketIo* io, PioFrame* f)
{
    if (io->copied.empty())
        io->copied.resize(COPY_MAX);
    sockaddr_ll sll{};
    socklen_t sl = sizeof sll;
    const ssize_t got = recvfrom(io->fd, io->copied.data(), io->copied.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sll), &sl);
    if (got < 0 || static_cast<size_t>(got) > io->copied.size())
        return false;
    *f = {io->copied.data(), static_cast<size_t>(got), sll.sll_pkttype == PACKET_OUTGOING};
    return true;
}

} // namespace

bool pio_slot_frame(const uint8_t* slot, size_t slot_size, PioFrame* f)
{
    tpacket2_hdr h;
    sockaddr_ll sll;
    if (slot_size < SLL_OFFSET + sizeof sll)
        return false;
    std::memcpy(&h, slot, sizeof h);
    std::memcpy(&sll, slot + SLL_OFFSET, sizeof sll);
    const size_t mac = h.tp_mac;
    const size_t snap = h.tp_snaplen;
    if (snap < h.tp_len || mac < SLL_OFFSET + sizeof sll || mac > slot_size || snap > slot_size - mac)
        return false;
    *f = {slot + mac, snap, sll.sll_pkttype == PACKET_OUTGOING};
    return true;
}

namespace {

// The frame in a filled slot: in the slot, or whole from the socket queue
// when it did not fit. The host kernel writes the slot, but every offset is
// still checked to stay inside it.
bool slot_frame(PacketIo* io, const tpacket2_hdr* h, uint32_t status, PioFrame* f)
{
    if (status & TP_STATUS_COPY)
        return read_copied(io, f);
    return pio_slot_frame(reinterpret_cast<const uint8_t*>(h), FRAME_SIZE, f);
}

// How long ago the host kernel stamped the slot's frame (the ring's clock
// is the real-time clock).
int64_t waited_ns(const tpacket2_hdr* h, const timespec& now)
{
    return (static_cast<int64_t>(now.tv_sec) - h->tp_sec) * 1000000000 +
           (now.tv_nsec - static_cast<int64_t>(h->tp_nsec));
}

size_t ring_take(PacketIo* io, size_t max, pio_deliver fn, void* ctx);

} // namespace

size_t pio_take(PacketIo* io, size_t max, pio_deliver fn, void* ctx)
{
    size_t n = 0;
    if (io->want_xdp) {
        std::shared_lock<std::shared_mutex> r(io->xsk_lock);
        if (io->xsk)
            n = xsk_take(io->xsk, max, RX_WAIT_MAX_NS, fn, ctx);
    }
    return n + ring_take(io, max - n, fn, ctx);
}

namespace {

// Hands a filled slot's frame to fn, or counts why not; the slot stays
// the reader's.
void take_slot(PacketIo* io, tpacket2_hdr* h, const timespec& now, pio_deliver fn, void* ctx)
{
    const uint32_t status = slot_status(h);
    const int64_t waited = waited_ns(h, now);
    PioFrame f;
    if (waited > RX_WAIT_MAX_NS && waited < RX_STAMP_SANE_NS) {
        if (status & TP_STATUS_COPY)
            (void)read_copied(io, &f);
        io->rx_late.fetch_add(1, std::memory_order_relaxed);
    } else if (slot_frame(io, h, status, &f)) {
        io->rx_frames.fetch_add(1, std::memory_order_relaxed);
        fn(ctx, f);
    } else {
        io->rx_truncated.fetch_add(1, std::memory_order_relaxed);
    }
}

// Whether the frame at a ring position may go ahead (rx_order.h): one
// received, in its slot (a frame read from the socket queue keeps its
// place there).
bool small_at(void* ctx, uint32_t pos)
{
    PacketIo* io = static_cast<PacketIo*>(ctx);
    const tpacket2_hdr* h = slot_at(io, pos % FRAME_NR);
    PioFrame f;
    return !(slot_status(h) & TP_STATUS_COPY) && pio_slot_frame(reinterpret_cast<const uint8_t*>(h), FRAME_SIZE, &f) &&
           !f.outgoing && rx_small_whole(f.data, f.len);
}

size_t ring_take(PacketIo* io, size_t max, pio_deliver fn, void* ctx)
{
    // The filled slots from the reader's on: a slot stays filled until the
    // reader gives it back, so each is looked at about once, a take's and
    // a look's worth more in one go, and over a few takes the whole ring.
    const uint32_t cons = io->cons;
    size_t more = max + RING_LOOK;
    while (more-- && io->filled_to - cons < FRAME_NR &&
           (slot_status(slot_at(io, io->filled_to % FRAME_NR)) & TP_STATUS_USER))
        io->filled_to++;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(max, io->filled_to - cons));
    if (take == 0)
        return 0;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    rx_order_plan(&io->order, cons, take, io->filled_to, small_at, io);
    for (const uint32_t pos : io->order.plan)
        take_slot(io, slot_at(io, pos % FRAME_NR), now, fn, ctx);
    // The take's slots go back in ring order, those that went ahead too.
    for (uint32_t i = 0; i < take; i++)
        __atomic_store_n(&slot_at(io, (cons + i) % FRAME_NR)->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    io->cons = cons + take;
    return take;
}

} // namespace

PacketIoStats pio_stats(PacketIo* io)
{
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (getsockopt(io->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
        io->rx_kernel_drops.fetch_add(st.tp_drops, std::memory_order_relaxed);
    unsigned long waiting = 0;
    for (unsigned int i = 0; i < FRAME_NR; i++)
        waiting += (slot_status(slot_at(io, i)) & TP_STATUS_USER) ? 1 : 0;
    PacketIoStats out{
        io->rx_frames.load(), io->rx_truncated.load(), io->rx_late.load(), io->rx_kernel_drops.load(), waiting,
        io->tx_frames.load(), io->tx_errors.load(),    io->tx_bytes.load()};
    std::shared_lock<std::shared_mutex> r(io->xsk_lock);
    XskStats x = io->xsk_closed;
    if (io->xsk) {
        const XskStats now = xsk_stats(io->xsk);
        add_counts(&x, now);
        x.rx_waiting = now.rx_waiting;
    }
    out.rx_frames += x.rx_frames;
    out.rx_truncated += x.rx_bad;
    out.rx_late += x.rx_late;
    out.rx_kernel_drops += x.rx_kernel_drops;
    out.rx_waiting += x.rx_waiting;
    out.tx_frames += x.tx_frames;
    out.tx_bytes += x.tx_bytes;
    out.tx_errors += x.tx_errors;
    return out;
}
