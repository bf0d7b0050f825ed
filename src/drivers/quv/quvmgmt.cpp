// The management device, quvmgmt (major 55): 204-byte management messages
// in both directions, and the ioctl commands that configure the tunnel
// (interface binding, encryption, compression, traffic, maximum payload,
// the radio's address, debug levels).
//
// Received messages: frameproc_rx (receive softirq) -> quvmgmt_rxdata ->
// queue -> quvmgmt_read (the reader's process). Written messages:
// quvmgmt_write (the writer's process) -> frameproc_tx as FP_TX_MGMT.
// The settings are single bytes and words that the frame paths read once
// per frame; they take effect with the next frame.
#include "frameproc.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "tunnel_frame.h"

namespace {

constexpr unsigned int QUVMGMT_IOC_TYPE = _IOC_TYPE(RADIODRVR_IOC_SET_DEBUG_LEVEL);
constexpr unsigned int QUVMGMT_IOC_MAXNR = _IOC_NR(QUVMGMT_IOC_SET_ACCEPT_CLEAR);
// The interface that the binding commands bind and unbind.
constexpr char QUVMGMT_IF_NAME[] = "eth1";
constexpr int QUVMGMT_IF_NAME_LEN = 4;

// On the wire a message is its 204-byte record and 20 zero bytes; the
// buffer keeps 38 bytes of head room for the tunnel header.
constexpr unsigned int QUVMGMT_PAD_LEN = 20;
constexpr unsigned int QUVMGMT_HEADROOM = FP_TX_HEADROOM;
constexpr unsigned int QUVMGMT_SKB_LEN = QUVMGMT_HEADROOM + QUVMGMT_MSG_LEN + QUVMGMT_PAD_LEN;

QuvChrDev gsMgmtDev = {
    .pszName = QUV_DEV_MGMT,
    .uMajor = QUVMGMT_MAJOR_NUM,
    .iDbgModule = QUV_DBG_MGMT,
    .u32ReadLen = QUVMGMT_MSG_LEN,
    .s32LvlEnter = 5,
    .s32LvlOpen = 5,
    .s32LvlReadNoQueue = 5,
    .s32LvlQueueFull = 5,
    .s32LvlTooSmall = 5,
    .s32LvlClosedDrop = QUVCHR_NO_LINE,
};

int quvmgmt_open(inode* psInode, file*) { return quvchr_open(&gsMgmtDev, psInode); }
int quvmgmt_release(inode* psInode, file* psFile) { return quvchr_release(&gsMgmtDev, psInode, psFile); }
int quvmgmt_fasync(int fd, file* psFile, int on) { return quvchr_fasync(&gsMgmtDev, fd, psFile, on); }
unsigned int quvmgmt_poll(file* psFile, poll_table* psWait) { return quvchr_poll(&gsMgmtDev, psFile, psWait); }

// One message per call: exactly 204 bytes, zeros past a shorter frame;
// a buffer below 204 bytes loses the message and gets 0.
ssize_t quvmgmt_read(file*, char __user* buf, size_t count, loff_t*) { return quvchr_read(&gsMgmtDev, buf, count); }

// Sends one management message: the first 204 bytes of the user buffer
// (fewer when count is smaller: the rest of the record stays zero, and
// nothing past count is read) and 20 zero bytes. count when sent or when
// the copy failed (nothing sent), 0 without a frame buffer, -14 for a null
// buffer, or the transmit path's error (-19 with no interface bound).
ssize_t quvmgmt_write(file*, const char __user* buf, size_t count, loff_t*)
{
    DBGPRINT(QUV_DBG_MGMT, 7, "quvmgmt_write: ENTER\n");
    if (!buf)
        return -EFAULT;

    sk_buff* skb = alloc_skb(QUVMGMT_SKB_LEN, GFP_ATOMIC);
    if (!skb)
        return 0;
    skb_reserve(skb, QUVMGMT_HEADROOM + QUVMGMT_MSG_LEN);
    memset(skb_put(skb, QUVMGMT_PAD_LEN), 0, QUVMGMT_PAD_LEN);
    u8* pu8Rec = skb_push(skb, QUVMGMT_MSG_LEN);
    memset(pu8Rec, 0, QUVMGMT_MSG_LEN);

    const size_t n = count < QUVMGMT_MSG_LEN ? count : QUVMGMT_MSG_LEN;
    if (copy_from_user(pu8Rec, buf, n)) {
        QUVCHR_LOG_COPY_FAILED();
        kfree_skb(skb);
        return static_cast<ssize_t>(count);
    }
    const int rc = quvchr_send(&gsMgmtDev, "quvmgmt_write", skb, FP_TX_MGMT);
    return rc == 0 ? static_cast<ssize_t>(count) : rc;
}

// Copies a command's argument into 'to'. On failure the command's
// copy_from_user line is logged and the caller leaves its setting alone.
bool copy_arg(void* to, unsigned long arg, size_t n, const char* pszCmd)
{
    if (copy_from_user(to, reinterpret_cast<const void __user*>(arg), n) == 0)
        return true;
    DBGPRINT(QUV_DBG_MGMT, 3, "quvmgmt_ioctl: %s copy_from_user failed\n", pszCmd);
    return false;
}

// One debug-level entry. The table has six entries: an index outside them
// is refused (-22) and nothing changes.
int set_debug_level(unsigned long arg)
{
    quv_debug_level sLevel;
    if (!copy_arg(&sLevel, arg, sizeof sLevel, "RADIODRVR_IOC_SET_DEBUG_LEVEL"))
        return -1;
    DBGPRINT(QUV_DBG_MGMT, 7, "quvmgmt_ioctl: module %d = level %d\n", sLevel.module, sLevel.level);
    if (sLevel.module < 0 || sLevel.module >= QUV_DBG_MODULES) {
        DBGPRINT(QUV_DBG_MGMT, 3, "quvmgmt_ioctl: RADIODRVR_IOC_SET_DEBUG_LEVEL module %d out of range\n",
                 sLevel.module);
        return -EINVAL;
    }
    WRITE_ONCE(dbgModuleLevels[sLevel.module], sLevel.level);
    return 0;
}

// A one-byte switch (encryption, compression, accepting clear frames); any
// byte is accepted.
int set_switch(unsigned long arg, u8 FpCfg::*pu8Field, const char* pszCmd)
{
    u8 u8Value;
    if (!copy_arg(&u8Value, arg, sizeof u8Value, pszCmd))
        return -1;
    WRITE_ONCE(psFpCfg->*pu8Field, u8Value);
    DBGPRINT(QUV_DBG_MGMT, 6, "quvmgmt_ioctl: %s set to %d\n", pszCmd, u8Value);
    return 0;
}

// Any 32-bit value; the transmit path copes with the odd ones.
int set_max_pyld(unsigned long arg)
{
    u32 u32Value;
    if (!copy_arg(&u32Value, arg, sizeof u32Value, "QUVMGMT_IOC_SET_MAX_PYLD"))
        return -1;
    WRITE_ONCE(psFpCfg->u32MaxPyld, u32Value);
    DBGPRINT(QUV_DBG_MGMT, 6, "quvmgmt_ioctl: QUVMGMT_IOC_SET_MAX_PYLD set to %d\n", static_cast<int>(u32Value));
    return 0;
}

// The radio's address. Six bytes cannot be stored in one step, so they are
// stored with interrupts off: the receive softirq never sees half of them.
int set_seqaddr(unsigned long arg)
{
    u8 au8Addr[ETH_ALEN];
    if (!copy_arg(au8Addr, arg, sizeof au8Addr, "QUVMGMT_IOC_SET_SEQADDR"))
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    memcpy(psFpCfg->au8SeqAddr, au8Addr, sizeof au8Addr);
    spin_unlock_irqrestore(&fpCfgLock, flags);
    DBGPRINT(QUV_DBG_MGMT, 6,
             "quvmgmt_ioctl: QUVMGMT_IOC_SET_SEQADDR radio addr set to %02x:%02x:%02x:%02x:%02x:%02x\n", au8Addr[0],
             au8Addr[1], au8Addr[2], au8Addr[3], au8Addr[4], au8Addr[5]);
    return 0;
}

int set_traffic(u8 u8On)
{
    WRITE_ONCE(psFpCfg->u8Enabled, u8On);
    if (u8On)
        DBGPRINT(QUV_DBG_MGMT, 6, "quvmgmt_ioctl: QUV traffic enabled\n");
    else
        DBGPRINT(QUV_DBG_MGMT, 6, "quvmgmt_ioctl: QUV traffic disabled\n");
    return 0;
}

int set_if()
{
    const int rc = frameproc_set_if(QUVMGMT_IF_NAME, QUVMGMT_IF_NAME_LEN);
    if (rc < 0)
        DBGPRINT(QUV_DBG_MGMT, 3, "quvmgmt_ioctl: QUVMGMT_IOC_SET_IF frameproc_set_if failed\n");
    else
        DBGPRINT(QUV_DBG_MGMT, 6, "quvmgmt_ioctl: QUVMGMT_IOC_SET_IF Successful set frameproc IF to %s\n",
                 QUVMGMT_IF_NAME);
    return rc;
}

int remove_if()
{
    const int rc = frameproc_remove_if(QUVMGMT_IF_NAME, QUVMGMT_IF_NAME_LEN);
    if (rc < 0)
        DBGPRINT(QUV_DBG_MGMT, 3, "quvmgmt_ioctl: QUVMGMT_IOC_REMOVE_IF frameproc_remove_if failed\n");
    else
        DBGPRINT(QUV_DBG_MGMT, 6, "quvmgmt_ioctl: QUVMGMT_IOC_REMOVE_IF Successful removed frameproc IF from %s\n",
                 QUVMGMT_IF_NAME);
    return rc;
}

// Commands of type 's' up to number 0x8B, matched by their exact value;
// anything else is -22. A setting whose argument cannot be copied gives -1
// and stays as it was. Without a frame processor configuration the
// settings cannot be kept: -19.
int quvmgmt_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    DBGPRINT(QUV_DBG_MGMT, 7, "quvmgmt_ioctl: ENTER\n");
    if (_IOC_TYPE(cmd) != QUVMGMT_IOC_TYPE || _IOC_NR(cmd) > QUVMGMT_IOC_MAXNR)
        return -EINVAL;

