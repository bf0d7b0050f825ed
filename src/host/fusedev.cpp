// The four control devices as files in a FUSE mount (low-level API, served
// by libfuse's worker threads). Each file speaks a character device's ABI:
//
//   open    -> kernel_chrdev_open on the file's major, minor 0; direct I/O,
//              so one read or write is one call of the driver's operation,
//              and a stream (FOPEN_STREAM): the host kernel keeps no file
//              position and takes no position lock, so one thread's blocked
//              read holds up no other call on the same descriptor;
//   read    -> kernel_chrdev_read; a read the driver blocks ends with EINTR
//              when the caller is signalled (the FUSE interrupt raises the
//              worker's task signal);
//   write   -> kernel_chrdev_write;
//   ioctl   -> kernel_chrdev_ioctl with the exact command: restricted ioctls
//              bring _IOC_SIZE bytes of input, passed to the driver by
//              address; _IO commands pass the raw argument;
//   poll    -> the driver's poll with a table whose hook stays on the wait
//              queue and tells FUSE (the newest poll handle) at each wake-up;
//   release -> kernel_chrdev_release;
//   setattr -> chmod and chown are refused (EPERM): the files are what
//              quvd serves, 0600 and root's.
//
// Beside them, outside their ABI, the read-only file "status" (0400, as
// only root reads it): its format's version, the module's status entry
// (/proc/quv) as it reads at open, and the host's part: the interface eth1
// maps to and its link, quv0's link and carrier, the wire's counters, and a
// hint when frames keep failing their check. It is read from memory and
// never waits for the driver.
//
// libfuse 3.14 has no way to ask for FOPEN_STREAM, so quvd mounts the files
// itself and hands libfuse its own I/O (fuse_session_custom_io): every
// reply passes through dev_writev, which adds the flag to open replies.
//
// Worker threads run file operations in process context, each with its own
// task. Files are 0600 and the mount has no allow_other: root only.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>
// The reply layouts of the FUSE protocol, for the open reply's flags.
#include <linux/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "fusedev.h"
#include "devdir.h"
#include "log.h"
#include "mtu.h"
#include "packet.h"
#include "quv_ioctl.h"
#include "tap.h"

