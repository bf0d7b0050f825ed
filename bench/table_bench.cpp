// MAC learning into the endpoint table on the simulation host, one frame
// at a time as the receive path hands it over: from an address already
// learned (the ordinary frame), and from a new address into an empty, a
// half full and a full table. In a full table of live entries a new
// address is refused, after a sweep that finds nothing stale.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "hashtable.h"
#include "kernel/host.h"
#include "quvdev.h"

namespace {

constexpr u8 kDst[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
// New addresses are learned in batches; between batches (untimed) the
// table is put back to its fill level.
constexpr long kBatch = 256;

// The module loaded (its endpoint table initialised), the log discarded.
struct TableHost {
    TableHost()
    {
        kernel_reset();
        kernel_set_log_sink([](int, const char*, size_t, void*) {}, nullptr);
        ok = init_module() == 0;
    }
    ~TableHost()
    {
        cleanup_module();
        kernel_set_log_sink(nullptr, nullptr);
        const std::string left = kernel_leak_report();
        if (!left.empty()) {
            fprintf(stderr, "bench: leaked: %s\n", left.c_str());
            kernel_reclaim();
        }
    }
    bool ok = false;
};

void address(u32 i, u8* mac)
{
    mac[0] = 0x02;
    mac[1] = 0x00;
    mac[2] = static_cast<u8>(i >> 24);
    mac[3] = static_cast<u8>(i >> 16);
    mac[4] = static_cast<u8>(i >> 8);
    mac[5] = static_cast<u8>(i);
}

// A 64-byte IPv4 frame whose source address the benchmark rewrites.
sk_buff* ipv4_frame()
{
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    u8* p = skb_put(skb, 64);
    memset(p, 0, 64);
    memcpy(p, kDst, ETH_ALEN);
    p[12] = 0x08;
    p[14] = 0x45;
    p[26] = 10; // IPv4 source 10.0.0.1
    p[29] = 1;
    return skb;
}

// Learns addresses [from, to) as the receive path would.
void learn_range(sk_buff* skb, u32 from, u32 to)
{
    for (u32 i = from; i < to; ++i) {
        address(i, skb->data + ETH_ALEN);
        update_MAC_hash(skb);
    }
}

// Empties the table and learns addresses [0, fill) again.
void refill(sk_buff* skb, u32 fill)
{
    table_cleanup();
    learn_range(skb, 0, fill);
}

// A frame from an address that the table already holds (of 'fill').
void BM_learn_known(benchmark::State& state)
{
    TableHost h;
    sk_buff* skb = h.ok ? ipv4_frame() : nullptr;
    if (!skb)
        return state.SkipWithError("no module or no frame");
    const u32 fill = static_cast<u32>(state.range(0));
    kernel_softirq_enter();
    refill(skb, fill);
    u32 i = 0;
    for (auto _ : state) {
        address(i, skb->data + ETH_ALEN);
        update_MAC_hash(skb);
        if (++i == fill)
            i = 0;
    }
    const bool whole = numHashEntries == static_cast<s32>(fill);
    table_cleanup();
    kernel_softirq_exit();
    kfree_skb(skb);
    if (!whole)
        state.SkipWithError("the table lost entries");
}
BENCHMARK(BM_learn_known)->Arg(1)->Arg(HASH_MAX_ENTRIES);

// A frame from a new address into a table of 'fill' live entries: added
// while there is room, refused once the table is full.
void BM_learn_new(benchmark::State& state)
{
    TableHost h;
    sk_buff* skb = h.ok ? ipv4_frame() : nullptr;
    if (!skb)
        return state.SkipWithError("no module or no frame");
    const u32 fill = static_cast<u32>(state.range(0));
    const bool full = fill >= static_cast<u32>(HASH_MAX_ENTRIES);
    kernel_softirq_enter();
    refill(skb, fill);
    u32 next = fill;
    long inBatch = 0;
    for (auto _ : state) {
        address(next++, skb->data + ETH_ALEN);
        update_MAC_hash(skb);
        if (!full && ++inBatch == kBatch) {
            state.PauseTiming();
            refill(skb, fill);
            next = fill;
            inBatch = 0;
            state.ResumeTiming();
        }
    }
    const bool held = numHashEntries <= HASH_MAX_ENTRIES && numHashEntries >= static_cast<s32>(fill);
    table_cleanup();
    kernel_softirq_exit();
    kfree_skb(skb);
    if (!held)
        state.SkipWithError("the table left its fill level");
}
BENCHMARK(BM_learn_new)->Arg(0)->Arg(HASH_MAX_ENTRIES / 2)->Arg(HASH_MAX_ENTRIES);

} // namespace
