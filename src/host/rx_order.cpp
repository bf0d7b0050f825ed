// The take order of a receive ring (rx_order.h).
#include "rx_order.h"

#include "tunnel_hdr.h"

namespace {

// At most this many frames go ahead in one take, out of at most this many
// looked at (each once), and this many wait for their turn to come: the
// look through the ring stays a small part of a take, and what went
// ahead, a short list.
constexpr size_t AHEAD_PER_TAKE = 16;
constexpr uint32_t LOOK_PER_TAKE = 256;
constexpr size_t AHEAD_KEPT = 256;

// Whether position a comes before b on a ring whose counters wrap.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

} // namespace

void rx_order_plan(RxOrder* o, uint32_t cons, uint32_t take, uint32_t prod, bool (*small)(void* ctx, uint32_t pos),
                   void* ctx)
{
    enum : uint8_t { LARGE, SMALL, GONE };
    o->plan.clear();
    o->kind.assign(take, LARGE);
    const uint32_t end = cons + take;
    // A ring that starts again (its positions behind what was looked
    // at) has nothing ahead any more.
    if (before(prod, o->looked_to)) {
        o->ahead.clear();
        o->looked_to = cons;
    }
    const bool backlog = take < prod - cons;
    // What went ahead before is skipped. With a backlog the take's own
    // small frames go first, then those found behind the take (so that
    // small frames keep their order among themselves), then the rest.
    // What was looked at before and did not go ahead is not small (each
    // frame is looked at once).
    size_t skip = 0;
    for (uint32_t i = 0; i < take; i++) {
        if (skip < o->ahead.size() && o->ahead[skip] == cons + i) {
            o->kind[i] = GONE;
            skip++;
        } else if (backlog && !before(cons + i, o->looked_to) && small(ctx, cons + i)) {
            o->kind[i] = SMALL;
            o->plan.push_back(cons + i);
        }
    }
    o->ahead.erase(o->ahead.begin(), o->ahead.begin() + static_cast<long>(skip));
    if (backlog) {
        uint32_t pos = before(o->looked_to, end) ? end : o->looked_to;
        const uint32_t stop = prod - pos > LOOK_PER_TAKE ? pos + LOOK_PER_TAKE : prod;
        for (size_t went = 0; pos != stop && went < AHEAD_PER_TAKE && o->ahead.size() < AHEAD_KEPT; pos++) {
            if (small(ctx, pos)) {
                o->ahead.push_back(pos);
                o->plan.push_back(pos);
                went++;
            }
        }
        o->looked_to = pos;
    }
    for (uint32_t i = 0; i < take; i++)
        if (o->kind[i] == LARGE)
            o->plan.push_back(cons + i);
}

bool rx_small_whole(const uint8_t* frame, size_t len)
{
    return len <= RX_SMALL_MAX && is_tunnel_frame(frame, len) && tunnel_frag_id(frame) == 0;
}
