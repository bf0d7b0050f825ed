// quv0 as a TAP device.
#pragma once

#include <cstdint>
#include <string>

#include "link.h"

// Installs the hook that gives every device the module registers a TAP.
void tap_install();
// After init_module: gives the driver's device the address mac, as
// `ip link set quv0 address` would (before it is up). 0 or -1 (reported).
int tap_set_hwaddr(const uint8_t mac[6]);
// After init_module: sets each TAP's address, MTU 1500, brings it up and
// lets the poll loop take its frames. 0, or -1 with the reason reported.
int tap_finish();
// Once the poll loop has stopped, before cleanup_module: takes the devices
// down, counting the frames read and not run through the driver.
void tap_stop();
// A link changed (process context): a TAP's driver is opened or closed to
// match its device's IFF_UP, and takes its MTU; a TAP's device removed from
// under quvd makes tap_removed true and tells the main thread (SIGUSR2).
void tap_link_changed(const LinkChange& change);
bool tap_removed();
// Sets every TAP's carrier (the bound interface's, or on when unbound).
void tap_set_carrier(bool on);
// The TAPs' lines of the status file: quv0_link (up, down, removed) and
// quv0_carrier (on, off).
void tap_status(std::string* out);
