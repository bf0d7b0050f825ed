/*
 * Keeps each followed line in a map with its interval's counts and in a list by opening order; the
 * map entry holds the list position, so both change together.
 */
#include "ratelimit.h"

RateLimit::RateLimit(uint64_t interval_ns, unsigned burst, size_t max_kinds)
    : interval_(interval_ns), burst_(burst), max_kinds_(max_kinds)
{}

bool RateLimit::allow(const std::string& line, uint64_t now, unsigned long* ended)
{
    *ended = 0;
    auto it = kinds_.find(line);
    if (it != kinds_.end() && over(it->second, now)) {
        *ended = it->second.missed;
        order_.erase(it->second.pos);
        kinds_.erase(it);
        it = kinds_.end();
    }
    if (it == kinds_.end()) {
        if (kinds_.size() >= max_kinds_)
            forget_quiet(now);
        // Still full: the kinds in their intervals stay followed, and a
        // new kind is written as it comes rather than dropping a count.
        if (kinds_.size() >= max_kinds_)
            return true;
        order_.push_back(line);
        kinds_.emplace(line, Kind{now, 1, 0, std::prev(order_.end())});
        return true;
    }
    // With burst_ 2, the opening line set printed to 1, so the second is written and the third
    // counted.
    Kind& k = it->second;
    if (k.printed < burst_) {
        k.printed++;
        return true;
    }
    k.missed++;
    return false;
}

void RateLimit::forget_quiet(uint64_t now)
{
    for (auto it = order_.begin(); it != order_.end();) {
        const Kind& k = kinds_.at(*it);
        // An ended kind with missed lines stays, so that its count can still be reported.
        if (k.missed || !over(k, now)) {
            ++it;
            continue;
        }
        // Erased before the list node, which holds the key.
        kinds_.erase(*it);
        it = order_.erase(it);
    }
}

uint64_t RateLimit::next_report() const
{
    uint64_t next = UINT64_MAX;
    // The oldest interval may have no missed lines, so all are scanned.
    for (const auto& [line, k] : kinds_)
        if (k.missed && k.begin + interval_ < next)
            next = k.begin + interval_;
    return next;
}