namespace {

constexpr fuse_ino_t ROOT_INO = FUSE_ROOT_ID;
// The mount's names, the root's attribute and the status file's name are
// the device directory's contract with quvctl (devdir.h).
using quvlib::DEVDIR_FS_SOURCE;
using quvlib::DEVDIR_FS_SUBTYPE;
using quvlib::DEVDIR_STATUS;
using quvlib::DEVDIR_XATTR_ETH1;
constexpr double ATTR_TIMEOUT = 3600.0;
// A driver operation may read a fixed-size record whatever the count (the
// management record is 204 bytes): a write's data is handed over in a
// zero-padded buffer at least this long, so no copy reads past it.
constexpr size_t WRITE_PAD = 256;
// The largest write that reaches a driver in one call is libfuse's
// largest, which it offers by default: its request buffer holds 256 pages
// (1 MiB), the host kernel's own limit by default (fs.fuse.max_pages_limit).
// A longer write reaches the driver in parts.
constexpr size_t FUSE_LARGEST_WRITE = 1 << 20;
// How long an open answered "busy" waits for releases still on their way.
// A release follows its last close within microseconds to milliseconds; a
// descriptor that was duplicated and closed (a shell's redirection does
// that) also flushes, but its file stays open, and a third open then waits
// this long before its EBUSY.
constexpr auto RELEASE_WAIT = std::chrono::milliseconds(200);

struct DevFile {
    const char* name;
    unsigned int major;
};
constexpr DevFile kFiles[] = {
    {QUV_DEV_MGMT, QUVMGMT_MAJOR_NUM},
    {QUV_DEV_SEC, QUVSEC_MAJOR_NUM},
    {QUV_DEV_HMB, QUVHMB_MAJOR_NUM},
    {QUV_DEV_EPDB, QUVEPDB_MAJOR_NUM},
};
constexpr size_t NFILES = sizeof kFiles / sizeof kFiles[0];

// File i has inode i + 2; the status file comes after them.
const DevFile* file_of(fuse_ino_t ino) { return ino >= 2 && ino < 2 + NFILES ? &kFiles[ino - 2] : nullptr; }
constexpr fuse_ino_t STATUS_INO = 2 + NFILES;
// The module's status entry.
constexpr const char* STATUS_PROC = "quv";

// The status file's format: 2 since its names are its groups and fields
// joined by "_" and the host's part was added.
constexpr int STATUS_FORMAT = 2;
// Frames failing their check are a hint's cause while the count has risen
// in this long (seen by the reads of the file).
constexpr auto HINT_FOR = std::chrono::seconds(60);
constexpr const char* HINT_CHECK_FAILED = "frames fail the check: the other end uses another key or encryption setting";

// An open status file: the text as it was at open.
struct StatusFile {
    std::string text;
};

// A poll hook: stays on a driver's wait queue while the file is open.
struct PollHook {
    wait_queue_entry entry;
    wait_queue_head_t* q;
};

struct OpenFile {
    file* filp = nullptr;
    size_t index = 0;     // into kFiles
    bool flushed = false; // closed by a client; its release may follow
    // The kernel calls hooks under its hook lock, and add_wait_queue takes
    // that lock: the hook list has a lock of its own, never taken by a hook.
    std::mutex hooks_lock;
    std::vector<PollHook*> hooks;
    std::mutex ph_lock; // taken by hooks
    fuse_pollhandle* ph = nullptr;
};

// Per device: files closed by their clients whose release has not come yet.
// FUSE delivers release asynchronously, after close() has returned; FLUSH is
// what close() waits for.
struct DevState {
    std::mutex lock;
    std::condition_variable released;
    int closing = 0;
    unsigned long releases = 0; // files given back to the driver so far
};
DevState gDev[NFILES];

std::mutex gOpenLock;
std::set<OpenFile*> gOpen;

// Requests inside the driver, by task, so that a stop can end blocked reads.
std::mutex gTaskLock;
std::set<task_struct*> gTasks;
bool gStopping;

fuse_session* gSession;
std::string gMountDir; // the device directory, resolved
std::string gEth1Host;
std::thread gLoop;
std::atomic<bool> gLoopDone;
std::atomic<unsigned> gKeyChanges; // key calls on quvsec, from anyone
std::atomic<bool> gStopRequested;
pthread_t gMainThread;

// ---- requests in the driver ---------------------------------------------

// Enters a request: the worker's task starts without a pending signal (a
// late interrupt of its previous request may have left one). false while
// stopping.
bool request_enter(task_struct** out)
{
    task_struct* t = kernel_current();
    std::lock_guard<std::mutex> g(gTaskLock);
    if (gStopping)
        return false;
    kernel_clear_signal(t);
    gTasks.insert(t);
    *out = t;
    return true;
}

void request_leave(task_struct* t)
{
    std::lock_guard<std::mutex> g(gTaskLock);
    gTasks.erase(t);
}

bool stopping()
{
    std::lock_guard<std::mutex> g(gTaskLock);
    return gStopping;
}

// The caller of a request was signalled: end the driver's wait.
void on_interrupt(fuse_req_t, void* data) { kernel_signal_task(static_cast<task_struct*>(data)); }

// A driver result as a FUSE reply: the restart code means the caller was
// signalled (EINTR); other negative results are the errno.
int reply_error(fuse_req_t req, long rc)
{
    return fuse_reply_err(req, rc == -ERESTARTSYS ? EINTR : static_cast<int>(-rc));
}

OpenFile* open_file(fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(fi->fh)); }
StatusFile* status_file(fuse_file_info* fi) { return reinterpret_cast<StatusFile*>(static_cast<uintptr_t>(fi->fh)); }

