// The module's frame paths on the simulation host, beside their floors and
// peers in the same run: memcpy of the frame, the raw LZO calls on the same
// frames. Frames go through the module on the tests' host (the stack
// transmits into quv0, tunnel frames arrive on eth1), with its captures off:
// the backends count and free what comes out, so the loop measures the
// module and the kernel layer, not the capture.
//
// Every benchmark also reports allocs/frame: the kernel layer's allocation
// count per iteration (the host's own buffers are not counted).
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frameproc.h"
#include "frames.h"
#include "genquv.h"
#include "kernel/host.h"
#include "quv/quv_ioctl.h"
#include "quvchr.h"
#include "simhost.h"
#include "tunnel_frame.h"

namespace {

const Mac kDst = mac("02:00:00:00:00:0b");
const Mac kSrc = mac("02:00:00:00:00:0a");
constexpr u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Single-frame benchmarks raise the maximum payload so that a protected
// 1500-byte frame is not split; the split benchmark keeps the default.
constexpr u32 kNoSplitMaxPyld = 2000;

// ---- Frames ---------------------------------------------------------------

// An IPv4 frame of 'total' bytes whose body is the start of 'body'.
Bytes ip_frame(size_t total, const Bytes& body)
{
    return eth_frame(kDst, kSrc, 0x0800, slice(body, 0, total - ETH_HLEN));
}

Bytes random_frame(size_t total)
{
    std::mt19937 rng(7);
    Bytes body(total);
    for (u8& b : body)
        b = static_cast<u8>(rng());
    return ip_frame(total, body);
}

// Text-like: words of a small vocabulary in a pseudo-random order, as an
// HTTP body or a log stream carries them; LZO1X-1 takes it to about 60%.
Bytes text_frame(size_t total)
{
    static const char* const kWords[] = {"the ",    "radio ",    "unit ",    "tunnel ", "frame ",  "GET ",
                                         "/index ", "HTTP/1.1 ", "Host: ",   "status ", "link ",   "up ",
                                         "down ",   "packet ",   "sent ",    "error ",  "0x1f3a ", "ok\r\n",
                                         "value=",  "42 ",       "timeout ", "retry ",  "user ",   "agent "};
    std::mt19937 rng(11);
    std::string s;
    while (s.size() < total)
        s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    return ip_frame(total, Bytes(s.begin(), s.end()));
}

// ---- The module on the simulation host ------------------------------------

// A unit set up as a benchmark wants it: bound, traffic on, the maximum
// payload, compression and protection as asked. The host only counts what
// comes out (and stops the program should the module leak).
struct Host {
    SimHost sim{SimOptions{.capture = false, .keep_log = false}};
    net_device* eth1 = sim.eth1();
    net_device* quv0 = sim.quv0();
    bool ok = true; // every setting took

    Host(bool compress, bool encrypt, u32 maxPyld = kNoSplitMaxPyld)
    {
        auto set = [this](unsigned int major, unsigned int cmd, const void* arg) {
            if (sim.dev_ioctl(major, cmd, arg) != 0)
                ok = false;
        };
        u8 on;
        set(QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_IF, nullptr);
        set(QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_TRAFFIC_ON, nullptr);
        set(QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_MAX_PYLD, &maxPyld);
        on = compress;
        set(QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_COMPRESS, &on);
        on = encrypt;
        set(QUVMGMT_MAJOR_NUM, QUVMGMT_IOC_SET_ENCRYPT, &on);
        if (encrypt) {
            quvsec_key rec{};
            memcpy(rec.key, kKey, sizeof kKey);
            set(QUVSEC_MAJOR_NUM, QUVSEC_IOC_SET_KEY, &rec);
        }
        ok = ok && quv0 && psFpCfg;
    }

    // Tunnel frames out on eth1 and frames up quv0 so far.
    u64 sent() const { return sim.tx_count(); }
    u64 delivered() const { return sim.stack_rx_count(); }

