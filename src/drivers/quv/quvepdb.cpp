// The endpoint table device quvepdb (major 242): a read-only dump of the
// endpoint table as 16-byte records, bucket by bucket, each bucket closed
// by an all-zero record. Writes and ioctls are refused.
//
// Every read sweeps the stale entries out first, then copies the table
// into a private array under the table exclusion, and copies that array to
// user space outside it, so learning goes on meanwhile. Everything runs in
// the calling process; log lines pass the device's own gate.
#include "hashtable.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"

namespace {

constexpr size_t QUVEPDB_REC_LEN = sizeof(quvepdb_entry);
// No read can return more: every entry and every bucket's closing record.
constexpr size_t QUVEPDB_MAX_RECS = HASH_MAX_ENTRIES + HASH_BUCKETS;

static_assert(QUVEPDB_REC_LEN == 16);

// Registration and the open limit are the frame devices'; the device has
// no queue, so the levels of the queue's lines are unused.
QuvChrDev gsEpdbDev = {
    .pszName = QUV_DEV_EPDB,
    .uMajor = QUVEPDB_MAJOR_NUM,
    .iDbgModule = QUV_DBG_EPDB,
    .u32ReadLen = 0,
    .s32LvlEnter = 7,
    .s32LvlOpen = 7,
    .s32LvlReadNoQueue = QUVCHR_NO_LINE,
    .s32LvlQueueFull = QUVCHR_NO_LINE,
    .s32LvlTooSmall = QUVCHR_NO_LINE,
    .s32LvlClosedDrop = QUVCHR_NO_LINE,
};

ssize_t quvepdb_read(file* filp, char __user* buf, size_t count, loff_t* ppos);
ssize_t quvepdb_write(file* filp, const char __user* buf, size_t count, loff_t* ppos);
unsigned int quvepdb_poll(file* filp, poll_table* wait);
int quvepdb_ioctl(inode* ino, file* filp, unsigned int cmd, unsigned long arg);
int quvepdb_open(inode* ino, file* filp);
int quvepdb_release(inode* ino, file* filp);

const file_operations quvepdb_ops = {
    .owner = THIS_MODULE,
    .read = quvepdb_read,
    .write = quvepdb_write,
    .poll = quvepdb_poll,
    .ioctl = quvepdb_ioctl,
    .open = quvepdb_open,
    .release = quvepdb_release,
    .fasync = nullptr,
};

// Copies one field to user space when its address passes the check; a
// field that does not is skipped.
void put_field(char __user* dst, const void* src, size_t len)
{
    if (access_ok(VERIFY_WRITE, dst, len))
        (void)copy_to_user(dst, src, len);
}

// Record by record and field by field: seconds left, the IPv4 value, then
// the hardware address with its two zero bytes.
void copy_records_to_user(char __user* buf, const entryInfo* psRecs, int r)
{
    for (int i = 0; i < r; ++i) {
        char __user* rec = buf + static_cast<size_t>(i) * QUVEPDB_REC_LEN;
        const entryInfo& s = psRecs[i];
        const u32 u32Secs = s.secondsLeft;
        const u32 u32Ipv4 = s.data.u32Value;
        u8 au8MacPad[8] = {};
        memcpy(au8MacPad, s.mac, ETH_ALEN);
        put_field(rec + offsetof(quvepdb_entry, seconds_left), &u32Secs, sizeof u32Secs);
        put_field(rec + offsetof(quvepdb_entry, ipv4), &u32Ipv4, sizeof u32Ipv4);
        put_field(rec + offsetof(quvepdb_entry, mac), au8MacPad, sizeof au8MacPad);
    }
}

// The table from its start on every read; the position is not used. A
// count below one record gives 0.
ssize_t quvepdb_read(file*, char __user* buf, size_t count, loff_t*)
{
    DBGPRINT(QUV_DBG_EPDB, 7, "quvepdb_read: ENTER\n");
    size_t n = count / QUVEPDB_REC_LEN;
    if (n > QUVEPDB_MAX_RECS)
        n = QUVEPDB_MAX_RECS;
    if (!buf) {
        DBGPRINT(QUV_DBG_EPDB, 3, "quvepdb_read: ERROR: invalid buffer from user space\n");
        return -EFAULT;
    }
    // Never a zero-sized block: a short read still takes the normal path.
    auto* psRecs = static_cast<entryInfo*>(kmalloc((n ? n : 1) * sizeof(entryInfo), GFP_ATOMIC));
    if (!psRecs) {
        DBGPRINT(QUV_DBG_EPDB, 3, "quvepdb_read: ERROR: kmalloc failed\n");
        return -EFAULT;
    }

    remove_stale_table_entries();
    DBGPRINT(QUV_DBG_EPDB, 7, "quvepdb_read: stale entries removed\n");
    const int r = get_table_entries(psRecs, static_cast<int>(n));
    DBGPRINT(QUV_DBG_EPDB, 7, "quvepdb_read: got %d entries\n", r);

    copy_records_to_user(buf, psRecs, r);

    kfree(psRecs);
    DBGPRINT(QUV_DBG_EPDB, 7, "quvepdb_read: EXIT\n");
    return static_cast<ssize_t>(r) * static_cast<ssize_t>(QUVEPDB_REC_LEN);
}

ssize_t quvepdb_write(file*, const char __user*, size_t, loff_t*)
{
    DBGPRINT(QUV_DBG_EPDB, 3, "quvepdb_write: ERROR: this device should never be written to\n");
    return 0;
}

// Always readable: every read builds its answer from the table as it is.
unsigned int quvepdb_poll(file*, poll_table*) { return POLLIN | POLLRDNORM; }

int quvepdb_ioctl(inode*, file*, unsigned int, unsigned long) { return -EINVAL; }

int quvepdb_open(inode* ino, file*) { return quvchr_open(&gsEpdbDev, ino); }
// No fasync list to leave.
int quvepdb_release(inode* ino, file*) { return quvchr_close(&gsEpdbDev, ino); }

} // namespace

// Registers the device. 0; the registration's negative result; -1 without a
// parent (the device number is given back). The parent is not used
// otherwise.
int quvepdb_drvinit(void* pvParent) { return quvchr_register(&gsEpdbDev, &quvepdb_ops, pvParent); }

// Unregisters the device when start-up registered it.
void quvepdb_drvcleanup(void) { quvchr_drvcleanup(&gsEpdbDev); }

QuvDevUsage quvepdb_usage(void) { return quvchr_usage(&gsEpdbDev); }
