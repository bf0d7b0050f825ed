// AF_XDP sockets on the wire, in copy mode. Each receive queue of the
// interface has a socket with a UMEM of its own: half of its buffers
// circulate through the fill and receive rings (the host kernel copies a
// redirected frame into a buffer from the fill ring and puts its
// descriptor on the receive ring; the loop takes it and gives the buffer
// back), the other half carry sends through the send ring of a second
// socket that shares the first queue's UMEM (copied in by the wire writer,
// sent by the host kernel on the kick, back through the first socket's
// completion ring once the frame is gone).
//
// Sends have a socket of their own because the host kernel sends a copy-
// mode socket's ring whenever the socket is polled: with one socket, each
// epoll_wait and epoll_ctl of the loop on its receive fd ran the writer's
// sends (the peer's receive on a veth) on the loop's thread, under the
// socket's mutex that the writer's sendto needs too, and the loop left
// frames in the receive ring for milliseconds meanwhile.
//
// The XDP program (bpf/quv_xdp.c, built into quvd) is attached through a
// BPF link, which the host kernel removes when the process ends, killed or
// not; an earlier quvd's program attached the older way is recognised by
// its name and removed at start.
#include "xsk.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rx_order.h"

// The program's object, built by clang -target bpf and placed here whole.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    "quv_xdp_obj_start:\n"
    ".incbin \"" QUV_XDP_OBJ "\"\n"
    "quv_xdp_obj_end:\n"
    ".popsection\n");
extern "C" const char quv_xdp_obj_start[] asm("quv_xdp_obj_start");
extern "C" const char quv_xdp_obj_end[] asm("quv_xdp_obj_end");

