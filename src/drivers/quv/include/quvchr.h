// The four control devices: set-up, tear-down and the frames the tunnel
// hands them (each takes the frame in every case).
//
// What the three frame devices (quvmgmt, quvsec, quvhmb) share: at most
// two open files, a queue of received frames that the receive softirq fills
// and a reader empties, blocking reads, poll and the asynchronous-
// notification list. Each device keeps its state in one record of its own
// and passes it to these helpers; what differs between the devices (name,
// major, debug gate, the level of some lines, the size rule of a read) is
// written in that record. The endpoint table device, which has no queue,
// uses the record for its registration and its open limit only.
#pragma once

#include "genquv.h"
#include "kernel/kernel.h"
#include "ptrqueue.h"
#include "quv/quv_ioctl.h"

// What the status entry shows of a device: its open files and the frames
// waiting in its queue (-1 for a device without one). Any context.
struct QuvDevUsage {
    int iOpen;
    int iQueued;
};
QuvDevUsage quvmgmt_usage(void);
QuvDevUsage quvsec_usage(void);
QuvDevUsage quvhmb_usage(void);
QuvDevUsage quvepdb_usage(void);

int quvmgmt_drvinit(void* pvParent);
void quvmgmt_drvcleanup(void);
void quvmgmt_rxdata(sk_buff* skb);

int quvsec_drvinit(void* pvParent);
void quvsec_drvcleanup(void);
void quvsec_rxdata(sk_buff* skb);

int quvhmb_drvinit(void* pvParent);
void quvhmb_drvcleanup(void);
void quvhmb_rxdata(sk_buff* skb);

int quvepdb_drvinit(void* pvParent);
void quvepdb_drvcleanup(void);

// What the devices share, through one record each.
constexpr int QUVCHR_MAX_OPEN = 2;
constexpr s32 QUVCHR_QUEUE_LEN = 30;
// The longest write taken: a tunnel frame's 802.3 length field has 16 bits,
// so no tunnel frame carries more. Longer writes are refused (-22) instead
// of being allocated.
constexpr size_t QUVCHR_MAX_WRITE = 0xFFFF;
// A level that marks a line the device does not write.
constexpr s32 QUVCHR_NO_LINE = -1;

struct QuvChrDev {
    // What the device is.
    const char* pszName; // device name, and the prefix of its log lines
    unsigned int uMajor;
    int iDbgModule; // its entry of dbgModuleLevels
    // 0: a read hands over the whole frame and needs room for it; N: a
    // read hands over exactly N bytes, zeros past a shorter frame.
    u32 u32ReadLen;
    // Levels of the lines whose level differs between the devices.
    s32 s32LvlEnter;       // "<name>_drvinit: ENTER"
    s32 s32LvlOpen;        // open and release
    s32 s32LvlReadNoQueue; // "<name>_read: ERROR: gpsPktQueue is NULL"
    s32 s32LvlQueueFull;   // "<name>_rxdata: queue full"
    s32 s32LvlTooSmall;    // "<name>_read: read buffer too small"
    s32 s32LvlClosedDrop;  // "<name>_rxdata: drop data, device is not open"

    // Its state, set up by quvchr_drvinit on every load.
    int gdevMajorDevNum = 0; // the major once registered, else 0 or the failed result
    QuvDev* gpsQuvDev = nullptr;
    ptrQueue* gpsPktQueue = nullptr;
    wait_queue_head_t gsWaitQ{};
    fasync_struct* async_queue = nullptr;
    // sLock makes an open's check and count one step, and keeps the
    // receive side's look at gdevOpen and gpsPktQueue whole against open,
    // release and shutdown. Read elsewhere with READ_ONCE.
    int gdevOpen = 0;
    spinlock_t sLock{};
};

// Start-up without a queue: resets the record to its start-up values,
// registers the device with ops and keeps the parent. 0; the registration's
// negative result; -1 without a parent (nothing stays registered).
int quvchr_register(QuvChrDev* psDev, const file_operations* psOps, void* pvParent);
// Start-up of a frame device: quvchr_register, then the queue (30 slots,
// refusing when full). quvchr_register's result, or -1 when the queue
// cannot be created (the device then stays, without a queue).
int quvchr_drvinit(QuvChrDev* psDev, const file_operations* psOps, void* pvParent);
// Shutdown: releases the queued frames, destroys the queue (when there is
// one), unregisters what start-up registered.
void quvchr_drvcleanup(QuvChrDev* psDev);

// File operations, called by the device's own operations table.
int quvchr_open(QuvChrDev* psDev, inode* psInode);
// Counts the file closed.
int quvchr_close(QuvChrDev* psDev, inode* psInode);
// Takes the file off async_queue (as the device's fasync with descriptor
// -1 and mode off), then quvchr_close.
int quvchr_release(QuvChrDev* psDev, inode* psInode, file* psFile);
int quvchr_fasync(QuvChrDev* psDev, int fd, file* psFile, int on);
unsigned int quvchr_poll(QuvChrDev* psDev, file* psFile, poll_table* psWait);
// One frame per call, waiting (interruptibly, whatever the file's flags)
// while the queue is empty. The frame's length or u32ReadLen; 0 when the
// buffer is too small (the frame is dropped) or nothing is left; -14 for a
// null buffer or a failed copy (the frame is dropped); -11 without a queue;
// -512 on a signal.
ssize_t quvchr_read(QuvChrDev* psDev, char __user* buf, size_t count);

// The open files and the frames waiting, read together under sLock.
QuvDevUsage quvchr_usage(QuvChrDev* psDev);

// Receive softirq: queues the frame for a reader and wakes the readers.
// Takes the frame in every case: dropped while no file is open, without a
// queue, or when the queue is full.
void quvchr_rxdata(QuvChrDev* psDev, sk_buff* skb);

// Hands a frame that a write or an ioctl built to the transmit path (which
// takes it in every case), with the lines "<pszWhat> : writing %d bytes"
// and, on failure, "<pszWhat>: ERROR: error writing data". frameproc_tx's
// result.
int quvchr_send(const QuvChrDev* psDev, const char* pszWhat, sk_buff* skb, int kind);

// The line for a copy from user space that failed in a write: ungated, at
// the kernel's error level, naming the source file and the function.
#define QUVCHR_LOG_COPY_FAILED() printk("<3>%s %s(): copy_from_user() failed\n", __FILE__, __func__)
