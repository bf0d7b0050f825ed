// Concurrency stress, meant for the ThreadSanitizer build (make tsan-test):
// everything that can run at once on the unit runs at once, from its own
// thread, for a fixed number of iterations.
//
//   - one thread receives frames on eth1, as the receive softirq would:
//     management messages, HMB frames, EAPoL frames for the unit, data
//     frames in clear, protected under either key, compressed, split in two
//     halves, and lone halves that never find their partner;
//   - one thread runs timer passes (the fragment store's scour);
//   - a reader blocks on each of the three frame devices, and a second file
//     of each device polls and reads when readable (so that two readers race
//     for the last frame);
//   - writers send management messages, HMB frames, EAPoL frames and data
//     frames from the stack;
//   - one thread installs and clears keys and switches compression, another
//     signs up for and off asynchronous notification;
//   - one thread reads the endpoint table while frames are learned.
//
// Afterwards every frame is accounted for: each frame received is read by
// a reader, passed up the stack, or dropped with its log line; each frame
// written is on the wire or refused with its log line. Nothing deadlocks:
// a watchdog stops the program if the run does not end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "frames.h"
#include "quv/quv_ioctl.h"
#include "quvchr.h"
#include "simhost.h"

namespace {

const Mac kPeer = mac("02:00:00:00:00:01");
const Mac kLone = mac("02:00:00:00:00:77");
const Mac kBcast = mac("ff:ff:ff:ff:ff:ff");
const Mac kRadio = mac("02:00:00:00:00:5a");
constexpr std::uint8_t kKey1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint8_t kKey2[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Iterations per thread: a few seconds under ThreadSanitizer.
constexpr int kRounds = 400;     // receive rounds, each a mix of frames
constexpr int kBurstEvery = 100; // rounds between bursts that overfill the queues
constexpr int kBurst = 40;       // frames per device in a burst (queues hold 30)
constexpr int kWrites = 800;     // per writer
constexpr int kKeyChanges = 800;
constexpr int kTimerPasses = 8000; // one tick each
constexpr int kTableReads = 400;
// Data frames of text, numbered at their first body byte.
constexpr std::uint16_t kTextType = 0x88B5;

// A 4-byte sequence number at a fixed place makes every frame unique.
Bytes numbered(std::size_t n, std::uint32_t seq, std::uint8_t fill)
{
    Bytes b = filled(n, fill);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return b;
}
std::uint32_t number_at(const Bytes& b, std::size_t off)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && off + i < b.size(); ++i)
        v |= static_cast<std::uint32_t>(b[off + i]) << (8 * i);
    return v;
}

Bytes mgmt_wire(std::uint32_t seq)
{
    Bytes rec = numbered(QUVMGMT_MSG_LEN, seq, 0);
    rec[0] = 0;
    rec[1] = 1;
    std::memcpy(&rec[15], kBcast.data(), 6);
    // The sequence number moves behind the addresses.
    for (int i = 0; i < 4; ++i)
        rec[21 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    rec[2] = 0;
    std::memset(&rec[3], 0, 12);
    TunnelHdr h;
    h.dst = kBcast;
    h.src = kPeer;
    h.type = 0xD1;
    h.subtype = 0x5C;
    return tunnel_frame(h, concat(rec, Bytes(20, 0)));
}
Bytes hmb_wire(std::uint32_t seq)
{
    TunnelHdr h;
    h.dst = kRadio;
    h.src = kPeer;
    h.type = 0xAC;
    h.subtype = 0xE5;
    return tunnel_frame(h, numbered(64, seq, 0x5E));
}
Bytes clear_wire(const Bytes& frame, std::uint8_t subtype = 0xE0)
{
    TunnelHdr h;
    std::copy(frame.begin(), frame.begin() + 6, h.dst.begin());
    std::copy(frame.begin() + 6, frame.begin() + 12, h.src.begin());
    h.subtype = subtype;
    return tunnel_frame(h, frame);
}
Bytes text(std::size_t n, std::uint32_t seq)
{
    static const char kWords[] = "all work and no play makes a dull unit ";
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(kWords[i % (sizeof kWords - 1)]);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return b;
}

// The tunnel frames that a peer with these settings sends for each frame.
std::vector<std::vector<Bytes>> peer_sends(bool encrypt, bool compress, const std::uint8_t* key,
                                           const std::vector<Bytes>& frames)
{
    SimHost peer;
    EXPECT_EQ(peer.mgmt_ioctl(QUVMGMT_IOC_SET_IF), 0);
    peer.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON);
    std::uint8_t v = encrypt;
    peer.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &v);
    v = compress;
    peer.mgmt_ioctl(QUVMGMT_IOC_SET_COMPRESS, &v);
    if (key) {
        SimFile sec(QUVSEC_MAJOR_NUM);
        quvsec_key rec{};
        std::memcpy(rec.key, key, 16);
        EXPECT_EQ(sec.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
    }
    std::vector<std::vector<Bytes>> out;
    for (const Bytes& f : frames) {
        peer.stack_xmit(f);
        out.push_back(peer.take_tx());
    }
    return out;
}