namespace {

constexpr const char* PROG_NAME = "quv_xdp_rx";
// A tunnel frame is at most 1518 bytes (the program redirects nothing
// longer); a buffer holds it behind the host kernel's headroom.
constexpr uint32_t CHUNK = 2048;
constexpr uint32_t RX_CHUNKS = 2048;
constexpr uint32_t TX_CHUNKS = 2048;
constexpr uint32_t CHUNKS = RX_CHUNKS + TX_CHUNKS;
constexpr size_t UMEM_SIZE = static_cast<size_t>(CHUNK) * CHUNKS;
// The receive buffers, at the UMEM's start; the send buffers follow.
constexpr size_t RX_BYTES = static_cast<size_t>(CHUNK) * RX_CHUNKS;
constexpr uint32_t MAX_QUEUES = 64; // the program's socket map
// How often a send retries a busy send ring or waits for buffers before
// the frame is counted as an error.
constexpr int TX_TRIES = 1000;

// In front of each redirected frame (struct quv_stamp in the program).
struct XskStamp {
    uint64_t stamp_ns;
    uint32_t magic;
    uint32_t pad;
};
constexpr uint32_t STAMP_MAGIC = 0x71757664u;

struct Ring {
    uint32_t* producer = nullptr;
    uint32_t* consumer = nullptr;
    void* desc = nullptr;
    uint32_t mask = 0;
    void* map = nullptr;
    size_t map_len = 0;
};

uint32_t load_acq(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_rel(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

struct Queue {
    int fd = -1;    // receives; its fill and completion rings serve both
    int tx_fd = -1; // sends (the first queue's only), sharing fd's UMEM
    uint8_t* umem = nullptr;
    Ring fill, comp, rx, tx;
    std::vector<uint64_t> tx_free; // send buffers not in flight (the writer's)
    unsigned long drops_seen = 0;
    RxOrder order; // the loop's
};

} // namespace

struct Xsk {
    int ifindex = 0;
    int epfd = -1;
    bool native = false;
    uint32_t removed_id = 0; // an earlier quvd's program, removed at start
    bpf_object* obj = nullptr;
    int link_fd = -1;
    int xsks_map_fd = -1;
    std::vector<Queue> queues;
    size_t next_queue = 0; // the loop's: where the next take starts
    std::atomic<unsigned long> rx_frames{0}, rx_bad{0}, rx_late{0}, tx_frames{0}, tx_bytes{0}, tx_errors{0};
};

namespace {

int silent_print(libbpf_print_level, const char*, va_list) { return 0; }

std::string errno_text(int err) { return strerror(err < 0 ? -err : err); }

int map_ring(int fd, Ring* r, uint32_t n, off_t pgoff, const xdp_ring_offset& off, size_t desc_size)
{
    r->map_len = off.desc + n * desc_size;
    void* m = mmap(nullptr, r->map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, pgoff);
    if (m == MAP_FAILED) {
        r->map_len = 0;
        return -errno;
    }
    auto* base = static_cast<uint8_t*>(m);
    r->map = m;
    r->producer = reinterpret_cast<uint32_t*>(base + off.producer);
    r->consumer = reinterpret_cast<uint32_t*>(base + off.consumer);
    r->desc = base + off.desc;
    r->mask = n - 1;
    return 0;
}

void unmap_ring(Ring* r)
{
    if (r->map)
        munmap(r->map, r->map_len);
    r->map = nullptr;
}

void close_queue(Queue* q)
{
    unmap_ring(&q->fill);
    unmap_ring(&q->comp);
    unmap_ring(&q->rx);
    unmap_ring(&q->tx);
    if (q->tx_fd >= 0)
        close(q->tx_fd);
    if (q->fd >= 0)
        close(q->fd);
    if (q->umem)
        munmap(q->umem, UMEM_SIZE);
    q->tx_fd = -1;
    q->fd = -1;
    q->umem = nullptr;
}

// The sending socket on the first queue: a send ring only, the UMEM and
// the completion ring q->fd's. 0 or -errno.
int open_tx(Queue* q, int ifindex)
{
    q->tx_fd = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (q->tx_fd < 0)
        return -errno;
    const uint32_t tx_n = TX_CHUNKS;
    if (setsockopt(q->tx_fd, SOL_XDP, XDP_TX_RING, &tx_n, sizeof tx_n) < 0)
        return -errno;
    xdp_mmap_offsets off{};
    socklen_t ol = sizeof off;
    if (getsockopt(q->tx_fd, SOL_XDP, XDP_MMAP_OFFSETS, &off, &ol) < 0)
        return -errno;
    if (int rc = map_ring(q->tx_fd, &q->tx, tx_n, XDP_PGOFF_TX_RING, off.tx, sizeof(xdp_desc)); rc < 0)
        return rc;
    // A shared UMEM takes its copy mode from the first socket.
    sockaddr_xdp sxdp{};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_ifindex = static_cast<uint32_t>(ifindex);
    sxdp.sxdp_queue_id = 0;
    sxdp.sxdp_flags = XDP_SHARED_UMEM;
    sxdp.sxdp_shared_umem_fd = static_cast<uint32_t>(q->fd);
    if (bind(q->tx_fd, reinterpret_cast<sockaddr*>(&sxdp), sizeof sxdp) < 0)
        return -errno;
    return 0;
}

// A socket on queue qid of the interface, its fill ring full; on the
// first queue also the sending socket. 0 or -errno.
int open_queue(Queue* q, int ifindex, uint32_t qid)
{
    q->fd = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (q->fd < 0)
        return -errno;
    void* m = mmap(nullptr, UMEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m == MAP_FAILED)
        return -errno;
    q->umem = static_cast<uint8_t*>(m);
    xdp_umem_reg reg{};
    reg.addr = reinterpret_cast<uintptr_t>(q->umem);
    reg.len = UMEM_SIZE;
    reg.chunk_size = CHUNK;
    reg.headroom = 0;
    if (setsockopt(q->fd, SOL_XDP, XDP_UMEM_REG, &reg, sizeof reg) < 0)
        return -errno;
    const uint32_t rx_n = RX_CHUNKS, tx_n = TX_CHUNKS;
    if (setsockopt(q->fd, SOL_XDP, XDP_UMEM_FILL_RING, &rx_n, sizeof rx_n) < 0 ||
        setsockopt(q->fd, SOL_XDP, XDP_UMEM_COMPLETION_RING, &tx_n, sizeof tx_n) < 0 ||
        setsockopt(q->fd, SOL_XDP, XDP_RX_RING, &rx_n, sizeof rx_n) < 0)
        return -errno;
    xdp_mmap_offsets off{};
    socklen_t ol = sizeof off;
    if (getsockopt(q->fd, SOL_XDP, XDP_MMAP_OFFSETS, &off, &ol) < 0)
        return -errno;
    int rc = map_ring(q->fd, &q->fill, rx_n, XDP_UMEM_PGOFF_FILL_RING, off.fr, sizeof(uint64_t));
    if (rc == 0)
        rc = map_ring(q->fd, &q->comp, tx_n, XDP_UMEM_PGOFF_COMPLETION_RING, off.cr, sizeof(uint64_t));
    if (rc == 0)
        rc = map_ring(q->fd, &q->rx, rx_n, XDP_PGOFF_RX_RING, off.rx, sizeof(xdp_desc));
    if (rc < 0)
        return rc;
    // Every receive buffer starts in the fill ring; the send buffers are
    // the writer's.
    auto* fill = static_cast<uint64_t*>(q->fill.desc);
    const uint32_t prod = *q->fill.producer;
    for (uint32_t i = 0; i < RX_CHUNKS; i++)
        fill[(prod + i) & q->fill.mask] = static_cast<uint64_t>(i) * CHUNK;
    store_rel(q->fill.producer, prod + RX_CHUNKS);
    q->tx_free.reserve(TX_CHUNKS);
    for (uint32_t i = 0; i < TX_CHUNKS; i++)
        q->tx_free.push_back(static_cast<uint64_t>(RX_CHUNKS + i) * CHUNK);
    sockaddr_xdp sxdp{};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_ifindex = static_cast<uint32_t>(ifindex);
    sxdp.sxdp_queue_id = qid;
    sxdp.sxdp_flags = XDP_COPY;
    if (bind(q->fd, reinterpret_cast<sockaddr*>(&sxdp), sizeof sxdp) < 0)
        return -errno;
    return qid == 0 ? open_tx(q, ifindex) : 0;
}

// The interface's receive queues, as its driver counts them; 1 where it
// does not say.
uint32_t rx_queues(int ifindex)
{
    char name[IF_NAMESIZE];
    if (!if_indextoname(static_cast<unsigned>(ifindex), name))
        return 1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 1;
    ethtool_channels ch{};
    ch.cmd = ETHTOOL_GCHANNELS;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    ifr.ifr_data = reinterpret_cast<char*>(&ch);
    const bool ok = ioctl(s, SIOCETHTOOL, &ifr) == 0;
    close(s);
    const uint32_t n = ok ? ch.rx_count + ch.combined_count : 1;
    return n == 0 ? 1 : n > MAX_QUEUES ? MAX_QUEUES : n;
}

// An XDP program attached the older way (not through a link): removed
// when it is ours (an earlier quvd's; *removed says which), else the
// reason it stays. "" when the interface is free now.
std::string clear_leftover(int ifindex, uint32_t* removed)
{
    LIBBPF_OPTS(bpf_xdp_query_opts, q);
    if (bpf_xdp_query(ifindex, 0, &q) < 0 || (q.drv_prog_id == 0 && q.skb_prog_id == 0))
        return "";
    for (const auto& [id, mode] : {std::pair{q.drv_prog_id, XDP_FLAGS_DRV_MODE}, {q.skb_prog_id, XDP_FLAGS_SKB_MODE}}) {
        if (id == 0)
            continue;
        bpf_prog_info info{};
        uint32_t il = sizeof info;
        const int fd = bpf_prog_get_fd_by_id(id);
        const bool ours =
            fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &il) == 0 && std::strcmp(info.name, PROG_NAME) == 0;
        if (fd >= 0)
            close(fd);
        if (!ours)
            return "another XDP program (" + std::string(fd >= 0 ? info.name : "?") + ", id " + std::to_string(id) +
                   ") is attached";
        if (int rc = bpf_xdp_detach(ifindex, mode, nullptr); rc < 0)
            return "cannot remove the XDP program an earlier quvd left: " + errno_text(rc);
        *removed = id;
    }
    return "";
}

// Loads the program and attaches it (native first). 0, or -errno with
// *why set.
int attach(Xsk* x, std::string* why)
{
    libbpf_set_print(silent_print);
    LIBBPF_OPTS(bpf_object_open_opts, oo, .object_name = "quv_xdp");
    x->obj = bpf_object__open_mem(quv_xdp_obj_start, static_cast<size_t>(quv_xdp_obj_end - quv_xdp_obj_start), &oo);
    if (!x->obj) {
        *why = "cannot open the XDP program: " + errno_text(errno);
        return -errno;
    }
    if (int rc = bpf_object__load(x->obj); rc < 0) {
        *why = "the host kernel refuses the XDP program: " + errno_text(rc);
        return rc;
    }
    bpf_program* prog = bpf_object__find_program_by_name(x->obj, PROG_NAME);
    x->xsks_map_fd = bpf_object__find_map_fd_by_name(x->obj, "quv_xsks");
    if (!prog || x->xsks_map_fd < 0) {
        *why = "the XDP program is incomplete";
        return -ENOENT;
    }
    if (std::string left = clear_leftover(x->ifindex, &x->removed_id); !left.empty()) {
        *why = left;
        return -EBUSY;
    }
    for (uint32_t mode : {XDP_FLAGS_DRV_MODE, XDP_FLAGS_SKB_MODE}) {
        LIBBPF_OPTS(bpf_link_create_opts, lo, .flags = mode);
        x->link_fd = bpf_link_create(bpf_program__fd(prog), x->ifindex, BPF_XDP, &lo);
        if (x->link_fd >= 0) {
            x->native = mode == XDP_FLAGS_DRV_MODE;
            return 0;
        }
    }
    const int err = errno;
    *why = "cannot attach the XDP program: " + errno_text(err);
    return -err;
}

} // namespace

Xsk* xsk_open(int ifindex, int epfd, std::string* why)
{
    Xsk* x = new Xsk;
    x->ifindex = ifindex;
    x->epfd = epfd;
    if (attach(x, why) < 0) {
        xsk_close(x);
        return nullptr;
    }
    const uint32_t n = rx_queues(ifindex);
    x->queues.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        if (int rc = open_queue(&x->queues[i], ifindex, i); rc < 0) {
            *why = "cannot open an AF_XDP socket on receive queue " + std::to_string(i) + ": " + errno_text(rc);
            xsk_close(x);
            return nullptr;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u32 = i;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, x->queues[i].fd, &ev) < 0) {
            *why = "cannot watch an AF_XDP socket: " + errno_text(errno);
            xsk_close(x);
            return nullptr;
        }
    }
    return x;
}

