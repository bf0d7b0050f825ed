// quvd's way out to the devices: what the module sends in a section leaves
// after it, byte for byte, none lost, each flow (the source whose section
// sent it, or other threads) in the order of the processor lock, also when
// another thread sends to the same device. A lone frame is written by the
// loop itself; under load a writer thread takes the frames, a flow with
// nothing queued goes ahead of a bulk flow's backlog, and a source whose
// section filled the writer's queue waits until there is room.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "egress.h"
#include "kernel/host.h"
#include "loop.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// A device that records what it is given, and can be held shut.
struct Sink {
    std::mutex lock;
    std::condition_variable open_cv;
    bool open = true;
    std::vector<Bytes> frames;
    std::atomic<int> by_loop{0}, by_writer{0};
    // Runs at the start of each write, given the number of writes before
    // and the frames of this one.
    std::function<void(int, size_t)> before_write;
    // Each write takes this long at least (a slow device), in µs.
    std::atomic<int> write_us{0};

    static void io(void* ctx, const iovec* frames, size_t n)
    {
        Sink* s = static_cast<Sink*>(ctx);
        const int calls = s->by_loop + s->by_writer;
        (loop_on_thread() ? s->by_loop : s->by_writer)++;
        if (s->before_write)
            s->before_write(calls, n);
        if (const int us = s->write_us)
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        std::unique_lock<std::mutex> g(s->lock);
        s->open_cv.wait(g, [s] { return s->open; });
        for (size_t i = 0; i < n; i++) {
            const u8* p = static_cast<const u8*>(frames[i].iov_base);
            s->frames.emplace_back(p, p + frames[i].iov_len);
        }
    }
    void set_open(bool o)
    {
        std::lock_guard<std::mutex> g(lock);
        open = o;
        open_cv.notify_all();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
};

// Frame number seq: 14 bytes that stand before skb->data (as a received
// frame's Ethernet header does once pulled), then len bytes, all derived
// from seq, so that a frame that is cut, mixed or doubled shows. The top
// byte of seq names the flow the test sends it in, the rest counts that
// flow's frames.
constexpr size_t PRE = 14;
constexpr u32 flow_seq(u32 flow, u32 i) { return flow << 24 | i; }
Bytes frame_bytes(u32 seq, size_t len)
{
    Bytes b(PRE + len);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<u8>(seq * 7 + i * 13);
    put_be32(b.data(), seq);
    return b;
}

// Under the processor lock (a section): sends frame number seq.
void send(Egress* d, u32 seq, size_t len, bool with_next = false)
{
    const Bytes b = frame_bytes(seq, len);
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(16 + b.size()));
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 16);
    std::memcpy(skb_put(skb, static_cast<unsigned int>(b.size())), b.data(), b.size());
    skb_pull(skb, PRE);
    egress_frame(d, skb, PRE, with_next);
}

// A source whose every poll sends `per_poll` frames of `len` bytes while
// frames remain to be sent; numbers are taken under the processor lock, so
// they give the order the device must keep.
struct Sender {
    LoopSource src{};
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Egress* dev = nullptr;
    std::atomic<u32>* next = nullptr;
    std::atomic<int> left{0};
    std::atomic<int> per_poll{1};
    std::atomic<size_t> len{100};
    std::atomic<int> polls{0};
    std::atomic<u32> own{0}; // with next null: the sender's own count
    // Each section: one frame, then pairs sent as a split frame's halves.
    bool pairs = false;
    u32 flow = 0;

    explicit Sender(u32 flow_id = 0) : flow(flow_id)
    {
        src.name = "sender";
        src.fd = fd;
        src.poll = poll;
        src.ctx = this;
    }
    ~Sender() { close(fd); }
    void go(int frames)
    {
        left = frames;
        const u64 one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), 8);
    }
    static LoopPoll poll(void* ctx)
    {
        Sender* s = static_cast<Sender*>(ctx);
        s->polls++;
        u64 v;
        (void)!read(s->fd, &v, sizeof v);
        for (int i = 0; i < s->per_poll && s->left > 0; i++, s->left--)
            send(s->dev, s->next ? (*s->next)++ : flow_seq(s->flow, s->own++), s->len,
                 s->pairs && i % 2 == 1 && i + 1 < s->per_poll && s->left > 1);
        return s->left > 0 ? LoopPoll::more : LoopPoll::done;
    }
};

class EgressTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(loop_init(), 0);
        loop_start();
        dev = egress_new(Sink::io, &sink, "test", GetParam());
        s.dev = dev;
        s.next = &next;
        ASSERT_EQ(loop_add(&s.src), 0);
    }
    void TearDown() override
    {
        loop_stop();
        if (dev) {
            EXPECT_EQ(egress_free(dev), 0u);
        }
        EXPECT_EQ(kernel_get_counts().skbs, 0) << "buffers left behind";
    }
    // Every frame 0..n-1 arrived once, whole, in number order.
    void expect_all(u32 n)
    {
        ASSERT_EQ(sink.frames.size(), n);
        for (u32 i = 0; i < n; i++) {
            const Bytes& f = sink.frames[i];
            ASSERT_GE(f.size(), PRE) << "frame " << i;
            const u32 seq = get_be32(f.data());
            ASSERT_EQ(seq, i) << "out of order";
            ASSERT_EQ(f, frame_bytes(seq, f.size() - PRE)) << "frame " << i << " damaged";
        }
    }
    // Every flow f sent counts[f] frames (numbered by flow_seq): each
    // arrived once, whole, and in its flow's order.
    void expect_flows(const std::vector<u32>& counts)
    {
        std::vector<u32> seen(counts.size(), 0);
        for (size_t i = 0; i < sink.frames.size(); i++) {
            const Bytes& f = sink.frames[i];
            ASSERT_GE(f.size(), PRE) << "frame " << i;
            const u32 seq = get_be32(f.data());
            const u32 flow = seq >> 24;
            ASSERT_LT(flow, counts.size()) << "frame " << i << " of no flow";
            ASSERT_EQ(seq, flow_seq(flow, seen[flow])) << "frame " << i << " out of its flow's order";
            ASSERT_EQ(f, frame_bytes(seq, f.size() - PRE)) << "frame " << i << " damaged";
            seen[flow]++;
        }
        EXPECT_EQ(seen, counts) << "frames lost";
    }
    // Waits until x's polls stop (its output is full and it waits for
    // room), however slow the build; *stuck gets the polls it made. False
    // when they go on.
    static bool wait_until_held(const Sender& x, int* stuck)
    {
        return eventually([&] {
            const int before = x.polls;
            std::this_thread::sleep_for(50ms);
            *stuck = x.polls;
            return before > 2 && *stuck == before;
        });
    }
    // Where frame seq arrived, or -1.
    long index_of(u32 seq)
    {
        std::lock_guard<std::mutex> g(sink.lock);
        for (size_t i = 0; i < sink.frames.size(); i++)
            if (get_be32(sink.frames[i].data()) == seq)
                return static_cast<long>(i);
        return -1;
    }
    Sink sink;
    Egress* dev = nullptr;
    std::atomic<u32> next{0};
    Sender s;
};

TEST_P(EgressTest, FramesLeaveWholeInTheirFlowsOrderFromTheLoopAndOtherThreads)
{
    s.next = nullptr; // flow 0
    s.per_poll = 7;
    s.go(3000);
    // Meanwhile another thread sends in sections of its own, as a device
    // write makes the module send from a FUSE worker: its frames are one
    // flow, whether the loop takes them after its own section or after
    // the thread's wake-up.
    std::thread other([&] {
        for (u32 i = 0; i < 500; i++) {
            kernel_softirq_enter();
            send(dev, flow_seq(1, i), 60 + static_cast<size_t>(i % 50));
            kernel_softirq_exit();
        }
    });
    other.join();
    ASSERT_TRUE(eventually([&] { return sink.count() == 3500; }));
    loop_stop();
    egress_free(dev);
    dev = nullptr;
    expect_flows({3000, 500});
}

// Without a writer nothing waits to be overtaken: the loop writes each
// section's frames after it, in the order of the processor lock.
TEST(EgressLoopOnly, OneDeviceKeepsTheLockOrderOfAllItsFlows)
{
    ASSERT_EQ(loop_init(), 0);
    loop_start();
    Sink sink;
    Egress* dev = egress_new(Sink::io, &sink, "test", false);
    std::atomic<u32> next{0};
    Sender a, b;
    for (Sender* x : {&a, &b}) {
        x->dev = dev;
        x->next = &next;
        x->per_poll = 3;
        ASSERT_EQ(loop_add(&x->src), 0);
    }
    a.go(600);
    b.go(600);
    std::thread other([&] {
        for (int i = 0; i < 300; i++) {
            kernel_softirq_enter();
            send(dev, next++, 80);
            kernel_softirq_exit();
        }
    });
    other.join();
    ASSERT_TRUE(eventually([&] { return sink.count() == 1500; }));
    loop_stop();
    EXPECT_EQ(egress_free(dev), 0u);
    ASSERT_EQ(sink.frames.size(), 1500u);
    for (u32 i = 0; i < 1500; i++)
        ASSERT_EQ(get_be32(sink.frames[i].data()), i) << "out of order";
    EXPECT_EQ(kernel_get_counts().skbs, 0) << "buffers left behind";
}