    switch (cmd) {
    case RADIODRVR_IOC_SET_DEBUG_LEVEL:
        return set_debug_level(arg);
    case QUVMGMT_IOC_SET_IF:
        return set_if();
    case QUVMGMT_IOC_REMOVE_IF:
        return remove_if();
    case QUVMGMT_IOC_SET_ENCRYPT:
    case QUVMGMT_IOC_SET_COMPRESS:
    case QUVMGMT_IOC_SET_SEQADDR:
    case QUVMGMT_IOC_TRAFFIC_ON:
    case QUVMGMT_IOC_TRAFFIC_OFF:
    case QUVMGMT_IOC_SET_MAX_PYLD:
    case QUVMGMT_IOC_SET_ACCEPT_CLEAR:
        break;
    default:
        return -EINVAL;
    }

    if (!psFpCfg)
        return -ENODEV;
    switch (cmd) {
    case QUVMGMT_IOC_SET_ENCRYPT:
        return set_switch(arg, &FpCfg::u8Encrypt, "QUVMGMT_IOC_SET_ENCRYPT");
    case QUVMGMT_IOC_SET_COMPRESS:
        return set_switch(arg, &FpCfg::u8Compress, "QUVMGMT_IOC_SET_COMPRESS");
    case QUVMGMT_IOC_SET_SEQADDR:
        return set_seqaddr(arg);
    case QUVMGMT_IOC_TRAFFIC_ON:
        return set_traffic(1);
    case QUVMGMT_IOC_TRAFFIC_OFF:
        return set_traffic(0);
    case QUVMGMT_IOC_SET_MAX_PYLD:
        return set_max_pyld(arg);
    case QUVMGMT_IOC_SET_ACCEPT_CLEAR:
        return set_switch(arg, &FpCfg::u8AcceptClear, "QUVMGMT_IOC_SET_ACCEPT_CLEAR");
    default:
        return -EINVAL;
    }
}

const file_operations quvmgmt_ops = {
    .owner = THIS_MODULE,
    .read = quvmgmt_read,
    .write = quvmgmt_write,
    .poll = quvmgmt_poll,
    .ioctl = quvmgmt_ioctl,
    .open = quvmgmt_open,
    .release = quvmgmt_release,
    .fasync = quvmgmt_fasync,
};

} // namespace

int quvmgmt_drvinit(void* pvParent) { return quvchr_drvinit(&gsMgmtDev, &quvmgmt_ops, pvParent); }

void quvmgmt_drvcleanup(void) { quvchr_drvcleanup(&gsMgmtDev); }

// Receive softirq, data at the management record; takes the frame.
void quvmgmt_rxdata(sk_buff* skb) { quvchr_rxdata(&gsMgmtDev, skb); }

QuvDevUsage quvmgmt_usage(void) { return quvchr_usage(&gsMgmtDev); }