void xsk_close(Xsk* x)
{
    if (!x)
        return;
    for (Queue& q : x->queues) {
        if (q.fd >= 0 && x->epfd >= 0)
            epoll_ctl(x->epfd, EPOLL_CTL_DEL, q.fd, nullptr);
        close_queue(&q);
    }
    if (x->link_fd >= 0)
        close(x->link_fd);
    if (x->obj)
        bpf_object__close(x->obj);
    delete x;
}

std::string xsk_describe(const Xsk* x)
{
    const size_t n = x->queues.size();
    std::string d = std::string(x->native ? "native XDP" : "generic XDP") + ", " + std::to_string(n) +
                    " receive queue" + (n == 1 ? "" : "s");
    if (x->removed_id)
        d += "; removed the XDP program of an earlier quvd (id " + std::to_string(x->removed_id) + ")";
    return d;
}

int xsk_set_receiving(Xsk* x, bool on)
{
    for (uint32_t i = 0; i < x->queues.size(); i++) {
        const int rc = on ? bpf_map_update_elem(x->xsks_map_fd, &i, &x->queues[i].fd, BPF_ANY)
                          : bpf_map_delete_elem(x->xsks_map_fd, &i);
        if (rc < 0 && !(rc == -ENOENT && !on))
            return rc;
    }
    return 0;
}

