// The virtual device quv0: its private record, start-up and shutdown.
#pragma once

#include "frameproc.h"
#include "gennet.h"

// The virtual device's private record is gennet's record.
using QuvDev = GennetDev;

extern QuvDev* gpsQuvDev;
extern u8 gu8HwAddr[6];

int genquv_create(QuvDev** ppsDev, u32 u32Arg, const u8* pu8HwAddr);
int genquv_destroy(QuvDev* psDev);
int genquv_open(QuvDev* psDev);
int genquv_close(QuvDev* psDev);
void genquv_reset(QuvDev* psDev);
int genquv_mlmerequest(QuvDev* psDev, void* pvReq);
int genquv_rxethframe(void);
int genquv_txethframe(QuvDev* psDev, sk_buff* skb);
int genquv_rx_cb(FpCfg* psCfg, sk_buff* skb);
void genquv_set_state(QuvDev* psDev, int state);
void genquv_set_wrlsHwAddr(QuvDev* psDev, const u8* pu8Addr);

extern "C" int init_module(void);
extern "C" void cleanup_module(void);