// ---- the session's I/O --------------------------------------------------

// Set while op_open writes its reply, which libfuse writes on the calling
// thread.
thread_local bool tOpenReply;
std::atomic<bool> gOpenLayoutReported;

ssize_t dev_read(int fd, void* buf, size_t len, void*) { return read(fd, buf, len); }

// Writes a reply; an open reply (header, then fuse_open_out) goes out as a
// stream. libfuse's buffers are not changed: the open record is copied.
ssize_t dev_writev(int fd, iovec* iov, int count, void*)
{
    if (!tOpenReply)
        return writev(fd, iov, count);
    fuse_out_header oh{};
    if (count >= 1 && iov[0].iov_len == sizeof oh)
        std::memcpy(&oh, iov[0].iov_base, sizeof oh);
    if (oh.error != 0)
        return writev(fd, iov, count);
    fuse_open_out oo{};
    if (count != 2 || iov[0].iov_len != sizeof oh || iov[1].iov_len != sizeof oo) {
        if (!gOpenLayoutReported.exchange(true))
            host_err("device files: an open reply of unexpected layout; files open without FOPEN_STREAM");
        return writev(fd, iov, count);
    }
    std::memcpy(&oo, iov[1].iov_base, sizeof oo);
    oo.open_flags |= FOPEN_STREAM;
    iovec out[2] = {iov[0], {&oo, sizeof oo}};
    return writev(fd, out, 2);
}

// libfuse offers the kernel its largest write, capped to its buffer, before
// it calls this; a smaller one would cut writes the README says are whole.
void op_init(void*, fuse_conn_info* conn)
{
    if (conn->max_write < FUSE_LARGEST_WRITE)
        host_info("device files: writes longer than %u bytes reach the driver in parts", conn->max_write);
}

const fuse_custom_io kIo = [] {
    fuse_custom_io io{};
    io.read = dev_read;
    io.writev = dev_writev;
    return io;
}();

// ---- attributes and the directory ---------------------------------------

struct stat attr_of(fuse_ino_t ino)
{
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == ROOT_INO) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else if (ino == STATUS_INO) {
        st.st_mode = S_IFREG | 0400;
        st.st_nlink = 1;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
    }
    return st;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    fuse_ino_t ino = 0;
    if (parent == ROOT_INO) {
        for (size_t i = 0; i < NFILES; i++)
            if (std::strcmp(name, kFiles[i].name) == 0)
                ino = 2 + i;
        if (std::strcmp(name, DEVDIR_STATUS) == 0)
            ino = STATUS_INO;
    }
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = attr_of(e.ino);
    e.attr_timeout = ATTR_TIMEOUT;
    e.entry_timeout = ATTR_TIMEOUT;
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    if (ino != ROOT_INO && ino != STATUS_INO && !file_of(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = attr_of(ino);
    fuse_reply_attr(req, &st, ATTR_TIMEOUT);
}

// Nothing about the files can be changed. chmod and chown are refused; a
// truncating open (a shell's ">") and a touch are answered with the
// unchanged attributes, as a device node ignores them.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int to_set, fuse_file_info* fi)
{
    if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    op_getattr(req, ino, fi);
}

// The root's one attribute: the host interface that eth1 maps to.
void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
    if (ino != ROOT_INO || std::strcmp(name, DEVDIR_XATTR_ETH1) != 0) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    if (size == 0)
        fuse_reply_xattr(req, gEth1Host.size());
    else if (size < gEth1Host.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, gEth1Host.data(), gEth1Host.size());
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    const size_t len = ino == ROOT_INO ? std::strlen(DEVDIR_XATTR_ETH1) + 1 : 0;
    if (size == 0)
        fuse_reply_xattr(req, len);
    else if (size < len)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, DEVDIR_XATTR_ETH1, len);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*)
{
    if (ino != ROOT_INO) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    struct Ent {
        const char* name;
        fuse_ino_t ino;
    };
    std::vector<Ent> ents = {{".", ROOT_INO}, {"..", ROOT_INO}};
    for (size_t i = 0; i < NFILES; i++)
        ents.push_back({kFiles[i].name, 2 + i});
    ents.push_back({DEVDIR_STATUS, STATUS_INO});
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < ents.size(); i++) {
        struct stat st = attr_of(ents[i].ino);
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, ents[i].name, &st, static_cast<off_t>(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// ---- open, flush, release -----------------------------------------------

// Opens the driver's file; a "busy" answer while releases of this device are
// on their way waits for them (a client that closed and reopened must not
// see its own closed file still counted). The count of releases is read
// before each try: one that completes between the driver's answer and the
// look at the count of closing files is seen as a change, and the open
// tries again.
int driver_open(size_t index, unsigned int flags, file** out)
{
    DevState& d = gDev[index];
    auto deadline = std::chrono::steady_clock::now() + RELEASE_WAIT;
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard<std::mutex> g(d.lock);
            seen = d.releases;
        }
        int rc = kernel_chrdev_open(kFiles[index].major, 0, flags, out);
        if (rc != -EBUSY)
            return rc;
        std::unique_lock<std::mutex> g(d.lock);
        if (d.releases != seen)
            continue;
        if (d.closing == 0)
            return rc;
        if (!d.released.wait_until(g, deadline, [&] { return d.releases != seen; }))
            return rc;
    }
}