namespace {

// Checks a received frame's descriptor and stamp, then hands it to fn, or
// counts why not.
void take_one(Xsk* x, Queue& q, const xdp_desc& d, int64_t now_ns, int64_t max_wait_ns, pio_deliver fn, void* ctx)
{
    PioFrame f;
    XskStamp st{};
    if (!xsk_desc_frame(q.umem, RX_BYTES, CHUNK, d.addr, d.len, &f) || f.len < sizeof st) {
        x->rx_bad.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(&st, f.data, sizeof st);
    f.data += sizeof st;
    f.len -= sizeof st;
    const int64_t waited = static_cast<int64_t>(static_cast<uint64_t>(now_ns) - st.stamp_ns);
    if (st.magic != STAMP_MAGIC) {
        x->rx_bad.fetch_add(1, std::memory_order_relaxed);
    } else if (waited > max_wait_ns) {
        x->rx_late.fetch_add(1, std::memory_order_relaxed);
    } else {
        x->rx_frames.fetch_add(1, std::memory_order_relaxed);
        fn(ctx, f);
    }
}

// Whether the frame at a receive position may go ahead (rx_order.h).
bool small_at(void* ctx, uint32_t pos)
{
    const Queue& q = *static_cast<const Queue*>(ctx);
    const xdp_desc d = static_cast<const xdp_desc*>(q.rx.desc)[pos & q.rx.mask];
    PioFrame f;
    return xsk_desc_frame(q.umem, RX_BYTES, CHUNK, d.addr, d.len, &f) && f.len >= sizeof(XskStamp) &&
           rx_small_whole(f.data + sizeof(XskStamp), f.len - sizeof(XskStamp));
}

} // namespace

size_t xsk_take(Xsk* x, size_t max, int64_t max_wait_ns, pio_deliver fn, void* ctx)
{
    size_t n = 0;
    timespec now{};
    bool have_now = false;
    const size_t nq = x->queues.size();
    for (size_t k = 0; k < nq && n < max; k++) {
        Queue& q = x->queues[(x->next_queue + k) % nq];
        const uint32_t cons = *q.rx.consumer;
        const uint32_t prod = load_acq(q.rx.producer);
        const uint32_t avail = prod - cons;
        const uint32_t take = avail < max - n ? avail : static_cast<uint32_t>(max - n);
        if (take == 0)
            continue;
        if (!have_now) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            have_now = true;
        }
        const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        const auto* rx = static_cast<const xdp_desc*>(q.rx.desc);
        rx_order_plan(&q.order, cons, take, prod, small_at, &q);
        for (const uint32_t pos : q.order.plan)
            take_one(x, q, rx[pos & q.rx.mask], now_ns, max_wait_ns, fn, ctx);
        // The take's buffers go back in ring order (those that went ahead
        // stay out until then), whatever the descriptor said; one that
        // named no buffer of ours still gives back a slot's worth.
        auto* fill = static_cast<uint64_t*>(q.fill.desc);
        const uint32_t fprod = *q.fill.producer;
        for (uint32_t i = 0; i < take; i++) {
            const uint64_t addr = rx[(cons + i) & q.rx.mask].addr;
            const uint64_t base = addr < RX_BYTES ? addr - addr % CHUNK : 0;
            fill[(fprod + i) & q.fill.mask] = base;
        }
        store_rel(q.rx.consumer, cons + take);
        store_rel(q.fill.producer, fprod + take);
        n += take;
    }
    if (nq > 1)
        x->next_queue = (x->next_queue + 1) % nq;
    return n;
}