TEST_P(EgressTest, WhatIsStillPendingAtFreeIsWrittenOut)
{
    loop_stop();
    kernel_softirq_enter();
    for (u32 i = 0; i < 10; i++)
        send(dev, next++, 1500);
    kernel_softirq_exit();
    EXPECT_EQ(egress_free(dev), 0u);
    dev = nullptr;
    expect_all(10);
}

INSTANTIATE_TEST_SUITE_P(WriterOrNot, EgressTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Writer" : "LoopOnly"; });

// A tick that falls in the same round as the sender rightly sends the frame
// through the writer (the loop is not idle then); the tick is kept out of
// the way so that only a fault can do so.
class EgressWriterTest : public EgressTest {
protected:
    void SetUp() override
    {
        setenv("QUVD_TICK_MS", "600000", 1);
        EgressTest::SetUp();
        unsetenv("QUVD_TICK_MS");
    }
};

TEST_P(EgressWriterTest, LoneFrameIsWrittenByTheLoopItself)
{
    for (u32 i = 0; i < 5; i++) {
        s.go(1);
        ASSERT_TRUE(eventually([&] { return sink.count() == i + 1; }));
    }
    EXPECT_EQ(sink.by_loop, 5);
    EXPECT_EQ(sink.by_writer, 0);
}

TEST_P(EgressWriterTest, FullQueueHoldsItsSourceUntilThereIsRoom)
{
    sink.set_open(false);
    s.per_poll = 40;
    s.len = 1500; // 60 KB a poll
    s.go(100000);
    // The writer is stuck in the first write; the queue fills and the
    // source waits instead of queueing without end. How soon it is full
    // depends on the build's speed (a ThreadSanitizer build is slow): its
    // polls must stop, within a bound, and stay stopped.
    int stuck = -1;
    ASSERT_TRUE(wait_until_held(s, &stuck)) << "the source kept running into a full queue";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.polls, stuck) << "the source kept running into a full queue";
    EXPECT_LT(stuck, 20);
    sink.set_open(true);
    ASSERT_TRUE(eventually([&] { return sink.count() == 100000; }, 20000ms)) << "the source never came back";
    EXPECT_GT(sink.by_writer, 0);
    loop_stop();
    egress_free(dev);
    dev = nullptr;
    expect_all(100000);
}

// The queue discipline: a bulk flow (the sender, flow 0) keeps the writer
// busy, held in its first write with a full queue behind it; then a
// second source sends now and then.
class EgressFlowTest : public EgressWriterTest {
protected:
    void SetUp() override
    {
        EgressWriterTest::SetUp();
        s.next = nullptr;
        sparse.dev = dev;
        sparse.per_poll = 1;
        sparse.len = 60;
        ASSERT_EQ(loop_add(&sparse.src), 0);
    }
    void TearDown() override
    {
        sink.set_open(true); // a failed case leaves no writer held
        EgressWriterTest::TearDown();
    }
    // The bulk flow's backlog: BULK frames, 40 a section, 60 KB each; the
    // writer holds the first section while the queue fills and the sender
    // waits.
    void fill_with_bulk()
    {
        sink.set_open(false);
        s.per_poll = SECTION;
        s.len = 1500;
        s.go(BULK);
        int stuck = -1;
        ASSERT_TRUE(wait_until_held(s, &stuck)) << "the bulk sender never waited for room";
    }
    void finish(const std::vector<u32>& counts)
    {
        u32 total = 0;
        for (u32 c : counts)
            total += c;
        ASSERT_TRUE(eventually([&] { return sink.count() == total; }, 20000ms)) << "frames lost";
        loop_stop();
        EXPECT_EQ(egress_free(dev), 0u);
        dev = nullptr;
        expect_flows(counts);
    }
    static constexpr int SECTION = 40;
    static constexpr u32 BULK = 2000;
    Sender sparse{1};
};

TEST_P(EgressFlowTest, SparseFrameGoesAheadOfABulkBacklog)
{
    fill_with_bulk();
    const int polls = sparse.polls; // its first poll, at loop_add, sent nothing
    sparse.go(1);
    ASSERT_TRUE(eventually([&] { return sparse.polls == polls + 1; }));
    std::this_thread::sleep_for(20ms); // the flush after its section
    sink.set_open(true);
    finish({BULK, 1});
    // It waited for the section being written and the rest of the bulk
    // flow's first turn (a quantum), not for the backlog of 9 or more
    // sections.
    const long at = index_of(flow_seq(1, 0));
    EXPECT_GE(at, SECTION);
    EXPECT_LE(at, 2 * SECTION);
}

