// The four control devices: set-up, tear-down and the frames the tunnel
// hands them (each takes the frame in every case).
#pragma once

#include "kernel/kernel.h"
#include "uapi/quv_ioctl.h"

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
