// The host's link changes, from netlink, in process context.
#pragma once

#include <cstddef>
#include <cstdint>

// One link message: a link made or changed (RTM_NEWLINK), or removed
// (RTM_DELLINK).
struct LinkChange {
    int ifindex;
    const char* name; // empty when the message has none
    bool up;          // IFF_UP
    bool carrier;     // IFF_LOWER_UP: up, with its carrier
    unsigned mtu;     // 0 when the message has none
    bool removed;
};
using link_change_fn = void (*)(const LinkChange& change);
// Hands each link message in buf[0..len) to fn. The host kernel writes the
// messages, but every length is checked against the buffer.
void link_parse(const uint8_t* buf, size_t len, link_change_fn fn);
// Starts a thread that hands every link change to fn. 0, or -1 (reported).
int link_watch_start(link_change_fn fn);
void link_watch_stop();
