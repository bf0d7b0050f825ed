// The virtual device quv0: its private record, start-up and shutdown.
#pragma once

#include "frameproc.h"
#include "gennet.h"

// The virtual device's private record is gennet's record.
using QuvDev = GennetDev;

extern QuvDev* gpsQuvDev;
extern u8 gu8HwAddr[6];

// Start-up and shutdown of quv0 and the frame processor (process context).
int genquv_create(QuvDev** ppsDev, u32 u32Arg, const u8* pu8HwAddr);
int genquv_destroy(QuvDev* psDev);
// gennet's callbacks that only log.
int genquv_open(QuvDev* psDev);
int genquv_close(QuvDev* psDev);
void genquv_reset(QuvDev* psDev);
int genquv_mlmerequest(QuvDev* psDev, void* pvReq);
int genquv_rxethframe(void);
// The stack's transmit through quv0, and the security device's writes:
// takes the frame in every case; always 0.
int genquv_txethframe(QuvDev* psDev, sk_buff* skb);
// The frame processor's data-frame callback (receive softirq): takes the
// frame in every case; always 0.
int genquv_rx_cb(FpCfg* psCfg, sk_buff* skb);
// 0 wakes quv0's transmit queue; anything else stops it.
void genquv_set_state(QuvDev* psDev, int state);
// Copies the whole 32-byte hardware-address field, queue stopped around it.
void genquv_set_wrlsHwAddr(QuvDev* psDev, const u8* pu8Addr);