// Takes the file's hooks off the driver's wait queues; once removed, no call
// of a hook is in progress.
void drop_poll_hooks(OpenFile* of)
{
    {
        std::lock_guard<std::mutex> g(of->hooks_lock);
        for (PollHook* h : of->hooks) {
            remove_wait_queue(h->q, &h->entry);
            delete h;
        }
        of->hooks.clear();
    }
    std::lock_guard<std::mutex> g(of->ph_lock);
    if (of->ph) {
        fuse_pollhandle_destroy(of->ph);
        of->ph = nullptr;
    }
}

// Gives the file back to the driver and forgets it.
void close_file(OpenFile* of)
{
    drop_poll_hooks(of);
    kernel_chrdev_release(of->filp);
    {
        std::lock_guard<std::mutex> g(gOpenLock);
        gOpen.erase(of);
    }
    DevState& d = gDev[of->index];
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (of->flushed)
            d.closing--;
        d.releases++;
    }
    d.released.notify_all();
    delete of;
}

// The value of the line "name value" in text, or 0 when it has none.
unsigned long status_value(const std::string& text, const char* name)
{
    const std::string key = std::string("\n") + name + " ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + key.size(), nullptr, 10);
}

// A hint for the operator, or null: frames from the other end fail the
// check when their count has risen lately (since the read before, within
// HINT_FOR).
const char* status_hint(const std::string& text)
{
    static std::mutex lock;
    static unsigned long last_failed;
    static std::chrono::steady_clock::time_point rose;
    static bool ever_rose;
    const unsigned long failed = status_value(text, "ccmp_check_failed");
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock);
    if (failed > last_failed) {
        rose = now;
        ever_rose = true;
    }
    last_failed = failed;
    return ever_rose && now - rose < HINT_FOR ? HINT_CHECK_FAILED : nullptr;
}

