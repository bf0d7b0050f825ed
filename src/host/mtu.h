// quv0's MTU kept within what the wire carries.
#pragma once

#include <string>

#include "kernel/types.h"

// Reads both MTUs and checks them; tap is quv0, wire the host interface
// that eth1 maps to (it may appear later).
void mtu_watch_start(const std::string& tap, const std::string& wire);
// A link's MTU as the link watch reports it (0: not in the message).
void mtu_link_changed(const char* name, unsigned mtu);
// The maximum payload was set through the management device.
void mtu_max_payload_changed(u32 max_pyld);
// Sets quv0's MTU as the configuration asks: to want, or, when that does
// not fit the wire (as far as its MTU is known), to the largest that fits,
// said in the one line that the watch uses. 0 with *set the MTU quv0 has
// now, or -errno.
int mtu_set(u32 want, u32* set);
