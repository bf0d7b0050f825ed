// Character devices: the table of majors, the host front end that opens
// files on them and calls their operations, and asynchronous-notification
// lists.
//
// A file remembers the registration it was opened on; once that major is
// unregistered (or registered again by someone else) every call but release
// fails with -ENODEV, and release frees the file without calling the gone
// driver.
#include <cstdlib>
#include <mutex>
#include <set>

#include "kernel_internal.h"

namespace {
constexpr unsigned int MAX_MAJORS = 256;
constexpr int FASYNC_MAGIC = 0x4601;

struct chrdev_slot {
    const file_operations* fops;
    const char* name;
    u64 serial; // non-zero while registered
};

struct kfile {
    file f;
    inode ino;
    unsigned int major;
    u64 serial;
};

std::mutex gChrMutex;
chrdev_slot gChr[MAX_MAJORS];
u64 gNextSerial = 1;
std::mutex gFasyncMutex;

std::set<kfile*>& open_files()
{
    static auto* s = new std::set<kfile*>();
    return *s;
}

kfile* kfile_of(file* filp) { return reinterpret_cast<kfile*>(filp); }

// The operations of a file whose driver is still there, or null.
const file_operations* live_fops(file* filp)
{
    if (!filp)
        return nullptr;
    kfile* kf = kfile_of(filp);
    std::lock_guard<std::mutex> g(gChrMutex);
    const chrdev_slot& s = gChr[kf->major];
    return (s.serial == kf->serial) ? s.fops : nullptr;
}
} // namespace

int register_chrdev(unsigned int major, const char* name, const file_operations* fops)
{
    if (major >= MAX_MAJORS || !fops)
        return -EINVAL;
    std::lock_guard<std::mutex> g(gChrMutex);
    if (major == 0) {
        // A dynamic major, taken from the top as Linux does.
        for (major = MAX_MAJORS - 1; major > 0 && gChr[major].serial; --major) {
        }
        if (major == 0)
            return -EBUSY;
        gChr[major] = {fops, name, gNextSerial++};
        return static_cast<int>(major);
    }
    if (gChr[major].serial)
        return -EBUSY;
    gChr[major] = {fops, name, gNextSerial++};
    return 0;
}

int unregister_chrdev(unsigned int major, const char* name)
{
    (void)name;
    if (major >= MAX_MAJORS)
        return -EINVAL;
    std::lock_guard<std::mutex> g(gChrMutex);
    if (!gChr[major].serial)
        return -EINVAL;
    gChr[major] = {};
    return 0;
}

int kernel_chrdev_open(unsigned int major, unsigned int minor, unsigned int flags, file** out)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    if (major >= MAX_MAJORS)
        return -ENODEV;
    chrdev_slot slot;
    {
        std::lock_guard<std::mutex> g(gChrMutex);
        slot = gChr[major];
    }
    if (!slot.serial)
        return -ENODEV;
    auto* kf = static_cast<kfile*>(calloc(1, sizeof(kfile)));
    if (!kf)
        return -ENOMEM;
    kf->ino.i_rdev = kernel_mkdev(major, minor);
    kf->f.f_flags = flags;
    kf->f.f_op = slot.fops;
    kf->f.f_inode = &kf->ino;
    kf->major = major;
    kf->serial = slot.serial;
    if (slot.fops->open) {
        const int rc = slot.fops->open(&kf->ino, &kf->f);
        if (rc < 0) {
            free(kf);
            return rc;
        }
    }
    {
        std::lock_guard<std::mutex> g(gChrMutex);
        open_files().insert(kf);
    }
    live_add(kernel_live_counts().files, 1);
    *out = &kf->f;
    return 0;
}

int kernel_chrdev_release(file* filp)
{
    if (!filp)
        return -EBADF;
    kfile* kf = kfile_of(filp);
    const file_operations* fops = live_fops(filp);
    const int rc = (fops && fops->release) ? fops->release(&kf->ino, filp) : 0;
    {
        std::lock_guard<std::mutex> g(gChrMutex);
        open_files().erase(kf);
    }
    live_add(kernel_live_counts().files, -1);
    free(kf);
    return rc;
}

ssize_t kernel_chrdev_read(file* filp, void* buf, size_t count)
{
    const file_operations* fops = live_fops(filp);
    if (!fops)
        return -ENODEV;
    if (!fops->read)
        return -EINVAL;
    return fops->read(filp, static_cast<char*>(buf), count, &filp->f_pos);
}

