// The HMB device, quvhmb (major 241): HMB frames between the tunnel and a
// user-space agent, and a command that sends a test frame.
//
// Received frames: frameproc_rx (receive softirq) -> quvhmb_rxdata ->
// queue -> quvhmb_read, the HMB payload whole. Written frames and the test
// frame: the writer's process -> frameproc_tx as FP_TX_HMB (to the radio's
// address, never split, compressed or protected).
#include "frameproc.h"
#include "quv/quv_ioctl.h"
#include "quv_dbg.h"
#include "quvchr.h"
#include "tunnel_frame.h"

namespace {

constexpr unsigned int QUVHMB_IOC_TYPE = _IOC_TYPE(QUVHMB_IOC_HMB_TEST_PKT);
constexpr unsigned int QUVHMB_IOC_MAXNR = _IOC_NR(QUVHMB_IOC_HMB_TEST_PKT);

// Room for the tunnel header in front of every frame sent.
constexpr unsigned int QUVHMB_HEADROOM = FP_TX_HEADROOM;
// A payload is padded to 42 bytes, so that the tunnel frame with its
// 22-byte header is at least 64 bytes long.
constexpr size_t QUVHMB_MIN_PYLD = 42;
// An HMB frame is never split, and its 802.3 length field counts the eight
// LLC/SNAP bytes of the tunnel header as well as the payload: a longer
// payload would wrap the field.
constexpr size_t QUVHMB_MAX_WRITE = 0xFFFF - (FP_HDR_LEN - ETH_HLEN);
static_assert(QUVHMB_MAX_WRITE <= QUVCHR_MAX_WRITE);

// The test frame: fixed bytes, the argument's number (big-endian) at 10,
// the length of what follows byte 13 at 12, the argument's content at 14.
constexpr unsigned int QUVHMB_TEST_SKB_LEN = 144;
constexpr u8 au8TestHead[] = {0x00, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x01};
constexpr int QUVHMB_TEST_OFF_NUMBER = 10;
constexpr int QUVHMB_TEST_OFF_LEN = 12;
constexpr int QUVHMB_TEST_OFF_CONTENT = 14;
static_assert(QUVHMB_TEST_OFF_CONTENT + sizeof(quvhmb_test_pkt::content) <= QUVHMB_TEST_PKT_LEN);
static_assert(QUVHMB_HEADROOM + QUVHMB_TEST_PKT_LEN <= QUVHMB_TEST_SKB_LEN);

QuvChrDev gsHmbDev = {
    .pszName = QUV_DEV_HMB,
    .uMajor = QUVHMB_MAJOR_NUM,
    .iDbgModule = QUV_DBG_HMB,
    .u32ReadLen = 0,
    .s32LvlEnter = 5,
    .s32LvlOpen = 5,
    .s32LvlReadNoQueue = 5,
    .s32LvlQueueFull = 5,
    .s32LvlTooSmall = 5,
    .s32LvlClosedDrop = 6,
};

int quvhmb_open(inode* psInode, file*) { return quvchr_open(&gsHmbDev, psInode); }
// Also takes the file off async_queue, as the other devices do: a closed
// file must not stay on the list.
int quvhmb_release(inode* psInode, file* psFile) { return quvchr_release(&gsHmbDev, psInode, psFile); }
int quvhmb_fasync(int fd, file* psFile, int on) { return quvchr_fasync(&gsHmbDev, fd, psFile, on); }
unsigned int quvhmb_poll(file* psFile, poll_table* psWait) { return quvchr_poll(&gsHmbDev, psFile, psWait); }

// One whole HMB payload per call; a buffer shorter than it loses the frame
// and gets 0.
ssize_t quvhmb_read(file*, char __user* buf, size_t count, loff_t*) { return quvchr_read(&gsHmbDev, buf, count); }

// Sends count bytes as one HMB payload, zero-padded to 42 bytes. count when
// sent or when the copy failed (nothing sent), 0 without a frame buffer,
// -14 for a null buffer, -22 for more than the tunnel frame's length field
// can describe, or the transmit path's error (-19 with no interface bound).
ssize_t quvhmb_write(file*, const char __user* buf, size_t count, loff_t*)
{
    DBGPRINT(QUV_DBG_HMB, 7, "quvhmb_write: ENTER\n");
    if (!buf)
        return -EFAULT;
    if (count > QUVHMB_MAX_WRITE)
        return -EINVAL;

    const size_t pyld = count > QUVHMB_MIN_PYLD ? count : QUVHMB_MIN_PYLD;
    const size_t size = (count + FP_HDR_LEN > 64 ? count + FP_HDR_LEN : 64) + 16;
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(size), GFP_ATOMIC);
    if (!skb)
        return 0;
    skb_reserve(skb, QUVHMB_HEADROOM);
    u8* pu8Pyld = skb_put(skb, static_cast<unsigned int>(pyld));
    memset(pu8Pyld, 0, pyld);
    if (copy_from_user(pu8Pyld, buf, count)) {
        QUVCHR_LOG_COPY_FAILED();
        kfree_skb(skb);
        return static_cast<ssize_t>(count);
    }
    const int rc = quvchr_send(&gsHmbDev, "quvhmb_write", skb, FP_TX_HMB);
    return rc == 0 ? static_cast<ssize_t>(count) : rc;
}

