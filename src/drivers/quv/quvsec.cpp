// The security device, quvsec (major 56): EAPoL frames between the tunnel
// and the user-space security agent, and the group key.
//
// Received frames: genquv_rx_cb (receive softirq) -> quvsec_rxdata ->
// queue -> quvsec_read, whole Ethernet frames. Written frames: quvsec_write
// (the writer's process) -> genquv_txethframe, which lets EAPoL through even
// while traffic is off. Keys: the record is copied in first; then, with
// interrupts off, sKey moves to sKey2 and the new key is installed in sKey,
// so the frame paths, which snapshot the key contexts under the same
// exclusion, never see a half-changed context.
#include "ccmp.h"
#include "frameproc.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"

namespace {

constexpr unsigned int QUVSEC_IOC_TYPE = _IOC_TYPE(QUVSEC_IOC_SET_KEY);
constexpr unsigned int QUVSEC_IOC_MAXNR = _IOC_NR(QUVSEC_IOC_CLEAR_KEY);
// Room in front of a written frame.
constexpr unsigned int QUVSEC_HEADROOM = 18;

QuvChrDev gsSecDev = {
    .pszName = QUV_DEV_SEC,
    .uMajor = QUVSEC_MAJOR_NUM,
    .iDbgModule = QUV_DBG_SEC,
    .u32ReadLen = 0,
    .s32LvlEnter = 7,
    .s32LvlOpen = 7,
    .s32LvlReadNoQueue = 3,
    .s32LvlQueueFull = 3,
    .s32LvlTooSmall = 3,
    .s32LvlClosedDrop = QUVCHR_NO_LINE,
};

int quvsec_open(inode* psInode, file*) { return quvchr_open(&gsSecDev, psInode); }
int quvsec_release(inode* psInode, file* psFile) { return quvchr_release(&gsSecDev, psInode, psFile); }
int quvsec_fasync(int fd, file* psFile, int on) { return quvchr_fasync(&gsSecDev, fd, psFile, on); }
unsigned int quvsec_poll(file* psFile, poll_table* psWait) { return quvchr_poll(&gsSecDev, psFile, psWait); }

// One whole frame per call (from its destination address); a buffer
// shorter than the frame loses it and gets 0.
ssize_t quvsec_read(file*, char __user* buf, size_t count, loff_t*) { return quvchr_read(&gsSecDev, buf, count); }

// Sends one Ethernet frame of count bytes through the virtual device's
// transmit callback, which takes it in every case. The frame's type is not
// checked here; the callback drops non-EAPoL frames while traffic is off.
// A frame shorter than an Ethernet header is refused (-22) before anything
// reads its type or addresses, and so is one longer than a tunnel frame can
// describe. count when handed on or when the copy failed (nothing sent), 0
// without a frame buffer, -14 for a null buffer.
ssize_t quvsec_write(file*, const char __user* buf, size_t count, loff_t*)
{
    DBGPRINT(QUV_DBG_SEC, 7, "quvsec_write: ENTER\n");
    if (!buf)
        return -EFAULT;
    if (count < ETH_HLEN) {
        DBGPRINT(QUV_DBG_SEC, 3, "quvsec_write: ERROR: frame shorter than an Ethernet header\n");
        return -EINVAL;
    }
    if (count > QUVCHR_MAX_WRITE)
        return -EINVAL;

    const unsigned int uLen = static_cast<unsigned int>(count);
    sk_buff* skb = alloc_skb(uLen + QUVSEC_HEADROOM, GFP_ATOMIC);
    if (!skb)
        return 0;
    skb_reserve(skb, QUVSEC_HEADROOM);
    u8* pu8Frame = skb_put(skb, uLen);
    if (copy_from_user(pu8Frame, buf, uLen)) {
        QUVCHR_LOG_COPY_FAILED();
        kfree_skb(skb);
        return static_cast<ssize_t>(count);
    }
    DBGPRINT(QUV_DBG_SEC, 7, "quvsec_write : writing %d bytes\n", static_cast<int>(skb->len));
    genquv_txethframe(gsSecDev.gpsQuvDev, skb);
    return static_cast<ssize_t>(count);
}

// Moves sKey into sKey2 and installs 'key' (none: clears) into sKey, with
// interrupts off across both steps. An all-zero sequence is always passed,
// so even the key already installed restarts the PNs and counters.
int rotate_key(const u8* pu8Key, int len)
{
    static constexpr u8 au8Seq[CCMP_SEQ_LEN] = {};
    unsigned long flags;
    spin_lock_irqsave(&fpCfgLock, flags);
    memcpy(&psFpCfg->sKey2, &psFpCfg->sKey, sizeof psFpCfg->sKey2);
    const int rc = hostap_ccmp_set_key(pu8Key, len, au8Seq, &psFpCfg->sKey);
    spin_unlock_irqrestore(&fpCfgLock, flags);
    return rc;
}

// The 24-byte record's first 16 bytes become the group key (the rest is
// not read). -1 when the record cannot be copied: both contexts stay. The
// stack copy of the key is wiped before returning; no key byte is logged.
int set_key(unsigned long arg)
{
    quvsec_key sRec;
    if (copy_from_user(&sRec, reinterpret_cast<const void __user*>(arg), sizeof sRec)) {
        DBGPRINT(QUV_DBG_SEC, 3, "quvsec_ioctl: QUVSEC_IOC_SET_KEY copy_from_user failed\n");
        return -1;
    }
    const int rc = rotate_key(sRec.key, CCMP_TK_LEN);
    memzero_explicit(&sRec, sizeof sRec);
    if (rc != 0)
        DBGPRINT(QUV_DBG_SEC, 3, "quvsec_ioctl: ERROR: error setting GTK\n");
    return 0;
}

int clear_key()
{
    if (rotate_key(nullptr, 0) != 0)
        DBGPRINT(QUV_DBG_SEC, 3, "quvsec_ioctl: ERROR: error clearing GTK\n");
    return 0;
}

// Commands of type 'z' up to number 0x81, matched by their exact value
// (another size or direction included); anything else is -22. Without a
// frame processor configuration there are no key contexts: -19.
int quvsec_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    DBGPRINT(QUV_DBG_SEC, 7, "quvsec_ioctl: ENTER\n");
    if (_IOC_TYPE(cmd) != QUVSEC_IOC_TYPE || _IOC_NR(cmd) > QUVSEC_IOC_MAXNR)
        return -EINVAL;
    if (cmd != QUVSEC_IOC_SET_KEY && cmd != QUVSEC_IOC_CLEAR_KEY)
        return -EINVAL;
    if (!psFpCfg)
        return -ENODEV;
    return cmd == QUVSEC_IOC_SET_KEY ? set_key(arg) : clear_key();
}

const file_operations quvsec_ops = {
    .owner = THIS_MODULE,
    .read = quvsec_read,
    .write = quvsec_write,
    .poll = quvsec_poll,
    .ioctl = quvsec_ioctl,
    .open = quvsec_open,
    .release = quvsec_release,
    .fasync = quvsec_fasync,
};

} // namespace

int quvsec_drvinit(void* pvParent) { return quvchr_drvinit(&gsSecDev, &quvsec_ops, pvParent); }

void quvsec_drvcleanup(void) { quvchr_drvcleanup(&gsSecDev); }

// Receive softirq, an EAPoL frame for this unit (data at its Ethernet
// header); takes the frame.
void quvsec_rxdata(sk_buff* skb) { quvchr_rxdata(&gsSecDev, skb); }

QuvDevUsage quvsec_usage(void) { return quvchr_usage(&gsSecDev); }
