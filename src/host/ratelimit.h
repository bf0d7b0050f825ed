// Repeated identical log lines, limited as the kernel's printk_ratelimit
// limits a call site: within an interval that the first line of a kind
// opens, at most burst lines like it are written; the rest are counted,
// and the count is reported once, when the interval is over (at the next
// line like it, or when expire finds it ended).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class RateLimit {
public:
    // interval in nanoseconds; at most max_kinds kinds of line are followed
    // at once (a line of another kind beyond them is always written).
    RateLimit(uint64_t interval_ns, unsigned burst, size_t max_kinds = 256);

    // A line at time now (nanoseconds, monotonic): true when it is to be
    // written. *ended is the count of lines like it suppressed in the
    // interval that this line finds over, to be reported before it (0 when
    // there are none).
    bool allow(const std::string& line, uint64_t now, unsigned long* ended);

    // Reports, through fn(line, count), every suppressed count whose
    // interval has ended by now (all of them when now is UINT64_MAX), once
    // each, and forgets the kinds that are over.
    template <class F>
    void expire(uint64_t now, F fn)
    {
        for (auto it = order_.begin(); it != order_.end();) {
            Kind& k = kinds_.at(*it);
            if (now != UINT64_MAX && !over(k, now)) {
                ++it;
                continue;
            }
            if (k.missed)
                fn(*it, k.missed);
            kinds_.erase(*it);
            it = order_.erase(it);
        }
    }

    // When the earliest interval with suppressed lines ends; UINT64_MAX
    // when none has any.
    uint64_t next_report() const;

private:
    struct Kind {
        uint64_t begin;
        unsigned printed;
        unsigned long missed;
        std::list<std::string>::iterator pos;
    };
    // Whether k's interval is over at now. Lines are stamped before they
    // are handed in, on their own threads: one stamped before its kind's
    // interval began falls inside it.
    bool over(const Kind& k, uint64_t now) const { return now > k.begin && now - k.begin >= interval_; }
    // Forgets the kinds whose interval is over and that have no count to
    // report.
    void forget_quiet(uint64_t now);

    uint64_t interval_;
    unsigned burst_;
    size_t max_kinds_;
    // The kinds followed, oldest interval first.
    std::list<std::string> order_;
    std::unordered_map<std::string, Kind> kinds_;
};
