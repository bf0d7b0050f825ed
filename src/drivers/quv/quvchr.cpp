// The frame devices' common part: open limit, release, fasync, poll, the
// blocking read, queueing of received frames, start-up and shutdown. The
// endpoint table device uses the registration and the open limit.
//
// Contexts: quvchr_rxdata runs in the receive softirq (the producer);
// everything else runs in the calling process. The queue guards itself;
// sLock (interrupts off) keeps the open count and the queue pointer whole
// between the two sides. Every log line starts with the device's name and
// passes the device's own gate.
#include "quvchr.h"

#include "frameproc.h"
#include "quv_dbg.h"

namespace {

// Copies 'total' bytes to user space: the frame's bytes as far as the frame
// goes, then zeros. Bounded by the frame's length whatever 'total' says, and
// whether the frame is linear or not. 0 or -EFAULT.
int copy_frame_to_user(char __user* buf, const sk_buff* skb, size_t total)
{
    u8 au8Bounce[256];
    for (size_t off = 0; off < total;) {
        const size_t n = total - off < sizeof au8Bounce ? total - off : sizeof au8Bounce;
        size_t have = 0;
        if (off < skb->len)
            have = skb->len - off < n ? skb->len - off : n;
        if (have && skb_copy_bits(skb, static_cast<int>(off), au8Bounce, static_cast<int>(have)))
            return -EFAULT;
        memset(au8Bounce + have, 0, n - have);
        if (copy_to_user(buf + off, au8Bounce, n))
            return -EFAULT;
        off += n;
    }
    return 0;
}

} // namespace

int quvchr_register(QuvChrDev* psDev, const file_operations* psOps, void* pvParent)
{
    // Every load starts from the start-up values.
    psDev->gdevMajorDevNum = 0;
    psDev->gpsQuvDev = nullptr;
    WRITE_ONCE(psDev->gpsPktQueue, nullptr);
    psDev->async_queue = nullptr;
    WRITE_ONCE(psDev->gdevOpen, 0);
    spin_lock_init(&psDev->sLock);
    // Ready before the device can be opened.
    init_waitqueue_head(&psDev->gsWaitQ);

    DBGPRINT(psDev->iDbgModule, psDev->s32LvlEnter, "%s_drvinit: ENTER\n", psDev->pszName);
    int rc = register_chrdev(psDev->uMajor, psDev->pszName, psOps);
    if (rc < 0) {
        psDev->gdevMajorDevNum = rc;
        DBGPRINT(psDev->iDbgModule, 3, "%s_drvinit: failed with %d\n", psDev->pszName, rc);
        return rc;
    }
    if (!pvParent) {
        DBGPRINT(psDev->iDbgModule, 3, "%s_drvinit: Error: NULL parent\n", psDev->pszName);
        unregister_chrdev(psDev->uMajor, psDev->pszName);
        return -1;
    }
    psDev->gdevMajorDevNum = static_cast<int>(psDev->uMajor);
    psDev->gpsQuvDev = static_cast<QuvDev*>(pvParent);
    DBGPRINT(psDev->iDbgModule, 6, "%s_drvinit: dev registred: major = %d, FP ptr = %p\n", psDev->pszName,
             psDev->gdevMajorDevNum, static_cast<void*>(psFpCfg));
    return 0;
}

int quvchr_drvinit(QuvChrDev* psDev, const file_operations* psOps, void* pvParent)
{
    int rc = quvchr_register(psDev, psOps, pvParent);
    if (rc != 0)
        return rc;
    ptrQueue* psQueue = nullptr;
    rc = ptrQueue_create(&psQueue, QUVCHR_QUEUE_LEN, 0, nullptr);
    if (rc != 0)
        DBGPRINT(psDev->iDbgModule, 3, "%s_drvinit: ERROR: ptrQueue_create failed\n", psDev->pszName);
    unsigned long flags;
    spin_lock_irqsave(&psDev->sLock, flags);
    WRITE_ONCE(psDev->gpsPktQueue, psQueue);
    spin_unlock_irqrestore(&psDev->sLock, flags);
    return rc;
}