// Once the bulk flow has had its first turn, a frame of a new flow waits
// for the write under way and no more: it is the next frame written, and
// that write is shorter than the bulk flow's sections.
TEST_P(EgressFlowTest, SparseFrameWaitsForTheWriteUnderWayOnly)
{
    constexpr int LATER = 40; // writes: the bulk flow is long past its first quantum
    std::atomic<long> done_before{-1};
    std::atomic<size_t> under_way{0};
    const int polls = sparse.polls;
    // A device slower than the sender: the bulk flow keeps a backlog.
    sink.write_us = 200;
    sink.before_write = [&](int calls, size_t n) {
        if (calls != LATER)
            return;
        // In the writer, at its write number LATER: the sparse frame comes
        // now, and is handed over before this write ends.
        sparse.go(1);
        EXPECT_TRUE(eventually([&] { return sparse.polls == polls + 1; }));
        std::this_thread::sleep_for(20ms);
        under_way = n;
        done_before = static_cast<long>(sink.count());
    };
    s.per_poll = SECTION;
    s.len = 1500;
    s.go(BULK);
    ASSERT_TRUE(eventually([&] { return done_before >= 0; }, 20000ms)) << "never got to write " << LATER;
    sink.write_us = 0;
    finish({BULK, 1});
    EXPECT_EQ(index_of(flow_seq(1, 0)), done_before + static_cast<long>(under_way));
    EXPECT_LT(under_way, static_cast<size_t>(SECTION));
}

TEST_P(EgressFlowTest, SparseSourceIsNotHeldByAQueueTheBulkFilled)
{
    fill_with_bulk();
    const int bulk_polls = s.polls;
    // Five sections of one frame each, all while the writer is held: the
    // source goes on (its flow holds little), the bulk one still waits,
    // and the five keep their order ahead of the backlog.
    const int polls = sparse.polls;
    sparse.go(5);
    ASSERT_TRUE(eventually([&] { return sparse.polls == polls + 5; })) << "the sparse source was held";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.polls, bulk_polls) << "the bulk source ran into the full queue";
    sink.set_open(true);
    finish({BULK, 5});
    const long at = index_of(flow_seq(1, 0));
    EXPECT_GE(at, SECTION);
    EXPECT_LE(at, 2 * SECTION);
    for (u32 i = 1; i < 5; i++)
        EXPECT_EQ(index_of(flow_seq(1, i)), at + static_cast<long>(i));
}

TEST_P(EgressFlowTest, TwoBulkFlowsTakeTurnsAndTheBoundHolds)
{
    // A second bulk flow joins the held writer's backlog: both wait for
    // room (the queue stays bounded), and once the writer runs they share
    // it a quantum at a time instead of the first one's backlog going
    // first.
    fill_with_bulk();
    sparse.per_poll = SECTION;
    sparse.len = 1500;
    const int polls = sparse.polls;
    sparse.go(BULK);
    int stuck = -1;
    ASSERT_TRUE(eventually([&] {
        const int before = sparse.polls;
        std::this_thread::sleep_for(50ms);
        stuck = sparse.polls;
        return before > polls && stuck == before;
    })) << "the second bulk sender never waited for room";
    // A section below its quantum, then one that reaches it.
    EXPECT_EQ(stuck - polls, 2) << "the second flow queued without bound";
    sink.set_open(true);
    finish({BULK, BULK});
    // Frame 0 of flow 1 comes after the held section and at most one more
    // turn of flow 0, not after flow 0's whole backlog.
    const long first = index_of(flow_seq(1, 0));
    EXPECT_GE(first, SECTION);
    EXPECT_LE(first, 3 * SECTION);
}

// The halves of a split frame share a chunk: two bulk flows take turns,
// and a turn never ends between a first half and its partner, wherever
// the halves fall against the chunks' size (each section starts with one
// frame sent whole, so a pair straddles the end of every full chunk).
TEST_P(EgressFlowTest, HalvesOfASplitFrameAreNeverParted)
{
    s.pairs = true;
    sparse.pairs = true;
    fill_with_bulk();
    sparse.per_poll = SECTION;
    sparse.len = 1500;
    sparse.go(BULK);
    std::this_thread::sleep_for(50ms);
    sink.set_open(true);
    finish({BULK, BULK});
    size_t turns = 0;
    for (size_t i = 0; i + 1 < sink.frames.size(); i++) {
        const u32 seq = get_be32(sink.frames[i].data());
        const u32 own = seq & 0xFFFFFF;
        const u32 at = own % SECTION;
        const bool first = at % 2 == 1 && at + 1 < SECTION && own + 1 < BULK;
        const u32 next = get_be32(sink.frames[i + 1].data());
        if (first) {
            ASSERT_EQ(next, seq + 1) << "frame " << i << ": a first half parted from its partner";
        }
        turns += (next >> 24) != (seq >> 24);
    }
    EXPECT_GT(turns, 10u) << "the flows did not take turns";
}

INSTANTIATE_TEST_SUITE_P(Writer, EgressWriterTest, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Writer, EgressFlowTest, ::testing::Values(true));

} // namespace
