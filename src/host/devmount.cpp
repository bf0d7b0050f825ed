// The device directory's mount and the directories quvd made for it, apart
// from the FUSE operations (fusedev.cpp) served on it.
//
// quvd touches only what it made. The path is resolved once, at start: the
// directory's parent is opened (following the symbolic links on the way,
// that once), the directory itself is named in it and must not be a link.
// Everything after works on descriptors: the mount is attached to the
// directory's descriptor, its identity (mount ID and device) is recorded,
// and at stop it is unmounted through a descriptor checked to be that
// mount; each directory quvd made is removed from the parent it was made in,
// only while the name there still is that directory. Renaming a path
// component or putting a link in its place while quvd runs redirects
// nothing.

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "devmount.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "devdir.h"
#include "log.h"

namespace {

using quvlib::DEVDIR_FS_SOURCE;
using quvlib::DEVDIR_FS_SUBTYPE;

// A directory quvd made, removed again at stop.
struct MadeDir {
    int parent_fd = -1; // the directory it was made in (O_PATH)
    std::string name;   // its name there
    std::string path;   // as resolved when made, for messages
    dev_t dev = 0;
    ino_t ino = 0;
};
std::vector<MadeDir> gMadeDirs; // outermost first

std::string gMountDir; // the device directory, resolved

// What the mount is: its ID and device, taken from the mount itself.
uint64_t gMountId;
dev_t gMountDev;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path the host kernel has for a descriptor: the resolved one.
std::string resolved_path(int fd)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(fd_path(fd).c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The mount ID, device and type of what fd (or name in it) is. 0, or -errno.
// The attributes cached are enough: no request reaches a FUSE daemon, so a
// dead mount or quvd's own, no longer served, answers at once.
int identify(int fd, const char* name, struct statx* sx)
{
    *sx = {};
    int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(fd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, sx) < 0)
        return -errno;
    return (sx->stx_mask & STATX_MNT_ID) ? 0 : -ENOSYS;
}

dev_t dev_of(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

// The mount with this ID in this mount namespace; false when there is none.
bool find_mount(uint64_t id, quvlib::MountEntry* out)
{
    std::optional<quvlib::MountEntry> m = quvlib::mount_by_id(quvlib::read_mountinfo(), id);
    if (m)
        *out = std::move(*m);
    return m.has_value();
}

// Unmounts (detached, as the files may still be open) exactly the mount
// that fd is the root of: umount2 resolves the descriptor's own link, so
// no path is looked up again between the check and the unmount.
int unmount_fd(int fd) { return umount2(fd_path(fd).c_str(), MNT_DETACH) < 0 ? -errno : 0; }

// Makes name in parent_fd, noting it in gMadeDirs; the new directory's
// descriptor (O_PATH), or -errno. EEXIST when something took the name first.
int make_dir(int parent_fd, const std::string& name)
{
    if (mkdirat(parent_fd, name.c_str(), 0755) < 0)
        return -errno;
    int fd = openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0) {
        int rc = -errno;
        if (fd >= 0)
            close(fd);
        return rc;
    }
    int keep = fcntl(parent_fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        int rc = -errno;
        close(fd);
        unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
        return rc;
    }
    gMadeDirs.push_back(MadeDir{keep, name, resolved_path(fd), st.st_dev, st.st_ino});
    return fd;
}

// Removes the directories quvd made, innermost first, each only while its
// parent still holds it under its name: the same directory, not a link or
// another one put there. One that something else has put an entry into
// stays, and so do those around it.
void remove_made_dirs()
{
    for (auto it = gMadeDirs.rbegin(); it != gMadeDirs.rend(); ++it) {
        struct stat st {};
        if (fstatat(it->parent_fd, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT)
                continue;
            break;
        }
        if (!S_ISDIR(st.st_mode) || st.st_dev != it->dev || st.st_ino != it->ino) {
            host_warn("left %s: it is no longer the directory quvd made", it->path.c_str());
            break;
        }
        if (unlinkat(it->parent_fd, it->name.c_str(), AT_REMOVEDIR) < 0)
            break;
    }
    for (MadeDir& d : gMadeDirs)
        close(d.parent_fd);
    gMadeDirs.clear();
}

// Opens the parent of dir (O_PATH), making it and its missing ancestors;
// links on the way are followed, this once. *base is dir's last name.
// The descriptor, or -1 with the reason reported.
int open_parent(const std::string& dir, std::string* base)
{
    std::vector<std::string> names;
    for (size_t pos = 0; pos < dir.size();) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos)
            end = dir.size();
        if (end > pos)
            names.push_back(dir.substr(pos, end - pos));
        pos = end + 1;
    }
    if (names.empty()) {
        host_err("cannot use the device directory %s: it is the root directory", dir.c_str());
        return -1;
    }
    *base = names.back();
    names.pop_back();
    Fd fd(open(dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : names) {
        if (fd.fd < 0)
            break;
        int next = openat(fd.fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            next = make_dir(fd.fd, name);
            if (next == -EEXIST)
                next = openat(fd.fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            else if (next < 0)
                errno = -next;
        }
        fd = Fd(next);
    }
    if (fd.fd < 0) {
        host_err("cannot create the device directory %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    return fd.release();
}

// Detaches a dead mount of an earlier quvd at name in parent_fd: 1 when
// one was detached (look again: another may lie under it), 0 when name is
// no mount point, -1 (reported) when it is a mount that quvd must not take:
// a live one, or another file system's. The probe forces a round trip:
// cached attributes of a dead mount still look fine.
int detach_dead_mount(const std::string& dir, int parent_fd, const std::string& base, const struct statx& at)
{
    struct statx parent {};
    if (identify(parent_fd, "", &parent) < 0 || parent.stx_mnt_id == at.stx_mnt_id)
        return 0;
    Fd fd(openat(parent_fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct statx again {};
    if (fd.fd < 0 || identify(fd.fd, "", &again) < 0 || again.stx_mnt_id != at.stx_mnt_id) {
        host_err("device directory busy: %s changed while quvd looked at it", dir.c_str());
        return -1;
    }
    struct statx probe {};
    int rc = statx(fd.fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE, &probe) < 0 ? -errno : 0;
    quvlib::MountEntry m;
    bool listed = find_mount(at.stx_mnt_id, &m);
    if (rc != -ENOTCONN && rc != -ECONNABORTED) {
        host_err("device directory busy: %s is already a mount point (another quvd?)", dir.c_str());
        return -1;
    }
    if (!listed || !m.is_quvd()) {
        host_err("device directory busy: %s holds a dead mount that is not quvd's (%s)", dir.c_str(),
                 listed ? m.type.c_str() : "unlisted");
        return -1;
    }
    rc = unmount_fd(fd.fd);
    if (rc < 0) {
        host_err("device directory busy: %s holds a dead mount that cannot be removed: %s", dir.c_str(), strerror(-rc));
        return -1;
    }
    host_info("removed the dead mount of an earlier quvd at %s", dir.c_str());
    return 1;
}

// The first entry of the directory fd other than "." and "..", or "" when
// it has none.
std::string first_entry(int fd)
{
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = own < 0 ? nullptr : fdopendir(own);
    if (!d) {
        if (own >= 0)
            close(own);
        return "";
    }
    std::string name;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            name = e->d_name;
            break;
        }
    }
    closedir(d);
    return name;
}

// Opens the device directory (O_PATH), making it when missing. It must be
// a directory (not a link to one), empty, and not a mount point already: a
// dead mount left by a quvd that was killed ("Transport endpoint is not
// connected") is detached and reported; a live one means the directory is
// busy. The descriptor, or -1 with the reason reported.
int prepare_dir(const std::string& dir)
{
    std::string base;
    Fd parent(open_parent(dir, &base));
    if (parent.fd < 0)
        return -1;
    // "." and ".." are no names to mount on or to remove: the directory
    // they stand for, by its own name.
    if (base == "." || base == "..") {
        Fd self(openat(parent.fd, base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::string real = self.fd < 0 ? "" : resolved_path(self.fd);
        if (real.empty() || real[0] != '/') {
            host_err("cannot use the device directory %s: %s", dir.c_str(), strerror(self.fd < 0 ? errno : ENOENT));
            return -1;
        }
        parent = Fd(open_parent(real, &base));
        if (parent.fd < 0)
            return -1;
    }
    bool made = false;
    for (int detached = 0;;) {
        struct statx at {};
        int rc = identify(parent.fd, base.c_str(), &at);
        if (rc == -ENOENT && !made) {
            rc = make_dir(parent.fd, base);
            if (rc >= 0) {
                close(rc);
                made = true;
                continue;
            }
        }
        if (rc < 0) {
            host_err("cannot use the device directory %s: %s", dir.c_str(), strerror(-rc));
            return -1;
        }
        if (S_ISLNK(at.stx_mode)) {
            host_err("cannot use the device directory %s: it is a symbolic link; name the directory itself",
                     dir.c_str());
            return -1;
        }
        rc = detach_dead_mount(dir, parent.fd, base, at);
        if (rc < 0)
            return -1;
        if (rc == 0)
            break;
        // Dead mounts stacked one on another: one at a time, a few.
        if (++detached == 8) {
            host_err("device directory busy: %s holds more dead mounts than quvd takes away", dir.c_str());
            return -1;
        }
    }
    Fd fd(openat(parent.fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) < 0) {
        host_err("cannot use the device directory %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        host_err("cannot use the device directory %s: it is a symbolic link; name the directory itself", dir.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        host_err("cannot use the device directory %s: not a directory", dir.c_str());
        return -1;
    }
    // The directory made here is the one opened (nothing took its name in
    // between), or quvd would remove another at stop.
    if (made && (gMadeDirs.back().dev != st.st_dev || gMadeDirs.back().ino != st.st_ino)) {
        host_err("device directory busy: %s changed while quvd made it", dir.c_str());
        return -1;
    }
    // The mount would hide what the directory holds (--dev-dir /etc).
    std::string entry = first_entry(fd.fd);
    if (!entry.empty()) {
        host_err("cannot use the device directory %s: it is not empty (it holds %s; the device files "
                 "would hide its entries)",
                 dir.c_str(), entry.c_str());
        return -1;
    }
    return fd.release();
}

// Mounts the session's file system on the directory dir_fd: the mount that
// libfuse would make as root (no fusermount), on a /dev/fuse descriptor
// quvd then hands to libfuse with its own I/O. The mount is made detached
// and attached to the directory's descriptor, so its ID is known for sure.
// 0, or -1 with the reason reported.
int mount_session(const std::string& dir, int dir_fd, fuse_session* session, const fuse_custom_io* io)
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        host_err("cannot mount the device files at %s: cannot open /dev/fuse: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    char num[4][32];
    std::snprintf(num[0], sizeof num[0], "%d", fd);
    std::snprintf(num[1], sizeof num[1], "%o", static_cast<unsigned>(S_IFDIR));
    std::snprintf(num[2], sizeof num[2], "%u", static_cast<unsigned>(getuid()));
    std::snprintf(num[3], sizeof num[3], "%u", static_cast<unsigned>(getgid()));
    const char* step = "fsopen";
    Fd fs(fsopen("fuse", FSOPEN_CLOEXEC));
    Fd mnt;
    bool ok = fs.fd >= 0;
    const char* strings[][2] = {{"source", DEVDIR_FS_SOURCE},
                                {"subtype", DEVDIR_FS_SUBTYPE},
                                {"fd", num[0]},
                                {"rootmode", num[1]},
                                {"user_id", num[2]},
                                {"group_id", num[3]}};
    for (auto& kv : strings) {
        if (!ok)
            break;
        step = kv[0];
        ok = fsconfig(fs.fd, FSCONFIG_SET_STRING, kv[0], kv[1], 0) == 0;
    }
    if (ok && !(ok = fsconfig(fs.fd, FSCONFIG_SET_FLAG, "default_permissions", nullptr, 0) == 0))
        step = "default_permissions";
    if (ok && !(ok = fsconfig(fs.fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0))
        step = "create";
    if (ok) {
        mnt = Fd(fsmount(fs.fd, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
        ok = mnt.fd >= 0;
        step = "fsmount";
    }
    struct statx sx {};
    if (ok && identify(mnt.fd, "", &sx) < 0) {
        ok = false;
        step = "statx";
    }
    if (ok && !(ok = move_mount(mnt.fd, "", dir_fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0))
        step = "move_mount";
    if (!ok) {
        host_err("cannot mount the device files at %s: %s: %s", dir.c_str(), step, strerror(errno));
        close(fd);
        return -1;
    }
    int rc = fuse_session_custom_io(session, io, fd);
    if (rc < 0) {
        host_err("cannot start the FUSE session on its device: %s", strerror(-rc));
        unmount_fd(mnt.fd);
        close(fd);
        return -1;
    }
    gMountId = sx.stx_mnt_id;
    gMountDev = dev_of(sx);
    // The mount's descriptor is not kept: a mount quvd held could not be
    // unmounted from outside, which is one way a user may stop quvd.
    return 0;
}

// Unmounts, unless the mount went already (unmounted from outside, or its
// connection aborted: the device then reports an error), so that nothing
// mounted since on the same directory is touched. The mount is looked up by
// its ID, wherever it is now, and unmounted only through a descriptor that
// is checked to be its root; one that something covers stays.
void unmount_session(fuse_session* session)
{
    pollfd p = {fuse_session_fd(session), 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLERR))
        return;
    quvlib::MountEntry m;
    if (!find_mount(gMountId, &m))
        return; // detached from outside
    Fd fd(open(m.point.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct statx sx {};
    if (fd.fd < 0 || identify(fd.fd, "", &sx) < 0 || sx.stx_mnt_id != gMountId || dev_of(sx) != gMountDev) {
        host_warn("left the device files mounted at %s: something else is mounted over them", m.point.c_str());
        return;
    }
    int rc = unmount_fd(fd.fd);
    if (rc < 0)
        host_err("cannot unmount the device files at %s: %s", m.point.c_str(), strerror(-rc));
    else if (m.point != gMountDir)
        host_warn("the device files' mount moved from %s to %s; unmounted it there", gMountDir.c_str(),
                  m.point.c_str());
}

} // namespace

int devmount_prepare(const std::string& dir) { return prepare_dir(dir); }

int devmount_attach(const std::string& dir, int dir_fd, fuse_session* session, const fuse_custom_io* io)
{
    if (mount_session(dir, dir_fd, session, io) < 0)
        return -1;
    gMountDir = resolved_path(dir_fd);
    return 0;
}

const std::string& devmount_dir() { return gMountDir; }

void devmount_detach(fuse_session* session) { unmount_session(session); }

void devmount_remove_dirs() { remove_made_dirs(); }