    // The tunnel frames one stack transmission produces.
    std::vector<Bytes> wire_of(const Bytes& frame)
    {
        sim.set_capture(true);
        kernel_dev_stack_xmit(quv0, frame.data(), frame.size());
        sim.set_capture(false);
        return sim.take_tx();
    }
};

void per_frame(benchmark::State& state, size_t bytes, unsigned long allocs)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

enum class Body { Random, Text };
Bytes frame_of(Body b, size_t n) { return b == Body::Text ? text_frame(n) : random_frame(n); }

// ---- Floor ------------------------------------------------------------------

void BM_memcpy(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    Bytes src = random_frame(n), dst(n);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    per_frame(state, n, 0);
}
BENCHMARK(BM_memcpy)->Arg(64)->Arg(512)->Arg(1500)->Arg(3000);

// ---- Through the module -------------------------------------------------------

// The stack transmits into quv0; the tunnel frames leave on eth1.
void tx_bench(benchmark::State& state, bool compress, bool encrypt, Body body, size_t n, u32 maxPyld)
{
    Host h(compress, encrypt, maxPyld);
    if (!h.ok)
        return state.SkipWithError("the module refused a setting");
    const Bytes frame = frame_of(body, n);
    kernel_reset_alloc_count();
    for (auto _ : state)
        kernel_dev_stack_xmit(h.quv0, frame.data(), frame.size());
    per_frame(state, n, kernel_alloc_count());
    if (h.sent() < static_cast<u64>(state.iterations()))
        state.SkipWithError("frames did not leave on eth1");
}

// A tunnel frame (or the two halves of a split one) arrives on eth1; the
// Ethernet frame goes up quv0.
void rx_bench(benchmark::State& state, bool compress, bool encrypt, Body body, size_t n, u32 maxPyld)
{
    Host h(compress, encrypt, maxPyld);
    if (!h.ok)
        return state.SkipWithError("the module refused a setting");
    const std::vector<Bytes> wire = h.wire_of(frame_of(body, n));
    kernel_reset_alloc_count();
    for (auto _ : state)
        for (const Bytes& w : wire)
            kernel_netif_receive(h.eth1, w.data(), w.size());
    per_frame(state, n, kernel_alloc_count());
    if (h.delivered() != static_cast<u64>(state.iterations()))
        state.SkipWithError("frames did not come up quv0");
}

void BM_tx_clear(benchmark::State& s) { tx_bench(s, false, false, Body::Random, s.range(0), kNoSplitMaxPyld); }
void BM_rx_clear(benchmark::State& s) { rx_bench(s, false, false, Body::Random, s.range(0), kNoSplitMaxPyld); }
BENCHMARK(BM_tx_clear)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_rx_clear)->Arg(64)->Arg(512)->Arg(1500);

void BM_tx_ccmp_1500(benchmark::State& s) { tx_bench(s, false, true, Body::Random, 1500, kNoSplitMaxPyld); }
void BM_rx_ccmp_1500(benchmark::State& s) { rx_bench(s, false, true, Body::Random, 1500, kNoSplitMaxPyld); }
BENCHMARK(BM_tx_ccmp_1500);
BENCHMARK(BM_rx_ccmp_1500);

void BM_tx_lzo_text_1500(benchmark::State& s) { tx_bench(s, true, false, Body::Text, 1500, kNoSplitMaxPyld); }
void BM_rx_lzo_text_1500(benchmark::State& s) { rx_bench(s, true, false, Body::Text, 1500, kNoSplitMaxPyld); }
// Random bytes do not shrink: the frame is offered to the compressor and
// sent as it is, so its receive side is the clear path.
void BM_tx_lzo_random_1500(benchmark::State& s) { tx_bench(s, true, false, Body::Random, 1500, kNoSplitMaxPyld); }
BENCHMARK(BM_tx_lzo_text_1500);
BENCHMARK(BM_rx_lzo_text_1500);
BENCHMARK(BM_tx_lzo_random_1500);

void BM_tx_lzo_ccmp_1500(benchmark::State& s) { tx_bench(s, true, true, Body::Text, 1500, kNoSplitMaxPyld); }
void BM_rx_lzo_ccmp_1500(benchmark::State& s) { rx_bench(s, true, true, Body::Text, 1500, kNoSplitMaxPyld); }
BENCHMARK(BM_tx_lzo_ccmp_1500);
BENCHMARK(BM_rx_lzo_ccmp_1500);

void BM_tx_split_3000(benchmark::State& s) { tx_bench(s, false, false, Body::Random, 3000, FP_DEFAULT_MAX_PYLD); }
void BM_rx_join_3000(benchmark::State& s) { rx_bench(s, false, false, Body::Random, 3000, FP_DEFAULT_MAX_PYLD); }
BENCHMARK(BM_tx_split_3000);
BENCHMARK(BM_rx_join_3000);

// ---- The receive common path alone ---------------------------------------
// frameproc_rx from the tap's call to the data callback, on one clear,
// uncompressed tunnel frame. The callback keeps the buffer and the next
// round hands the same buffer in again, rewound to where the tap delivered
// it; the path works in place, so the bytes are still those that arrived.

sk_buff* gKept;
int keep_cb(FpCfg*, sk_buff* skb)
{
    gKept = skb;
    return 0;
}

