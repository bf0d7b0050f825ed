// quvd's way out to the devices: the frames the module sends inside a
// reader's softirq section are held until the section ends, then a writer
// thread puts them out. Every frame must leave byte for byte, none lost, and
// in the order the module sent it (the order of the processor lock), also
// when several threads send to one device.
//
// The queue's source is compiled into this test directly: it is part of the
// daemon, not of a library.
#include "../src/host/batch.cpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A device's I/O that records what it is given.
struct Sink {
    std::mutex lock;
    std::vector<std::vector<u8>> frames;
};

void sink_io(void* ctx, const iovec* frames, size_t n)
{
    Sink* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->lock);
    for (size_t i = 0; i < n; i++) {
        const u8* p = static_cast<const u8*>(frames[i].iov_base);
        s->frames.emplace_back(p, p + frames[i].iov_len);
    }
}

// The bytes of frame tag: pre bytes of header, then len bytes of data.
std::vector<u8> pattern(u32 tag, size_t total)
{
    std::vector<u8> v(total);
    for (size_t i = 0; i < total; i++)
        v[i] = static_cast<u8>((tag * 131 + i * 7) ^ (tag >> 8));
    return v;
}

// A buffer holding pattern(tag) with its data pre bytes in (the mac header
// before it, as eth_type_trans leaves it) and the last nonlinear bytes in a
// fragment.
sk_buff* make_frame(u32 tag, unsigned int pre, unsigned int len, unsigned int nonlinear)
{
    sk_buff* skb = kernel_host_alloc_skb(64 + pre + len);
    skb_reserve(skb, static_cast<int>(64 + pre));
    std::vector<u8> bytes = pattern(tag, pre + len);
    std::memcpy(skb->data - pre, bytes.data(), pre);
    skb->mac_header = skb->data - pre;
    std::memcpy(skb_put(skb, len), bytes.data() + pre, len);
    if (nonlinear)
        kernel_skb_make_nonlinear(skb, nonlinear);
    return skb;
}

void send(OutDev* d, u32 tag, unsigned int pre, unsigned int len, unsigned int nonlinear)
{
    sk_buff* skb = make_frame(tag, pre, len, nonlinear);
    batch_frame(d, skb, pre);
    kfree_skb(skb);
}

struct Shape {
    unsigned int pre, len, nonlinear;
};

// Frames through a section and around it: held until the section ends,
// then out in order and byte-exact (header bytes before the data, fragments
// gathered); nothing left allocated.
TEST(QuvdBatch, FramesLeaveWholeAndInOrderAfterTheSection)
{
    constexpr Shape shapes[] = {
        {0, 60, 0},    // a short wire frame
        {14, 1500, 0}, // a frame for the TAP, its Ethernet header pulled off
        {0, 1514, 700}, // a non-linear frame: the fragment must be gathered
        {14, 46, 20},
        {0, 9000, 0}, // longer than any ring slot would be
    };
    const long skbs_before = kernel_get_counts().skbs;
    Sink sink;
    OutDev* d = batch_dev_new(sink_io, &sink);
    std::vector<std::vector<u8>> expect;
    u32 tag = 1;
    auto frame = [&](const Shape& s) {
        send(d, tag, s.pre, s.len, s.nonlinear);
        expect.push_back(pattern(tag++, s.pre + s.len));
    };

    frame(shapes[0]); // outside a section: straight to the queue
    kernel_softirq_enter();
    batch_begin();
    for (const Shape& s : shapes)
        frame(s);
    batch_begin(); // a nested section (a handler that transmits) only counts
    frame(shapes[1]);
    batch_end();
    {
        std::lock_guard<std::mutex> g(sink.lock);
        EXPECT_LE(sink.frames.size(), 1u) << "frames of an open section were written";
    }
    batch_end();
    kernel_softirq_exit();
    batch_send();
    frame(shapes[2]);

    EXPECT_EQ(batch_dev_free(d), 0u);
    EXPECT_EQ(sink.frames, expect);
    EXPECT_EQ(kernel_get_counts().skbs, skbs_before);
}

