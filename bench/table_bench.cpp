// MAC learning into the endpoint table on the simulation host, one frame
// at a time as the receive path hands it over: from an address already
// learned (the ordinary frame), and from a new address into an empty, a
// half full and a full table. In a full table of live entries a new
// address is refused, after a sweep that finds nothing stale.
#include <benchmark/benchmark.h>

#include "frames.h"
#include "genquv.h"
#include "hashtable.h"
#include "kernel/host.h"
#include "simhost.h"

namespace {

const Mac kDst = mac("02:00:00:00:00:0b");
// New addresses are learned in batches; between batches (untimed) the
// table is put back to its fill level.
constexpr long kBatch = 256;

// The module loaded (its endpoint table initialised), no interface, the log
// only counted.
struct TableHost {
    SimHost sim{SimOptions{.eth1 = false, .capture = false, .keep_log = false}};
    bool ok = sim.load_result() == 0;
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

// A 64-byte IPv4 frame from 10.0.0.1 whose source address the benchmark
// rewrites.
sk_buff* ipv4_frame()
{
    return skb_from(eth_frame(kDst, Mac{}, 0x0800, ipv4_packet({10, 0, 0, 1}, {10, 0, 0, 2}, 17, Bytes(30))));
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