// The status file: the module's status entry and the host's interface,
// taken once at open so that every read of one open file sees the same
// text. Read-only, whoever asks; never waits for the driver.
void open_status(fuse_req_t req, fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EACCES);
        return;
    }
    auto* sf = new StatusFile;
    const int rc = kernel_proc_read(STATUS_PROC, &sf->text);
    if (rc < 0) {
        delete sf;
        fuse_reply_err(req, rc == -ENOENT ? EIO : -rc);
        return;
    }
    sf->text = "format " + std::to_string(STATUS_FORMAT) + "\n" + sf->text;
    sf->text += "interface_host " + gEth1Host + "\n";
    packet_status(gEth1Host, &sf->text);
    tap_status(&sf->text);
    if (const char* hint = status_hint(sf->text))
        sf->text += std::string("hint ") + hint + "\n";
    fi->fh = reinterpret_cast<uintptr_t>(sf);
    fi->direct_io = 1;
    if (fuse_reply_open(req, fi) != 0)
        delete sf;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino == STATUS_INO) {
        open_status(req, fi);
        return;
    }
    const DevFile* df = file_of(ino);
    if (!df) {
        fuse_reply_err(req, ino == ROOT_INO ? EISDIR : ENOENT);
        return;
    }
    task_struct* task;
    if (!request_enter(&task)) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    size_t index = static_cast<size_t>(df - kFiles);
    file* filp = nullptr;
    int rc = driver_open(index, static_cast<unsigned int>(fi->flags), &filp);
    request_leave(task);
    if (rc < 0) {
        reply_error(req, rc);
        return;
    }
    OpenFile* of = new OpenFile;
    of->filp = filp;
    of->index = index;
    {
        std::lock_guard<std::mutex> g(gOpenLock);
        gOpen.insert(of);
    }
    fi->fh = reinterpret_cast<uintptr_t>(of);
    fi->direct_io = 1;
    // The reply is written on this thread, through dev_writev.
    tOpenReply = true;
    int sent = fuse_reply_open(req, fi);
    tOpenReply = false;
    // The caller gave up before the answer: no release will come.
    if (sent != 0)
        close_file(of);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino == STATUS_INO) {
        fuse_reply_err(req, 0);
        return;
    }
    OpenFile* of = open_file(fi);
    DevState& d = gDev[of->index];
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (!of->flushed) {
            of->flushed = true;
            d.closing++;
        }
    }
    fuse_reply_err(req, 0);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino == STATUS_INO)
        delete status_file(fi);
    else
        close_file(open_file(fi));
    fuse_reply_err(req, 0);
}