ssize_t kernel_chrdev_write(file* filp, const void* buf, size_t count)
{
    const file_operations* fops = live_fops(filp);
    if (!fops)
        return -ENODEV;
    if (!fops->write)
        return -EINVAL;
    return fops->write(filp, static_cast<const char*>(buf), count, &filp->f_pos);
}

unsigned int kernel_chrdev_poll(file* filp, poll_table* pt)
{
    const file_operations* fops = live_fops(filp);
    if (!fops)
        return POLLERR | POLLHUP;
    if (!fops->poll)
        return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    return fops->poll(filp, pt);
}

// The kernel calls a driver's ioctl holding its big kernel lock: drivers
// may rely on two ioctls never running at once (binding an interface twice
// concurrently would otherwise register one tap twice). It is a sleeping
// lock, so an ioctl may still copy from user space under it.
namespace {
std::mutex gBigKernelLock;
} // namespace

int kernel_chrdev_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    const file_operations* fops = live_fops(filp);
    if (!fops)
        return -ENODEV;
    if (!fops->ioctl)
        return -ENOTTY;
    std::lock_guard<std::mutex> bkl(gBigKernelLock);
    return fops->ioctl(filp->f_inode, filp, cmd, arg);
}

int kernel_chrdev_fasync(file* filp, int fd, int on)
{
    const file_operations* fops = live_fops(filp);
    if (!fops)
        return -ENODEV;
    if (!fops->fasync)
        return 0;
    return fops->fasync(fd, filp, on);
}

// 1 when the list changed (an entry added or removed), 0 when it did not
// (already there: its descriptor is updated; or nothing to remove),
// -ENOMEM when a new entry cannot be allocated.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp)
{
    if (!fapp)
        return -EINVAL;
    std::unique_lock<std::mutex> g(gFasyncMutex);
    for (fasync_struct** pp = fapp; *pp; pp = &(*pp)->fa_next) {
        fasync_struct* fa = *pp;
        if (fa->fa_file != filp)
            continue;
        if (on) {
            fa->fa_fd = fd;
            return 0;
        }
        *pp = fa->fa_next;
        free(fa);
        live_add(kernel_live_counts().fasync, -1);
        return 1;
    }
    if (!on)
        return 0;
    if (kernel_alloc_should_fail())
        return -ENOMEM;
    auto* fa = static_cast<fasync_struct*>(calloc(1, sizeof(fasync_struct)));
    if (!fa)
        return -ENOMEM;
    fa->magic = FASYNC_MAGIC;
    fa->fa_fd = fd;
    fa->fa_file = filp;
    fa->fa_next = *fapp;
    *fapp = fa;
    live_add(kernel_live_counts().fasync, 1);
    return 1;
}

// Signals are not delivered to simulated processes: the list is walked
// and checked, which is what the driver relies on.
void kill_fasync(fasync_struct** fp, int sig, int band)
{
    (void)sig;
    (void)band;
    if (!fp)
        return;
    std::lock_guard<std::mutex> g(gFasyncMutex);
    for (fasync_struct* fa = *fp; fa; fa = fa->fa_next)
        if (fa->magic != FASYNC_MAGIC)
            kernel_bug("kill_fasync: bad magic %#x", static_cast<unsigned int>(fa->magic));
}

long chrdev_count()
{
    std::lock_guard<std::mutex> g(gChrMutex);
    long n = 0;
    for (const chrdev_slot& s : gChr)
        n += s.serial ? 1 : 0;
    return n;
}

void chrdev_leak_report(std::string& out)
{
    std::lock_guard<std::mutex> g(gChrMutex);
    std::string majors;
    long n = 0;
    for (unsigned int m = 0; m < MAX_MAJORS; ++m) {
        if (!gChr[m].serial)
            continue;
        ++n;
        if (!majors.empty())
            majors += ", ";
        majors += std::to_string(m);
        if (gChr[m].name)
            majors += std::string(" ") + gChr[m].name;
    }
    if (n)
        report_add(out, plural(n, "character device", "character devices") + " (" + majors + ")");
}

void chrdev_reclaim()
{
    std::lock_guard<std::mutex> g(gChrMutex);
    for (chrdev_slot& s : gChr)
        s = {};
    for (kfile* kf : open_files())
        free(kf);
    open_files().clear();
}