void quvchr_drvcleanup(QuvChrDev* psDev)
{
    // Detach the queue first: a frame that the tunnel still delivers from
    // now on finds no queue and is released there.
    unsigned long flags;
    spin_lock_irqsave(&psDev->sLock, flags);
    ptrQueue* psQueue = psDev->gpsPktQueue;
    WRITE_ONCE(psDev->gpsPktQueue, nullptr);
    spin_unlock_irqrestore(&psDev->sLock, flags);

    if (psQueue) {
        while (auto* skb = static_cast<sk_buff*>(ptrQueue_remove_entry(psQueue)))
            kfree_skb(skb);
        ptrQueue_destroy(psQueue);
    }
    // Only what start-up registered (not a failed or given-back number).
    if (psDev->gdevMajorDevNum > 0)
        unregister_chrdev(static_cast<unsigned int>(psDev->gdevMajorDevNum), psDev->pszName);
    psDev->gdevMajorDevNum = 0;
}

// -16 when two files are open; otherwise one more open file. The check and
// the count are one step, so racing opens never pass the limit together.
int quvchr_open(QuvChrDev* psDev, inode* psInode)
{
    unsigned long flags;
    spin_lock_irqsave(&psDev->sLock, flags);
    const bool bBusy = psDev->gdevOpen >= QUVCHR_MAX_OPEN;
    if (!bBusy)
        WRITE_ONCE(psDev->gdevOpen, psDev->gdevOpen + 1);
    spin_unlock_irqrestore(&psDev->sLock, flags);
    if (bBusy)
        return -EBUSY;
    DBGPRINT(psDev->iDbgModule, psDev->s32LvlOpen, "%s_open: Minor dev %d opened\n", psDev->pszName,
             static_cast<int>(iminor(psInode)));
    return 0;
}

QuvDevUsage quvchr_usage(QuvChrDev* psDev)
{
    unsigned long flags;
    spin_lock_irqsave(&psDev->sLock, flags);
    QuvDevUsage sUsage = {psDev->gdevOpen, psDev->gpsPktQueue ? ptrQueue_get_count(psDev->gpsPktQueue) : -1};
    spin_unlock_irqrestore(&psDev->sLock, flags);
    return sUsage;
}

int quvchr_close(QuvChrDev* psDev, inode* psInode)
{
    DBGPRINT(psDev->iDbgModule, psDev->s32LvlOpen, "%s_release: Minor dev %d closed\n", psDev->pszName,
             static_cast<int>(iminor(psInode)));
    unsigned long flags;
    spin_lock_irqsave(&psDev->sLock, flags);
    if (psDev->gdevOpen > 0)
        WRITE_ONCE(psDev->gdevOpen, psDev->gdevOpen - 1);
    spin_unlock_irqrestore(&psDev->sLock, flags);
    return 0;
}

int quvchr_release(QuvChrDev* psDev, inode* psInode, file* psFile)
{
    quvchr_fasync(psDev, -1, psFile, 0);
    return quvchr_close(psDev, psInode);
}

// Adds the file to or takes it off async_queue; the kernel's result. No
// notification is ever raised on the list: readers learn of frames through
// poll or a blocking read.
int quvchr_fasync(QuvChrDev* psDev, int fd, file* psFile, int on)
{
    DBGPRINT(psDev->iDbgModule, 7, "%s_fasync: ENTER\n", psDev->pszName);
    return fasync_helper(fd, psFile, on, &psDev->async_queue);
}

// Readable while a frame waits; never writable. The caller is registered on
// gsWaitQ, which every arriving frame wakes.
unsigned int quvchr_poll(QuvChrDev* psDev, file* psFile, poll_table* psWait)
{
    poll_wait(psFile, &psDev->gsWaitQ, psWait);
    ptrQueue* psQueue = READ_ONCE(psDev->gpsPktQueue);
    if (!psQueue) {
        DBGPRINT(psDev->iDbgModule, 3, "%s_poll: ERROR: gpsPktQueue is NULL\n", psDev->pszName);
        return 0;
    }
    return ptrQueue_get_count(psQueue) > 0 ? (POLLIN | POLLRDNORM) : 0;
}

