// The order in which a take hands over the frames of a receive ring (the
// packet socket's, an AF_XDP socket's). When the loop cannot keep up (CCMP
// under bulk streams), the ring is the queue in front of it and holds the
// streams' backlog, and a ping behind it would wait for all of it. A ring
// cannot be reordered, but it can be looked through: small whole tunnel
// frames behind the take's own (a ping, an acknowledgement) are handed
// over first, as fq_codel's sparse flows go first, and skipped when their
// turn comes; every other frame keeps its place. Kept apart from the rings
// so that a ring in memory can test it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Positions are a ring's counters, which wrap.
struct RxOrder {
    std::vector<uint32_t> ahead; // handed over ahead of their turn, in ring order
    uint32_t looked_to = 0;      // how far the ring has been looked through
    std::vector<uint32_t> plan;  // the positions to hand over now, in this order
    std::vector<uint8_t> kind;   // the take's positions, sorted (rx_order_plan's own)
};

// Plans a take of the first `take` of the frames at [cons, prod): when
// more wait behind them, plan gets the take's small frames (small(ctx,
// pos)), then up to a few small ones found behind the take (looking on
// from where the last take stopped, a few hundred at most), then the
// take's other frames; what went ahead in an earlier take is left out.
// Without a backlog, the take in ring order. The take's slots all go back
// in ring order, whatever the plan.
void rx_order_plan(RxOrder* o, uint32_t cons, uint32_t take, uint32_t prod, bool (*small)(void* ctx, uint32_t pos),
                   void* ctx);

// Whether a received frame may go ahead: a tunnel frame (LLC/SNAP) of at
// most RX_SMALL_MAX bytes, and whole (fragment ID 0): a half must never
// pass its partner, which the receiver keeps waiting only while a few of
// its source's halves go by.
constexpr size_t RX_SMALL_MAX = 256;
bool rx_small_whole(const uint8_t* frame, size_t len);
