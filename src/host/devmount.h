// The device directory's mount: the directory checked and made, the FUSE
// mount attached to it and taken away again, the directories quvd made
// removed. fusedev.cpp serves the files on it.
#pragma once

#include <string>

// libfuse's (fuse_lowlevel.h).
struct fuse_session;
struct fuse_custom_io;

// Opens the device directory (O_PATH), making it and its missing parents
// as needed; it must be a directory, not a symbolic link, empty and no
// live mount (a dead one of an earlier quvd is detached). The descriptor,
// or -1 with the reason reported.
int devmount_prepare(const std::string& dir);
// Mounts the session's files on dir_fd and hands the session its device
// with io. 0, or -1 with the reason reported.
int devmount_attach(const std::string& dir, int dir_fd, fuse_session* session, const fuse_custom_io* io);
// The device directory as resolved at mount.
const std::string& devmount_dir();
// Unmounts the session's mount, wherever it is now, unless it went already
// or something covers it.
void devmount_detach(fuse_session* session);
// Removes the directories quvd made, innermost first, each only while it is
// still the one quvd made.
void devmount_remove_dirs();