void BM_rx_path_clear(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    Host h(false, false);
    if (!h.ok)
        return state.SkipWithError("the module refused a setting");
    const Bytes w = h.wire_of(random_frame(n))[0];
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(w.size() + 64));
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, static_cast<unsigned int>(w.size())), w.data(), w.size());
    skb->dev = h.eth1;
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    u8* const data = skb->data;
    const unsigned int len = skb->len;
    const FpRxCb saved = psFpCfg->pfnRxCb;
    psFpCfg->pfnRxCb = keep_cb;
    kernel_reset_alloc_count();
    // One receive softirq run takes a batch of frames, as a driver's poll
    // hands them in.
    kernel_softirq_enter();
    for (auto _ : state) {
        gKept = nullptr;
        frameproc_rx(skb, h.eth1, &psFpCfg->sPktType, h.eth1);
        if (gKept != skb) {
            state.SkipWithError("the common path did not hand the same buffer on");
            break;
        }
        skb->data = data;
        skb->len = len;
        skb->tail = data + len;
    }
    kernel_softirq_exit();
    per_frame(state, n, kernel_alloc_count());
    psFpCfg->pfnRxCb = saved;
    kfree_skb(skb);
}
BENCHMARK(BM_rx_path_clear)->Arg(64)->Arg(512)->Arg(1500);

// ---- Compression: the module's operations against the raw LZO calls --------

alignas(16) u8 gWrk[LZO1X_1_MEM_COMPRESS];
// LZO1X's documented worst case for n input bytes.
size_t lzo_worst(size_t n) { return n + n / 16 + 64 + 3; }

void BM_lzo1x_1_compress(benchmark::State& state, Body body)
{
    const Bytes in = frame_of(body, 1500);
    Bytes out(lzo_worst(in.size()));
    for (auto _ : state) {
        lzo_uint outLen = 0;
        lzo1x_1_compress(in.data(), in.size(), out.data(), &outLen, gWrk);
        benchmark::DoNotOptimize(outLen);
        benchmark::ClobberMemory();
    }
    per_frame(state, in.size(), 0);
}

// Runs one payload operation per iteration on the same input buffer, in
// softirq context as the transmit and receive paths run it. When the
// operation replaces the frame (result 1) it releases the input: an extra
// reference taken before each call keeps the input alive, and the new
// buffer is freed in the loop, as the interface frees it once sent. When
// it leaves the frame as it was (result 0), nothing else runs in the loop.
void run_payld_op(benchmark::State& state, sk_buff* in, size_t bytes, int (*op)(sk_buff**))
{
    kernel_softirq_enter();
    sk_buff* skb = skb_get(in);
    const bool replaces = op(&skb) > 0;
    kfree_skb(skb);
    kernel_reset_alloc_count();
    for (auto _ : state) {
        skb = replaces ? skb_get(in) : in;
        op(&skb);
        if (replaces)
            kfree_skb(skb);
    }
    kernel_softirq_exit();
    per_frame(state, bytes, kernel_alloc_count());
    kfree_skb(in);
}

sk_buff* host_skb(const u8* data, size_t len, unsigned int headroom)
{
    sk_buff* skb = kernel_host_alloc_skb(static_cast<unsigned int>(len + headroom + 16));
    skb_reserve(skb, static_cast<int>(headroom));
    memcpy(skb_put(skb, static_cast<unsigned int>(len)), data, len);
    return skb;
}

void BM_compress_payld(benchmark::State& state, Body body)
{
    Host h(true, false);
    if (!h.ok)
        return state.SkipWithError("the module refused a setting");
    const Bytes in = frame_of(body, 1500);
    run_payld_op(state, host_skb(in.data(), in.size(), 42), in.size(), frameproc_compress_payld);
}

void BM_lzo1x_decompress_safe(benchmark::State& state)
{
    const Bytes in = text_frame(1500);
    Bytes packed(lzo_worst(in.size()));
    lzo_uint packedLen = 0;
    lzo1x_1_compress(in.data(), in.size(), packed.data(), &packedLen, gWrk);
    Bytes out(2048);
    for (auto _ : state) {
        lzo_uint outLen = out.size();
        lzo1x_decompress_safe(packed.data(), packedLen, out.data(), &outLen, nullptr);
        benchmark::DoNotOptimize(outLen);
        benchmark::ClobberMemory();
    }
    per_frame(state, in.size(), 0);
}

void BM_decompress_payld(benchmark::State& state)
{
    Host h(true, false);
    if (!h.ok)
        return state.SkipWithError("the module refused a setting");
    const Bytes in = text_frame(1500);
    Bytes packed(lzo_worst(in.size()));
    lzo_uint packedLen = 0;
    lzo1x_1_compress(in.data(), in.size(), packed.data(), &packedLen, gWrk);
    run_payld_op(state, host_skb(packed.data(), packedLen, 32), in.size(), frameproc_decompress_payld);
}

BENCHMARK_CAPTURE(BM_lzo1x_1_compress, text_1500, Body::Text);
BENCHMARK_CAPTURE(BM_compress_payld, text_1500, Body::Text);
BENCHMARK_CAPTURE(BM_lzo1x_1_compress, random_1500, Body::Random);
BENCHMARK_CAPTURE(BM_compress_payld, random_1500, Body::Random);
BENCHMARK(BM_lzo1x_decompress_safe);
BENCHMARK(BM_decompress_payld);

} // namespace
