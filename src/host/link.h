// The host's link changes, from netlink, in process context.
#pragma once

#include <cstddef>

#include "kernel/types.h"

using link_change_fn = void (*)(int ifindex, const char* name, bool up, unsigned mtu);
// Hands each link message (RTM_NEWLINK) in buf[0..len) to fn: its index,
// its name (empty when it has none), whether it is up and its MTU (0 when
// the message has none). The host kernel writes the messages, but every
// length is checked against the buffer.
void link_parse(const u8* buf, size_t len, link_change_fn fn);
// Starts a thread that hands every link change to fn. 0, or -1 (reported).
int link_watch_start(link_change_fn fn);
void link_watch_stop();