// ---- read, write, ioctl -------------------------------------------------

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    if (ino == STATUS_INO) {
        const std::string& text = status_file(fi)->text;
        const size_t from = off < 0 ? text.size() : std::min(static_cast<size_t>(off), text.size());
        fuse_reply_buf(req, text.data() + from, std::min(size, text.size() - from));
        return;
    }
    OpenFile* of = open_file(fi);
    task_struct* task;
    if (!request_enter(&task)) {
        fuse_reply_err(req, EINTR);
        return;
    }
    thread_local std::vector<char> buf;
    buf.resize(std::max<size_t>(size, 1));
    // Registered before the driver may sleep; an interrupt that came first
    // raises the signal at once.
    fuse_req_interrupt_func(req, on_interrupt, task);
    ssize_t n = kernel_chrdev_read(of->filp, buf.data(), size);
    // Returns once no interrupt callback runs; a late signal is cleared by
    // the next request.
    fuse_req_interrupt_func(req, nullptr, nullptr);
    request_leave(task);
    if (n == -ERESTARTSYS && stopping())
        fuse_reply_err(req, ENODEV); // ended by quvd's stop, not by a signal
    else if (n < 0)
        reply_error(req, n);
    else
        fuse_reply_buf(req, buf.data(), std::min(static_cast<size_t>(n), size));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t, fuse_file_info* fi)
{
    if (ino == STATUS_INO) {
        fuse_reply_err(req, EBADF);
        return;
    }
    OpenFile* of = open_file(fi);
    task_struct* task;
    if (!request_enter(&task)) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    thread_local std::vector<char> buf;
    buf.assign(std::max(size, WRITE_PAD), 0);
    std::memcpy(buf.data(), data, size);
    ssize_t n = kernel_chrdev_write(of->filp, buf.data(), size);
    request_leave(task);
    if (n < 0)
        reply_error(req, n);
    else
        fuse_reply_write(req, std::min(static_cast<size_t>(n), size));
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned flags,
              const void* in_buf, size_t in_bufsz, size_t out_bufsz)
{
    if ((flags & FUSE_IOCTL_DIR) || ino == STATUS_INO) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    OpenFile* of = open_file(fi);
    task_struct* task;
    if (!request_enter(&task)) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    // A command with a size has its argument in our buffer (input for write
    // commands, room for the answer of read commands); one without passes
    // the caller's raw value.
    thread_local std::vector<u8> buf;
    size_t len = std::max<size_t>(std::max(in_bufsz, out_bufsz), _IOC_SIZE(cmd));
    unsigned long argval = reinterpret_cast<unsigned long>(arg);
    if (_IOC_DIR(cmd) != _IOC_NONE) {
        buf.assign(len, 0);
        if (in_bufsz)
            std::memcpy(buf.data(), in_buf, in_bufsz);
        argval = reinterpret_cast<unsigned long>(buf.data());
    }
    int rc = kernel_chrdev_ioctl(of->filp, cmd, argval);
    request_leave(task);
    // What a frame may grow to on the wire depends on it (mtu.cpp).
    if (rc == 0 && kFiles[of->index].major == QUVMGMT_MAJOR_NUM && cmd == QUVMGMT_IOC_SET_MAX_PYLD) {
        u32 max_pyld;
        std::memcpy(&max_pyld, buf.data(), sizeof max_pyld);
        mtu_max_payload_changed(max_pyld);
    }
    // Whoever compares a key with the installed one learns that it may
    // have changed (main.cpp's reload).
    const bool sec = kFiles[of->index].major == QUVSEC_MAJOR_NUM;
    if (sec && (cmd == QUVSEC_IOC_SET_KEY || cmd == QUVSEC_IOC_CLEAR_KEY))
        gKeyChanges.fetch_add(1);
    if (rc < 0)
        reply_error(req, rc);
    else
        fuse_reply_ioctl(req, rc, out_bufsz ? buf.data() : nullptr, out_bufsz);
    // No copy of a key stays in this thread's buffer.
    if (sec)
        explicit_bzero(buf.data(), buf.size());
}

// ---- poll ---------------------------------------------------------------

// A driver's wait queue was woken: tell FUSE, which polls again.
void poll_hook_woken(wait_queue_entry* e)
{
    OpenFile* of = static_cast<OpenFile*>(e->private_data);
    std::lock_guard<std::mutex> g(of->ph_lock);
    if (of->ph)
        fuse_lowlevel_notify_poll(of->ph);
}

// The poll table's register call: one lasting hook per wait queue.
void poll_qproc(file*, wait_queue_head_t* q, poll_table* pt)
{
    OpenFile* of = static_cast<OpenFile*>(pt->private_data);
    std::lock_guard<std::mutex> g(of->hooks_lock);
    for (PollHook* h : of->hooks)
        if (h->q == q)
            return;
    PollHook* h = new PollHook{};
    h->q = q;
    h->entry.func = poll_hook_woken;
    h->entry.private_data = of;
    of->hooks.push_back(h);
    add_wait_queue(q, &h->entry);
}

void op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph)
{
    if (ino == STATUS_INO) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, POLLIN | POLLRDNORM);
        return;
    }
    OpenFile* of = open_file(fi);
    if (ph) {
        // Keep the newest handle: it is the one FUSE waits on.
        std::lock_guard<std::mutex> g(of->ph_lock);
        if (of->ph)
            fuse_pollhandle_destroy(of->ph);
        of->ph = ph;
    }
    task_struct* task;
    if (!request_enter(&task)) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    poll_table pt{poll_qproc, of};
    unsigned int mask = kernel_chrdev_poll(of->filp, &pt);
    request_leave(task);
    fuse_reply_poll(req, mask);
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.getxattr = op_getxattr;
    o.listxattr = op_listxattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.flush = op_flush;
    o.release = op_release;
    o.read = op_read;
    o.write = op_write;
    o.ioctl = op_ioctl;
    o.poll = op_poll;
    return o;
}();

