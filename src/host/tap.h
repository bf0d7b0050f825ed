// quv0 as a TAP device.
#pragma once

#include "kernel/types.h"

// Installs the hook that gives every device the module registers a TAP.
void tap_install();
// After init_module: gives the driver's device the address mac, as
// `ip link set quv0 address` would (before it is up). 0 or -1 (reported).
int tap_set_hwaddr(const u8 mac[6]);
// After init_module: sets each TAP's address, MTU 1500, brings it up and
// lets the poll loop take its frames. 0, or -1 with the reason reported.
int tap_finish();
// Once the poll loop has stopped, before cleanup_module: takes the devices
// down, counting the frames read and not run through the driver.
void tap_stop();
// The host's link of interface ifindex went up or down: a TAP's driver is
// opened or closed to match (process context).
void tap_link_changed(int ifindex, bool up);
