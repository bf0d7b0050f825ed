// The kernel's software segmentation behind gennet's device, on the
// simulation host: one 64 KiB TCP/IPv4 GSO frame cut into 1448-byte
// segments, beside the same 45 segments handed over one by one without
// offload (what the stack sent before the TAP offered segmentation). The
// driver here frees each frame at once, so the loop measures the kernel
// layer's transmit and gennet alone.
#include <benchmark/benchmark.h>

#include "frames.h"
#include "gennet.h"
#include "kernel/checksum.h"
#include "kernel/host.h"
#include "simkernel.h"

namespace {

constexpr unsigned int kMss = 1448;
constexpr unsigned int kSegs = 45;
constexpr unsigned int kHdrs = 14 + 20 + 32; // Ethernet, IPv4, TCP with timestamps

int drop_tx(GennetDev*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

// A TCP/IPv4 frame with the timestamps option and n payload bytes.
Bytes tcp_frame(unsigned int n)
{
    const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
    Bytes payload(n);
    for (unsigned int i = 0; i < n; i++)
        payload[i] = static_cast<u8>(i * 7 + 3);
    const Bytes tcp = concat(tcp_header(40000, 443, 0, 0, 0x10, timestamps), payload);
    return eth_frame(mac("02:00:00:00:00:0b"), mac("02:00:00:00:00:0a"), 0x0800,
                     ipv4_packet({10, 0, 0, 1}, {10, 0, 0, 2}, 6, tcp));
}

// A bare gennet device whose driver drops what it gets, on the kernel side
// of the simulation host (which checks for leaks at the end).
struct Dev {
    SimKernel sim{SimOptions{.eth1 = false, .capture = false, .keep_log = false}};
    GennetDev* psDev = nullptr;
    Dev()
    {
        net_device* dev = gennet_setup("quv%d");
        psDev = static_cast<GennetDev*>(netdev_priv(dev));
        psDev->pfnTxEthFrame = drop_tx;
        register_gennetdev(psDev);
    }
    ~Dev()
    {
        unregister_gennetdev(psDev);
        gennet_unsetup(psDev);
    }
};

void BM_gennet_gso_64k(benchmark::State& state)
{
    Dev d;
    const Bytes frame = tcp_frame(kMss * kSegs);
    const kernel_xmit_offload off = {true, 34, 16, SKB_GSO_TCPV4, kMss, kHdrs};
    for (auto _ : state)
        kernel_dev_stack_xmit(d.psDev->psNetDev, frame.data(), frame.size(), &off);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMss * kSegs));
    state.counters["segments/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kSegs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_gennet_gso_64k);

void BM_gennet_plain_segments(benchmark::State& state)
{
    Dev d;
    const Bytes seg = tcp_frame(kMss);
    for (auto _ : state)
        for (unsigned int i = 0; i < kSegs; i++)
            kernel_dev_stack_xmit(d.psDev->psNetDev, seg.data(), seg.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMss * kSegs));
    state.counters["segments/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kSegs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_gennet_plain_segments);

} // namespace

namespace {
// The Internet checksum over a full segment, beside memcpy of it.
void BM_csum_partial(benchmark::State& state)
{
    const Bytes b = tcp_frame(static_cast<unsigned int>(state.range(0)) - kHdrs);
    u32 s = 0;
    for (auto _ : state) {
        s = csum_partial(b.data(), static_cast<unsigned int>(b.size()), s);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_csum_partial)->Arg(1514);
} // namespace