// Two readers' sections and a third thread's direct sends on one device:
// the frames leave in the order the module sent them under the processor
// lock, each thread's own frames in their order.
TEST(QuvdBatch, ConcurrentSendersKeepTheProcessorLockOrder)
{
    constexpr int SECTIONS = 300;
    constexpr int PER_SECTION = 6;
    Sink sink;
    OutDev* d = batch_dev_new(sink_io, &sink);
    std::vector<u32> sent; // tags in processor-lock order; under the lock
    auto section_sender = [&](u32 base) {
        for (int s = 0; s < SECTIONS; s++) {
            kernel_softirq_enter();
            batch_begin();
            for (int i = 0; i < PER_SECTION; i++) {
                const u32 tag = base + static_cast<u32>(s * PER_SECTION + i);
                send(d, tag, 0, 64 + (tag % 200), tag % 3 == 0 ? 16 : 0);
                sent.push_back(tag);
            }
            batch_end();
            kernel_softirq_exit();
            batch_send();
        }
    };
    auto direct_sender = [&](u32 base) {
        for (int i = 0; i < SECTIONS; i++) {
            kernel_softirq_enter(); // as dev_queue_xmit runs
            const u32 tag = base + static_cast<u32>(i);
            send(d, tag, 0, 80, 0);
            sent.push_back(tag);
            kernel_softirq_exit();
        }
    };
    std::thread a(section_sender, 0x10000u), b(section_sender, 0x20000u), c(direct_sender, 0x30000u);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(batch_dev_free(d), 0u);

    ASSERT_EQ(sink.frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        const u32 tag = sent[i];
        const size_t len = tag >= 0x30000u ? 80 : 64 + (tag % 200);
        ASSERT_EQ(sink.frames[i], pattern(tag, len)) << "frame " << i << " (tag " << std::hex << tag << ")";
    }
}

// Input waiting for the processor runs at the end of any other section:
// a reader whose own thread never gets the processor still has its frames
// sent, in the section's batch and after the section's own frames; the
// section's own source is not run again, and a removed source is not run.
struct Waiting {
    OutDev* d;
    std::vector<u32> tags; // waiting input; under the processor lock
    int runs = 0;
};

void run_waiting(void* ctx)
{
    Waiting* w = static_cast<Waiting*>(ctx);
    w->runs++;
    // One budget: two frames.
    for (int k = 0; k < 2 && !w->tags.empty(); k++) {
        send(w->d, w->tags.front(), 0, 100, 0);
        w->tags.erase(w->tags.begin());
    }
}

TEST(QuvdBatch, WaitingInputRunsAtTheEndOfOtherSections)
{
    Sink sink;
    OutDev* d = batch_dev_new(sink_io, &sink);
    Waiting other{d, {0x100, 0x101, 0x102}}, self{d, {0x200}};
    InputSource other_src{run_waiting, &other}, self_src{run_waiting, &self};
    ASSERT_TRUE(input_source_add(&other_src));
    ASSERT_TRUE(input_source_add(&self_src));

    batch_section([&] {
        send(d, 1, 0, 60, 0);
        input_run_waiting(&self_src);
    });
    EXPECT_EQ(self.runs, 0) << "a section ran its own source again";
    EXPECT_EQ(other.runs, 1);
    batch_section([&] {
        send(d, 2, 0, 60, 0);
        input_run_waiting(&self_src);
    });
    input_source_remove(&other_src);
    batch_section([&] {
        send(d, 3, 0, 60, 0);
        input_run_waiting(&self_src);
    });
    EXPECT_EQ(other.runs, 2) << "a removed source was run";
    input_source_remove(&self_src);

    EXPECT_EQ(batch_dev_free(d), 0u);
    const std::vector<std::vector<u8>> expect = {pattern(1, 60),      pattern(0x100, 100), pattern(0x101, 100),
                                                 pattern(2, 60),      pattern(0x102, 100), pattern(3, 60)};
    EXPECT_EQ(sink.frames, expect);
}

} // namespace