// ---- the device directory -----------------------------------------------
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

// A directory quvd made, removed again at stop.
struct MadeDir {
    int parent_fd = -1; // the directory it was made in (O_PATH)
    std::string name;   // its name there
    std::string path;   // as resolved when made, for messages
    dev_t dev = 0;
    ino_t ino = 0;
};
std::vector<MadeDir> gMadeDirs; // outermost first

// What the mount is: its ID and device, taken from the mount itself.
u64 gMountId;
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
bool find_mount(u64 id, quvlib::MountEntry* out)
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
int mount_session(const std::string& dir, int dir_fd)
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
    int rc = fuse_session_custom_io(gSession, &kIo, fd);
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
void unmount_session()
{
    pollfd p = {fuse_session_fd(gSession), 0, 0};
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

void loop_main()
{
    host_thread_name("quvd-fuse");
    // Only this thread takes the signal that wakes the loop to stop;
    // libfuse's workers block every signal.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_session_loop_mt(gSession, cfg);
    fuse_loop_cfg_destroy(cfg);
    gLoopDone = true;
    // Unmounted from outside: tell the main thread.
    if (!gStopRequested)
        pthread_kill(gMainThread, SIGUSR2);
}

void on_sigusr1(int) {}

} // namespace

int fusedev_mount(const std::string& dir, const std::string& eth1_host)
{
    gEth1Host = eth1_host;
    Fd dir_fd(prepare_dir(dir));
    if (dir_fd.fd < 0) {
        remove_made_dirs();
        return -1;
    }
    const char* argv[] = {"quvd", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    gSession = fuse_session_new(&args, &kOps, sizeof kOps, nullptr);
    fuse_opt_free_args(&args);
    if (!gSession) {
        host_err("cannot start the FUSE session");
        remove_made_dirs();
        return -1;
    }
    if (mount_session(dir, dir_fd.fd) < 0) {
        fuse_session_destroy(gSession);
        gSession = nullptr;
        remove_made_dirs();
        return -1;
    }
    gMountDir = resolved_path(dir_fd.fd);
    return 0;
}

int fusedev_start()
{
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1; // no SA_RESTART: the loop's wait must end
    sigaction(SIGUSR1, &sa, nullptr);
    gMainThread = pthread_self();
    gLoop = std::thread(loop_main);
    return 0;
}

bool fusedev_ended() { return gLoopDone; }

const std::string& fusedev_dir() { return gMountDir; }

unsigned fusedev_key_changes() { return gKeyChanges.load(); }

void fusedev_stop()
{
    if (!gSession)
        return;
    gStopRequested = true;
    {
        std::lock_guard<std::mutex> g(gTaskLock);
        gStopping = true;
    }
    fuse_session_exit(gSession);
    // Blocked reads end (ENODEV to their callers) and the loop's wait is
    // woken; both are repeated until the loop has ended, since either may
    // slip in just before its wait.
    while (gLoop.joinable() && !gLoopDone) {
        {
            std::lock_guard<std::mutex> g(gTaskLock);
            for (task_struct* t : gTasks)
                kernel_signal_task(t);
        }
        pthread_kill(gLoop.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (gLoop.joinable())
        gLoop.join();
    unmount_session();
    // Clients that still hold files lost them with the mount: give them back
    // to the driver.
    std::vector<OpenFile*> left;
    {
        std::lock_guard<std::mutex> g(gOpenLock);
        left.assign(gOpen.begin(), gOpen.end());
    }
    for (OpenFile* of : left)
        close_file(of);
    fuse_session_destroy(gSession);
    gSession = nullptr;
    remove_made_dirs();
}
