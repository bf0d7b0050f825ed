// The device directory's contract between quvd, which serves it, and
// quvctl, which finds it: where it is by default, how its mount is named
// (so that quvctl tells a quvd mount from a plain directory or another file
// system), the names in it beside the device files (uapi: QUV_DEV_*), the
// attribute that names eth1's host interface, and the reading of
// /proc/self/mountinfo both do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvlib {

// quvd's default directory; the instance NAME of the service unit
// (quvd@NAME) has DEFAULT_DEV_DIR/NAME.
constexpr const char* DEFAULT_DEV_DIR = "/run/quv";

// The mount as /proc/self/mountinfo shows it: its source and its type,
// "fuse." and the subtype quvd mounts with.
constexpr const char* DEVDIR_FS_SOURCE = "quvd";
constexpr const char* DEVDIR_FS_TYPE = "fuse.quvd";
constexpr const char* DEVDIR_FS_SUBTYPE = DEVDIR_FS_TYPE + 5;
static_assert(std::string_view(DEVDIR_FS_TYPE).substr(0, 5) == "fuse.");

// The root directory's attribute: the host interface eth1 maps to.
constexpr const char* DEVDIR_XATTR_ETH1 = "user.quvd.eth1";
// The read-only status file beside the device files.
constexpr const char* DEVDIR_STATUS = "status";

// One line of /proc/self/mountinfo: the mount's ID, its mount point (octal
// escapes undone), its type and its source.
struct MountEntry {
    uint64_t id = 0;
    std::string point;
    std::string type;
    std::string source;

    bool is_quvd() const { return type == DEVDIR_FS_TYPE && source == DEVDIR_FS_SOURCE; }
};

// mountinfo writes a blank, a tab, a newline and a backslash in a path as
// a backslash and three octal digits; anything else passes as it is.
std::string unescape_mountinfo(std::string_view s);

// "id parent dev root point options [optional...] - type source super",
// or nothing when the line is not one.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// The mounts of this mount namespace, in mount order (empty when
// /proc/self/mountinfo cannot be read). It never looks into a mount, so a
// quvd that does not answer does not hold it up.
std::vector<MountEntry> read_mountinfo();

// The mount on path: the last one there, which hides the others.
std::optional<MountEntry> mount_at(const std::vector<MountEntry>& all, const std::string& path);
// The mount with this ID.
std::optional<MountEntry> mount_by_id(const std::vector<MountEntry>& all, uint64_t id);

// The absolute path of dir without looking into dir itself (it may be the
// mount of a quvd that does not answer): its parent resolved, its last name
// kept, but for "." and "..", which are resolved. dir as it is when the
// parent cannot be resolved.
std::string absolute_dir(std::string dir);

} // namespace quvlib
