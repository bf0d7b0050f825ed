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
#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "devdir.h"
#include "devmount.h"
#include "fusedev.h"
#include "kernel/host.h"
#include "log.h"
#include "mtu.h"
#include "quv/quv_ioctl.h"
#include "tap.h"
#include "wire.h"

namespace {

constexpr fuse_ino_t ROOT_INO = FUSE_ROOT_ID;
// The mount's names, the root's attribute and the status file's name are
// the device directory's contract with quvctl (devdir.h).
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
constexpr DevFile DEV_FILES[] = {
    {QUV_DEV_MGMT, QUVMGMT_MAJOR_NUM},
    {QUV_DEV_SEC, QUVSEC_MAJOR_NUM},
    {QUV_DEV_HMB, QUVHMB_MAJOR_NUM},
    {QUV_DEV_EPDB, QUVEPDB_MAJOR_NUM},
};
constexpr size_t NFILES = sizeof DEV_FILES / sizeof DEV_FILES[0];

// File i has inode i + 2; the status file comes after them.
const DevFile* file_of(fuse_ino_t ino) { return ino >= 2 && ino < 2 + NFILES ? &DEV_FILES[ino - 2] : nullptr; }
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

// The open status files, by handle: each the text as it was at open. A
// read that a signal interrupted may still be answered while the release
// of its file runs on another worker, so a read holds the text it answers
// from, and the release only drops the table's hold.
std::mutex gStatusLock;
std::map<uint64_t, std::shared_ptr<const std::string>> gStatusFiles;
uint64_t gNextStatusFh = 1;

// A poll hook: stays on a driver's wait queue while the file is open.
struct PollHook {
    wait_queue_entry entry;
    wait_queue_head_t* q;
};

struct OpenFile {
    file* filp = nullptr;
    size_t index = 0;     // into DEV_FILES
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

// A request inside the driver, the prologue of every driver operation:
// entered as it is made; while quvd stops it is not, and the request is
// answered with the error given (the operation then returns at once). It
// is left by leave(), before the reply, or at the end of its scope.
class DriverRequest {
public:
    DriverRequest(fuse_req_t req, int stopping_err) : entered_(request_enter(&task_))
    {
        if (!entered_)
            fuse_reply_err(req, stopping_err);
    }
    ~DriverRequest() { leave(); }
    DriverRequest(const DriverRequest&) = delete;
    DriverRequest& operator=(const DriverRequest&) = delete;

