// The four control devices as files in a FUSE mount, in process context.
#pragma once

#include <string>

// Checks the directory (creating it and its missing parents; quvd removes
// what it made at stop, and only that) and mounts the files on it; dir is
// resolved here once, and must not be a symbolic link itself. eth1_host,
// the host interface that eth1 maps to, is named to quvctl. 0, or -1 with
// the reason already reported.
int fusedev_mount(const std::string& dir, const std::string& eth1_host);
// The device directory as resolved at mount.
const std::string& fusedev_dir();
// Starts serving requests (after init_module).
int fusedev_start();
// True when the mount ended from outside (someone unmounted it).
bool fusedev_ended();
// How many key calls (set or clear) reached quvsec through the files so
// far, successful or not: a key installed by quvd is still the current one
// only while this has not moved since.
unsigned fusedev_key_changes();
// Ends blocked requests, stops serving, unmounts (the mount quvd made,
// wherever it is now, unless something covers it) and releases every file
// that clients left open; removes the directories quvd made.
void fusedev_stop();
