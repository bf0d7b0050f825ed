// The host's link changes, from netlink, in process context.
#pragma once

using link_change_fn = void (*)(int ifindex, const char* name, bool up);
// Starts a thread that hands every link change to fn. 0, or -1 (reported).
int link_watch_start(link_change_fn fn);
void link_watch_stop();