bool xsk_fits(size_t len) { return len > 0 && len <= CHUNK; }

namespace {

// Send buffers whose frames are gone.
void reap(Queue& q)
{
    const uint32_t cons = *q.comp.consumer;
    const uint32_t done = load_acq(q.comp.producer) - cons;
    const auto* comp = static_cast<const uint64_t*>(q.comp.desc);
    for (uint32_t i = 0; i < done; i++) {
        const uint64_t a = comp[(cons + i) & q.comp.mask];
        // Only our own send buffers go back on the list.
        if (a >= RX_BYTES && a < UMEM_SIZE && q.tx_free.size() < TX_CHUNKS)
            q.tx_free.push_back(a - a % CHUNK);
    }
    store_rel(q.comp.consumer, cons + done);
}

// Has the host kernel send what the send ring holds; *dropped counts the
// frames the device refused (EBUSY: it is down, say), which the host
// kernel takes off the ring and gives back, and *dropped_bytes their
// bytes. 0, -EAGAIN when frames are
// still on the ring after every try, or the -errno that stops all sends
// (the socket lost its interface).
int kick(Queue& q, unsigned long* dropped, unsigned long* dropped_bytes)
{
    const auto* tx = static_cast<const xdp_desc*>(q.tx.desc);
    for (int tries = 0; tries < TX_TRIES; tries++) {
        if (load_acq(q.tx.consumer) == *q.tx.producer)
            return 0;
        if (sendto(q.tx_fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) >= 0)
            continue;
        if (errno == EBUSY) {
            // The refused frame is the last one the call took off.
            ++*dropped;
            *dropped_bytes += tx[(load_acq(q.tx.consumer) - 1) & q.tx.mask].len;
        } else if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS)
            return -errno;
    }
    return load_acq(q.tx.consumer) == *q.tx.producer ? 0 : -EAGAIN;
}

} // namespace