    explicit operator bool() const { return entered_; }
    task_struct* task() const { return task_; }
    void leave()
    {
        if (entered_)
            request_leave(task_);
        entered_ = false;
    }

private:
    task_struct* task_ = nullptr;
    bool entered_;
};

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
std::shared_ptr<const std::string> status_text(fuse_file_info* fi)
{
    std::lock_guard<std::mutex> g(gStatusLock);
    auto it = gStatusFiles.find(fi->fh);
    return it == gStatusFiles.end() ? nullptr : it->second;
}

void forget_status(uint64_t fh)
{
    std::lock_guard<std::mutex> g(gStatusLock);
    gStatusFiles.erase(fh);
}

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

const fuse_custom_io FUSE_IO = [] {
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
            if (std::strcmp(name, DEV_FILES[i].name) == 0)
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
        ents.push_back({DEV_FILES[i].name, 2 + i});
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
        int rc = kernel_chrdev_open(DEV_FILES[index].major, 0, flags, out);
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
    std::string text;
    const int rc = kernel_proc_read(STATUS_PROC, &text);
    if (rc < 0) {
        fuse_reply_err(req, rc == -ENOENT ? EIO : -rc);
        return;
    }
    text = "format " + std::to_string(STATUS_FORMAT) + "\n" + text;
    text += "interface_host " + gEth1Host + "\n";
    wire_status(gEth1Host, &text);
    tap_status(&text);
    if (const char* hint = status_hint(text))
        text += std::string("hint ") + hint + "\n";
    {
        std::lock_guard<std::mutex> g(gStatusLock);
        fi->fh = gNextStatusFh++;
        gStatusFiles.emplace(fi->fh, std::make_shared<const std::string>(std::move(text)));
    }
    fi->direct_io = 1;
    if (fuse_reply_open(req, fi) != 0)
        forget_status(fi->fh);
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
    DriverRequest request(req, ENODEV);
    if (!request)
        return;
    size_t index = static_cast<size_t>(df - DEV_FILES);
    file* filp = nullptr;
    int rc = driver_open(index, static_cast<unsigned int>(fi->flags), &filp);
    request.leave();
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
        forget_status(fi->fh);
    else
        close_file(open_file(fi));
    fuse_reply_err(req, 0);
}

// ---- read, write, ioctl -------------------------------------------------

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    if (ino == STATUS_INO) {
        const std::shared_ptr<const std::string> held = status_text(fi);
        if (!held) {
            fuse_reply_err(req, EBADF);
            return;
        }
        const std::string& text = *held;
        const size_t from = off < 0 ? text.size() : std::min(static_cast<size_t>(off), text.size());
        fuse_reply_buf(req, text.data() + from, std::min(size, text.size() - from));
        return;
    }
    OpenFile* of = open_file(fi);
    DriverRequest request(req, EINTR);
    if (!request)
        return;
    thread_local std::vector<char> buf;
    buf.resize(std::max<size_t>(size, 1));
    // Registered before the driver may sleep; an interrupt that came first
    // raises the signal at once.
    fuse_req_interrupt_func(req, on_interrupt, request.task());
    ssize_t n = kernel_chrdev_read(of->filp, buf.data(), size);
    // Returns once no interrupt callback runs; a late signal is cleared by
    // the next request.
    fuse_req_interrupt_func(req, nullptr, nullptr);
    request.leave();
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
    DriverRequest request(req, ENODEV);
    if (!request)
        return;
    thread_local std::vector<char> buf;
    buf.assign(std::max(size, WRITE_PAD), 0);
    std::memcpy(buf.data(), data, size);
    ssize_t n = kernel_chrdev_write(of->filp, buf.data(), size);
    request.leave();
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
    DriverRequest request(req, ENODEV);
    if (!request)
        return;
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
    request.leave();
    // What a frame may grow to on the wire depends on it (mtu.cpp).
    if (rc == 0 && DEV_FILES[of->index].major == QUVMGMT_MAJOR_NUM && cmd == QUVMGMT_IOC_SET_MAX_PYLD) {
        u32 max_pyld;
        std::memcpy(&max_pyld, buf.data(), sizeof max_pyld);
        mtu_max_payload_changed(max_pyld);
    }
    // Whoever compares a key with the installed one learns that it may
    // have changed (main.cpp's reload).
    const bool sec = DEV_FILES[of->index].major == QUVSEC_MAJOR_NUM;
    if (sec && (cmd == QUVSEC_IOC_SET_KEY || cmd == QUVSEC_IOC_CLEAR_KEY))
        gKeyChanges.fetch_add(1);
    if (rc < 0)
        reply_error(req, rc);
    else
        fuse_reply_ioctl(req, rc, out_bufsz ? buf.data() : nullptr, out_bufsz);
    // No copy of a key stays in this thread's buffer.
    if (sec && !buf.empty())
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
    DriverRequest request(req, ENODEV);
    if (!request)
        return;
    poll_table pt{poll_qproc, of};
    unsigned int mask = kernel_chrdev_poll(of->filp, &pt);
    request.leave();
    fuse_reply_poll(req, mask);
}

const fuse_lowlevel_ops FUSE_OPS = [] {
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

void fuse_loop_thread()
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
    const int dir_fd = devmount_prepare(dir);
    if (dir_fd < 0) {
        devmount_remove_dirs();
        return -1;
    }
    const char* argv[] = {"quvd", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    gSession = fuse_session_new(&args, &FUSE_OPS, sizeof FUSE_OPS, nullptr);
    fuse_opt_free_args(&args);
    if (!gSession) {
        host_err("cannot start the FUSE session");
        close(dir_fd);
        devmount_remove_dirs();
        return -1;
    }
    if (devmount_attach(dir, dir_fd, gSession, &FUSE_IO) < 0) {
        close(dir_fd);
        fuse_session_destroy(gSession);
        gSession = nullptr;
        devmount_remove_dirs();
        return -1;
    }
    close(dir_fd);
    return 0;
}

int fusedev_start()
{
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1; // no SA_RESTART: the loop's wait must end
    sigaction(SIGUSR1, &sa, nullptr);
    gMainThread = pthread_self();
    gLoop = std::thread(fuse_loop_thread);
    return 0;
}

bool fusedev_ended() { return gLoopDone; }

const std::string& fusedev_dir() { return devmount_dir(); }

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
    devmount_detach(gSession);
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
    devmount_remove_dirs();
}