std::size_t count_lines(const SimHost& sim, const std::string& prefix)
{
    std::size_t n = 0;
    for (const std::string& l : sim.log())
        if (l.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

// While set, readers take nothing new, so that a burst overfills queues.
std::atomic<bool> gHoldReaders{false};

// A thread that reads a frame device until told to stop. A stop is a
// signal: the reader may be asleep in the module.
class Reader {
public:
    Reader(SimFile& f, bool poll_first) : f_(f), poll_first_(poll_first)
    {
        th_ = std::thread([this] { run(); });
    }
    // Ends the reader: raises signals on its task until it has left.
    void stop()
    {
        stop_.store(true);
        while (!finished_.load()) {
            if (task_struct* t = task_.load())
                kernel_signal_task(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        released_.store(true);
        th_.join();
    }
    std::vector<Bytes> frames; // read while running; safe after stop()
    long zero_reads = 0;
    // Wake-ups seen by the poller's hook on the device's wait queue.
    long wakeups() const { return hook_.woken.load(); }

private:
    // A poll table as a front end keeps one: the first poll hangs a hook on
    // the device's wait queue, which every wake-up calls.
    struct Hook {
        wait_queue_entry entry{};
        wait_queue_head_t* queue = nullptr;
        std::atomic<long> woken{0};
    };
    static void hook_woken(wait_queue_entry* e) { static_cast<Hook*>(e->private_data)->woken++; }
    static void hook_register(file*, wait_queue_head_t* q, poll_table_struct* pt)
    {
        Hook* h = static_cast<Hook*>(pt->private_data);
        if (h->queue)
            return;
        h->queue = q;
        h->entry.func = &Reader::hook_woken;
        h->entry.private_data = h;
        add_wait_queue(q, &h->entry);
    }
    unsigned int poll_with_hook()
    {
        poll_table pt{&Reader::hook_register, &hook_};
        return kernel_chrdev_poll(f_.filp(), &pt);
    }

    void run()
    {
        task_.store(kernel_current());
        while (!stop_.load()) {
            if (gHoldReaders.load()) {
                std::this_thread::yield();
                continue;
            }
            if (poll_first_ && !(poll_with_hook() & POLLIN)) {
                std::this_thread::yield();
                continue;
            }
            Bytes out;
            long n = f_.read(4096, &out);
            if (n == -ERESTARTSYS) {
                kernel_clear_signal(kernel_current());
                continue;
            }
            if (n > 0)
                frames.push_back(std::move(out));
            else
                ++zero_reads;
        }
        kernel_clear_signal(kernel_current());
        if (hook_.queue)
            remove_wait_queue(hook_.queue, &hook_.entry);
        finished_.store(true);
        // The task must outlive every signal the stopper raises.
        while (!released_.load())
            std::this_thread::yield();
    }
    SimFile& f_;
    bool poll_first_;
    Hook hook_;
    std::thread th_;
    std::atomic<task_struct*> task_{nullptr};
    std::atomic<bool> stop_{false}, finished_{false}, released_{false};
};

// Stops the program when the run does not end: a deadlock.
class Watchdog {
public:
    explicit Watchdog(int seconds)
    {
        th_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lk(mu_);
            if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "stress: no progress after %d s, deadlock?\n", seconds);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        th_.join();
    }

private:
    std::thread th_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

TEST(Stress, EverythingAtOnceLosesNothingUnlogged)
{
    // Frames made beforehand by peers: data under either key, compressed,
    // and split in two.
    Mac unit{};
    {
        SimHost probe;
        std::memcpy(unit.data(), probe.quv0()->dev_addr, 6);
    }
    auto data = [&](std::uint32_t seq, std::size_t n) {
        return eth_frame(unit, kPeer, 0x0800, ipv4_packet({10, 0, 0, 5}, {10, 0, 0, 9}, 17, numbered(n, seq, 0xDA)));
    };
    std::vector<Bytes> under1, under2, packed, big;
    for (int r = 0; r < kRounds; ++r) {
        under1.push_back(data(0x10000 + r, 100));
        under2.push_back(data(0x20000 + r, 100));
        packed.push_back(eth_frame(unit, kPeer, kTextType, text(900, 0x30000 + r)));
        big.push_back(data(0x40000 + r, 1480));
    }
    auto wire1 = peer_sends(true, false, kKey1, under1);
    auto wire2 = peer_sends(true, false, kKey2, under2);
    auto wirez = peer_sends(false, true, nullptr, packed);
    auto wireb = peer_sends(false, false, nullptr, big);

    SimHost sim;
    ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_SET_IF), 0);
    sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON);
    std::uint8_t on = 1;
    sim.mgmt_ioctl(QUVMGMT_IOC_SET_ENCRYPT, &on);
    // The peers send clear (compressed and split) frames beside protected
    // ones, as during a change of the encryption setting.
    sim.mgmt_ioctl(QUVMGMT_IOC_SET_ACCEPT_CLEAR, &on);
    sim.mgmt_ioctl(QUVMGMT_IOC_SET_SEQADDR, kRadio.data());
    // sKey2 key 2, sKey key 1.
    {
        SimFile sec(QUVSEC_MAJOR_NUM);
        for (const std::uint8_t* k : {kKey2, kKey1}) {
            quvsec_key rec{};
            std::memcpy(rec.key, k, 16);
            ASSERT_EQ(sec.ioctl(QUVSEC_IOC_SET_KEY, &rec), 0);
        }
    }

    SimFile mgmtA(QUVMGMT_MAJOR_NUM), mgmtB(QUVMGMT_MAJOR_NUM);
    SimFile secA(QUVSEC_MAJOR_NUM), secB(QUVSEC_MAJOR_NUM);
    SimFile hmbA(QUVHMB_MAJOR_NUM), hmbB(QUVHMB_MAJOR_NUM);
    SimFile epdb(QUVEPDB_MAJOR_NUM);
    for (SimFile* f : {&mgmtA, &mgmtB, &secA, &secB, &hmbA, &hmbB, &epdb})
        ASSERT_TRUE(f->is_open());
    sim.clear_log();

    std::atomic<long> mgmt_in{0}, hmb_in{0}, eapol_in{0}, data_in{0};
    std::atomic<long> mgmt_w{0}, hmb_w{0}, sec_w{0}, stack_w{0}, lone_in{0};
    // A split pair arrives within one tick, as two halves do on a wire.
    std::mutex pair_mu;
    {
        Watchdog dog(120);
        std::vector<Reader*> readers = {new Reader(mgmtA, false), new Reader(secA, false), new Reader(hmbA, false),
                                        new Reader(mgmtB, true),  new Reader(secB, true),  new Reader(hmbB, true)};
        std::vector<std::thread> th;

        th.emplace_back([&] { // the receive softirq
            std::uint32_t burst_seq = 0x80000;
            for (int r = 0; r < kRounds; ++r) {
                if (r % kBurstEvery == kBurstEvery - 1) {
                    gHoldReaders.store(true);
                    for (int i = 0; i < kBurst; ++i, ++burst_seq) {
                        sim.inject_rx(mgmt_wire(burst_seq));
                        sim.inject_rx(hmb_wire(burst_seq));
                        sim.inject_rx(clear_wire(eth_frame(unit, kPeer, 0x888E, numbered(60, burst_seq, 0xEA)), 0xEE));
                        ++mgmt_in;
                        ++hmb_in;
                        ++eapol_in;
                    }
                    gHoldReaders.store(false);
                }
                sim.inject_rx(mgmt_wire(r));
                ++mgmt_in;
                sim.inject_rx(hmb_wire(r));
                ++hmb_in;
                sim.inject_rx(clear_wire(eth_frame(unit, kPeer, 0x888E, numbered(60, 0x50000 + r, 0xEA)), 0xEE));
                ++eapol_in;
                sim.inject_rx(clear_wire(data(0x60000 + r, 60)));
                for (const auto* w : {&wire1, &wire2, &wirez})
                    for (const Bytes& f : (*w)[r])
                        sim.inject_rx(f);
                data_in += 4;
                {
                    std::lock_guard<std::mutex> g(pair_mu);
                    const auto& halves = wireb[r];
                    if (r & 1)
                        for (auto it = halves.rbegin(); it != halves.rend(); ++it)
                            sim.inject_rx(*it);
                    else
                        for (const Bytes& f : halves)
                            sim.inject_rx(f);
                }
                ++data_in;
                // A lone half from another source, never completed.
                TunnelHdr h;
                h.dst = unit;
                h.src = kLone;
                h.frag_id = static_cast<std::uint16_t>(1 + r);
                h.part = static_cast<std::uint8_t>(r & 1);
                sim.inject_rx(tunnel_frame(h, numbered(200, 0x70000 + r, 0x10)));
                ++lone_in;
            }
        });
        th.emplace_back([&] { // timer passes
            for (int i = 0; i < kTimerPasses; ++i) {
                std::lock_guard<std::mutex> g(pair_mu);
                sim.advance(1);
            }
        });
        th.emplace_back([&] { // management and HMB writers
            for (int i = 0; i < kWrites; ++i) {
                Bytes rec(QUVMGMT_MSG_LEN, 0);
                rec[1] = 1;
                std::memcpy(&rec[15], kBcast.data(), 6);
                if (mgmtB.write(rec) == QUVMGMT_MSG_LEN)
                    ++mgmt_w;
                if (hmbB.write(numbered(50, i, 0x4B)) == 50)
                    ++hmb_w;
            }
        });
        th.emplace_back([&] { // security writer and the stack
            for (int i = 0; i < kWrites; ++i) {
                if (secB.write(eth_frame(kPeer, unit, 0x888E, numbered(40, i, 0x5C))) == 54)
                    ++sec_w;
                if (sim.stack_xmit(eth_frame(kPeer, unit, 0x0800, text(300, i))) == 0)
                    ++stack_w;
            }
        });
        th.emplace_back([&] { // keys and compression
            quvsec_key k1{}, k2{};
            std::memcpy(k1.key, kKey1, 16);
            std::memcpy(k2.key, kKey2, 16);
            for (int i = 0; i < kKeyChanges; ++i) {
                // Mostly alternating keys, so that key 1 and key 2 are
                // both held; now and then a clear.
                if (i % 10 == 9)
                    secB.ioctl(QUVSEC_IOC_CLEAR_KEY);
                else
                    secB.ioctl(QUVSEC_IOC_SET_KEY, i & 1 ? &k2 : &k1);
                std::uint8_t c = i & 1;
                mgmtB.ioctl(QUVMGMT_IOC_SET_COMPRESS, &c);
            }
        });
        th.emplace_back([&] { // asynchronous-notification sign-ups
            for (int i = 0; i < kKeyChanges; ++i) {
                kernel_chrdev_fasync(mgmtB.filp(), 5, 1);
                kernel_chrdev_fasync(secB.filp(), 6, 1);
                kernel_chrdev_fasync(hmbB.filp(), 7, 1);
                kernel_chrdev_fasync(mgmtB.filp(), 5, 0);
                kernel_chrdev_fasync(secB.filp(), 6, 0);
                kernel_chrdev_fasync(hmbB.filp(), 7, 0);
            }
        });
        th.emplace_back([&] { // the endpoint table, and the status entry
            for (int i = 0; i < kTableReads; ++i) {
                Bytes out;
                long n = epdb.read(16 * 600, &out);
                EXPECT_GE(n, 16 * 256);
                EXPECT_EQ(n % 16, 0);
                epdb.poll();
                std::string status;
                EXPECT_EQ(kernel_proc_read("quv", &status), 0);
                EXPECT_NE(status.find("\nfragments_joined "), std::string::npos);
            }
        });
        for (std::thread& t : th)
            t.join();

        // Producers are done: let the readers empty the queues, then stop.
        EXPECT_FALSE(gHoldReaders.load());
        for (int i = 0; i < 5000; ++i) {
            if (!(mgmtA.poll() & POLLIN) && !(secA.poll() & POLLIN) && !(hmbA.poll() & POLLIN))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (Reader* r : readers)
            r->stop();

        // Account for every frame.
        auto read_of = [&](int a, int b) {
            std::vector<Bytes> all = readers[a]->frames;
            all.insert(all.end(), readers[b]->frames.begin(), readers[b]->frames.end());
            return all;
        };
        std::vector<Bytes> mgmt_read = read_of(0, 3), sec_read = read_of(1, 4), hmb_read = read_of(2, 5);
        for (int i = 3; i < 6; ++i)
            EXPECT_GT(readers[i]->wakeups(), 0) << "a poller's hook was never woken";
        for (Reader* r : readers)
            delete r;

        auto unique_numbers = [](const std::vector<Bytes>& frames, std::size_t off) {
            std::set<std::uint32_t> s;
            for (const Bytes& f : frames)
                s.insert(number_at(f, off));
            return s.size();
        };
        const std::size_t mgmt_full = count_lines(sim, "quvmgmt_rxdata: queue full");
        const std::size_t sec_full = count_lines(sim, "quvsec_rxdata: queue full");
        const std::size_t hmb_full = count_lines(sim, "quvhmb_rxdata: queue full");
        EXPECT_EQ(mgmt_read.size() + mgmt_full, static_cast<std::size_t>(mgmt_in.load()));
        EXPECT_EQ(sec_read.size() + sec_full, static_cast<std::size_t>(eapol_in.load()));
        EXPECT_EQ(hmb_read.size() + hmb_full, static_cast<std::size_t>(hmb_in.load()));
        EXPECT_EQ(unique_numbers(mgmt_read, 21), mgmt_read.size()) << "a management message read twice";
        EXPECT_EQ(unique_numbers(hmb_read, 0), hmb_read.size()) << "an HMB frame read twice";
        EXPECT_EQ(unique_numbers(sec_read, 14), sec_read.size()) << "an EAPoL frame read twice";
        for (const Bytes& m : mgmt_read)
            EXPECT_EQ(m.size(), static_cast<std::size_t>(QUVMGMT_MSG_LEN));

        // Data: delivered, or refused under both keys with its line. Lone
        // halves are never delivered.
        std::vector<Bytes> up = sim.take_stack_rx();
        const std::size_t decrypt_failed = count_lines(sim, "frameproc_rx: decrypt FAILED with key2");
        EXPECT_EQ(up.size() + decrypt_failed, static_cast<std::size_t>(data_in.load()));
        std::set<std::uint32_t> seen;
        for (const Bytes& f : up) {
            ASSERT_GE(f.size(), 46u);
            std::uint32_t seq = number_at(f, be16(f, 12) == 0x0800 ? 34 : 14);
            EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " delivered twice";
            EXPECT_NE(seq >> 16, 7u) << "a lone half was delivered";
        }

        // Transmit: on the wire, or refused (no key) with its line.
        const std::size_t refused = count_lines(sim, "genquv_txethframe: Error sending frame to frameproc, code = -14");
        std::vector<Bytes> tx = sim.take_tx();
        EXPECT_EQ(mgmt_w.load(), kWrites);
        EXPECT_EQ(hmb_w.load(), kWrites);
        EXPECT_EQ(sec_w.load(), kWrites);
        EXPECT_EQ(stack_w.load(), kWrites);
        EXPECT_EQ(tx.size() + refused, static_cast<std::size_t>(mgmt_w + hmb_w + sec_w + stack_w));

        std::printf("stress: received %ld management, %ld HMB, %ld EAPoL, %ld data, %ld lone halves; "
                    "read %zu/%zu/%zu (queue full %zu/%zu/%zu), up %zu, refused under both keys %zu; "
                    "sent %zu, refused without key %zu\n",
                    mgmt_in.load(), hmb_in.load(), eapol_in.load(), data_in.load(), lone_in.load(), mgmt_read.size(),
                    hmb_read.size(), sec_read.size(), mgmt_full, hmb_full, sec_full, up.size(), decrypt_failed,
                    tx.size(), refused);
    }
    // Lone halves expire; the rest goes at unload, which checks for leaks.
    sim.advance(500);
}

} // namespace