int xsk_send(Xsk* x, const iovec* frames, size_t n)
{
    Queue& q = x->queues[0];
    const unsigned long errors_before = x->tx_errors.load(std::memory_order_relaxed);
    int first_err = 0;
    auto* tx = static_cast<xdp_desc*>(q.tx.desc);
    size_t i = 0;
    unsigned long dropped = 0, dropped_bytes = 0, put_bytes = 0;
    // Frames left on the ring by a send the socket refused (the interface
    // is down, or gone): while it still refuses them, the new ones are
    // lost at once and counted, not queued behind them for later.
    if (load_acq(q.tx.consumer) != *q.tx.producer) {
        const int rc = kick(q, &dropped, &dropped_bytes);
        if (rc < 0 && rc != -EAGAIN) {
            x->tx_errors.fetch_add(n, std::memory_order_relaxed);
            return rc;
        }
    }
    while (i < n) {
        reap(q);
        // Every buffer is in flight: the host kernel gives them back as
        // the peer takes the frames. Not when the socket cannot send at
        // all: then the frames are lost at once, and counted.
        int stuck = 0;
        for (int tries = 0; q.tx_free.empty() && tries < TX_TRIES; tries++) {
            if (tries >= 16) {
                timespec pause{0, 10000};
                nanosleep(&pause, nullptr);
            }
            stuck = kick(q, &dropped, &dropped_bytes);
            reap(q);
            if (stuck < 0 && stuck != -EAGAIN)
                break;
        }
        uint32_t prod = *q.tx.producer;
        const uint32_t room = TX_CHUNKS - (prod - load_acq(q.tx.consumer));
        uint32_t put = 0;
        while (i < n && put < room && !q.tx_free.empty()) {
            const iovec& fr = frames[i++];
            if (!xsk_fits(fr.iov_len)) {
                x->tx_errors.fetch_add(1, std::memory_order_relaxed);
                if (!first_err)
                    first_err = -EMSGSIZE;
                continue;
            }
            const uint64_t a = q.tx_free.back();
            q.tx_free.pop_back();
            std::memcpy(q.umem + a, fr.iov_base, fr.iov_len);
            tx[prod & q.tx.mask] = xdp_desc{a, static_cast<uint32_t>(fr.iov_len), 0};
            prod++;
            put++;
            put_bytes += fr.iov_len;
        }
        store_rel(q.tx.producer, prod);
        const int rc = kick(q, &dropped, &dropped_bytes);
        if (rc < 0 && rc != -EAGAIN) {
            if (!first_err)
                first_err = rc;
        }
        x->tx_frames.fetch_add(put, std::memory_order_relaxed);
        if (put == 0 && i < n) {
            // No buffer came back in all those tries: the host kernel
            // holds them all; this frame is lost and counted.
            x->tx_errors.fetch_add(1, std::memory_order_relaxed);
            if (!first_err)
                first_err = stuck < 0 ? stuck : rc < 0 ? rc : -ENOBUFS;
            i++;
        }
    }
    // Frames the device refused were counted as sent when they went on
    // the ring.
    x->tx_bytes.fetch_add(put_bytes, std::memory_order_relaxed);
    if (dropped) {
        x->tx_frames.fetch_sub(dropped, std::memory_order_relaxed);
        x->tx_bytes.fetch_sub(dropped_bytes, std::memory_order_relaxed);
        x->tx_errors.fetch_add(dropped, std::memory_order_relaxed);
        if (!first_err)
            first_err = -EBUSY;
    }
    // A send the host refused with its frames still on the ring (they may
    // leave once the interface is back) counts as one error, so that the
    // failure the wire reports is never missing from the counts.
    if (first_err && x->tx_errors.load(std::memory_order_relaxed) == errors_before)
        x->tx_errors.fetch_add(1, std::memory_order_relaxed);
    return first_err;
}

XskStats xsk_stats(Xsk* x)
{
    unsigned long drops = 0, waiting = 0;
    for (Queue& q : x->queues) {
        xdp_statistics st{};
        socklen_t len = sizeof st;
        if (getsockopt(q.fd, SOL_XDP, XDP_STATISTICS, &st, &len) == 0)
            q.drops_seen = st.rx_dropped + st.rx_invalid_descs + st.rx_ring_full;
        drops += q.drops_seen;
        waiting += load_acq(q.rx.producer) - *q.rx.consumer;
    }
    return {x->rx_frames.load(), x->rx_bad.load(),   x->rx_late.load(),  drops, waiting,
            x->tx_frames.load(), x->tx_bytes.load(), x->tx_errors.load()};
}