// Builds the 106-byte test frame from the 22-byte argument and sends it as
// an HMB frame. 106 when sent; 0 without a frame buffer; -1 when the
// argument cannot be copied (nothing sent); else the transmit path's error.
int send_test_pkt(unsigned long arg)
{
    sk_buff* skb = alloc_skb(QUVHMB_TEST_SKB_LEN, GFP_ATOMIC);
    if (!skb) {
        DBGPRINT(QUV_DBG_HMB, 3, "quvhmb_ioctl-QUVHMB_IOC_HMB_TEST_PKT: ERROR: skb alloc error\n");
        return 0;
    }
    skb_reserve(skb, QUVHMB_HEADROOM);
    u8* pu8Pkt = skb_put(skb, QUVHMB_TEST_PKT_LEN);
    memset(pu8Pkt, 0, QUVHMB_TEST_PKT_LEN);
    memcpy(pu8Pkt, au8TestHead, sizeof au8TestHead);
    put_be16(pu8Pkt + QUVHMB_TEST_OFF_LEN, QUVHMB_TEST_PKT_LEN - QUVHMB_TEST_OFF_CONTENT);

    quvhmb_test_pkt sArg;
    if (copy_from_user(&sArg, reinterpret_cast<const void __user*>(arg), sizeof sArg)) {
        DBGPRINT(QUV_DBG_HMB, 3, "quvhmb_ioctl: QUVHMB_IOC_HMB_TEST_PKT copy_from_user failed\n");
        kfree_skb(skb);
        return -1;
    }
    put_be16(pu8Pkt + QUVHMB_TEST_OFF_NUMBER, sArg.number);
    memcpy(pu8Pkt + QUVHMB_TEST_OFF_CONTENT, sArg.content, sizeof sArg.content);

    const int rc = quvchr_send(&gsHmbDev, "quvhmb_ioctl-QUVHMB_IOC_HMB_TEST_PKT", skb, FP_TX_HMB);
    return rc == 0 ? QUVHMB_TEST_PKT_LEN : rc;
}

// The one command, of type 'u', matched by its exact value; anything else
// is -22.
int quvhmb_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    DBGPRINT(QUV_DBG_HMB, 7, "quvhmb_ioctl: ENTER\n");
    if (_IOC_TYPE(cmd) != QUVHMB_IOC_TYPE || _IOC_NR(cmd) > QUVHMB_IOC_MAXNR || cmd != QUVHMB_IOC_HMB_TEST_PKT)
        return -EINVAL;
    return send_test_pkt(arg);
}

const file_operations quvhmb_ops = {
    .owner = THIS_MODULE,
    .read = quvhmb_read,
    .write = quvhmb_write,
    .poll = quvhmb_poll,
    .ioctl = quvhmb_ioctl,
    .open = quvhmb_open,
    .release = quvhmb_release,
    .fasync = quvhmb_fasync,
};

} // namespace

int quvhmb_drvinit(void* pvParent) { return quvchr_drvinit(&gsHmbDev, &quvhmb_ops, pvParent); }

void quvhmb_drvcleanup(void) { quvchr_drvcleanup(&gsHmbDev); }

// Receive softirq, data at the HMB payload; takes the frame.
void quvhmb_rxdata(sk_buff* skb) { quvchr_rxdata(&gsHmbDev, skb); }

QuvDevUsage quvhmb_usage(void) { return quvchr_usage(&gsHmbDev); }