ssize_t quvchr_read(QuvChrDev* psDev, char __user* buf, size_t count)
{
    const char* pszName = psDev->pszName;
    const int iMod = psDev->iDbgModule;

    if (!buf)
        return -EFAULT;
    ptrQueue* psQueue = READ_ONCE(psDev->gpsPktQueue);
    if (!psQueue) {
        DBGPRINT(iMod, psDev->s32LvlReadNoQueue, "%s_read: ERROR: gpsPktQueue is NULL\n", pszName);
        return -EAGAIN;
    }

    // Reads always wait for a frame, whatever the file's flags.
    if (ptrQueue_get_count(psQueue) <= 0) {
        if (wait_event_interruptible(psDev->gsWaitQ, ptrQueue_get_count(psQueue) > 0)) {
            DBGPRINT(iMod, 7, "%s_read: wait_event_interruptible\n", pszName);
            return -ERESTARTSYS;
        }
        const s32 s32Count = ptrQueue_get_count(psQueue);
        DBGPRINT(iMod, 7, "%s_read: queue counts = %d\n", pszName, s32Count);
        if (s32Count <= 0) {
            DBGPRINT(iMod, 7, "%s_read: no data availble\n", pszName);
            return 0;
        }
    }

    // Another reader may have taken the last frame first.
    auto* skb = static_cast<sk_buff*>(ptrQueue_remove_entry(psQueue));
    if (!skb)
        return 0;
    DBGPRINT(iMod, 7, "%s_read: bodyLen %d\n", pszName, static_cast<int>(skb->len));

    const size_t total = psDev->u32ReadLen ? psDev->u32ReadLen : skb->len;
    if (count < total) {
        // The frame is lost; the next read gets the next one.
        DBGPRINT(iMod, psDev->s32LvlTooSmall, "%s_read: read buffer too small\n", pszName);
        kfree_skb(skb);
        return 0;
    }
    const int rc = copy_frame_to_user(buf, skb, total);
    kfree_skb(skb);
    return rc ? rc : static_cast<ssize_t>(total);
}

void quvchr_rxdata(QuvChrDev* psDev, sk_buff* skb)
{
    if (!skb)
        return;

    enum { QUEUED, CLOSED, NO_QUEUE, FULL } eOutcome;
    unsigned long flags;
    spin_lock_irqsave(&psDev->sLock, flags);
    if (psDev->gdevOpen <= 0)
        eOutcome = CLOSED;
    else if (!psDev->gpsPktQueue)
        eOutcome = NO_QUEUE;
    else
        eOutcome = ptrQueue_add_entry(psDev->gpsPktQueue, skb) == 0 ? QUEUED : FULL;
    spin_unlock_irqrestore(&psDev->sLock, flags);

    switch (eOutcome) {
    case QUEUED:
        break;
    case CLOSED:
        // Frames are not kept for a reader that has not opened the device.
        if (psDev->s32LvlClosedDrop != QUVCHR_NO_LINE)
            DBGPRINT(psDev->iDbgModule, psDev->s32LvlClosedDrop, "%s_rxdata: drop data, device is not open\n",
                     psDev->pszName);
        kfree_skb(skb);
        return;
    case NO_QUEUE:
        kfree_skb(skb);
        return;
    case FULL:
        DBGPRINT(psDev->iDbgModule, psDev->s32LvlQueueFull, "%s_rxdata: queue full\n", psDev->pszName);
        kfree_skb(skb);
        break;
    }
    wake_up_interruptible(&psDev->gsWaitQ);
}

int quvchr_send(const QuvChrDev* psDev, const char* pszWhat, sk_buff* skb, int kind)
{
    DBGPRINT(psDev->iDbgModule, 7, "%s : writing %d bytes\n", pszWhat, static_cast<int>(skb->len));
    const int rc = frameproc_tx(skb, kind);
    if (rc != 0)
        DBGPRINT(psDev->iDbgModule, 3, "%s: ERROR: error writing data\n", pszWhat);
    return rc;
}
