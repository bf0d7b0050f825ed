// gennet: the generic network-device module. It allocates and registers a
// virtual Ethernet device whose private area holds the record below, calls
// the record's callbacks, and passes received frames into the network stack.
#pragma once

#include "kernel/kernel.h"

struct GennetDev {
    u8 au8GennetPriv[20];
    u32 u32GennetFlag;
    int (*pfnOpen)(GennetDev* psDev);
    int (*pfnClose)(GennetDev* psDev);
    void (*pfnReset)(GennetDev* psDev);
    // Takes the frame (data at its Ethernet header) in every case.
    int (*pfnTxEthFrame)(GennetDev* psDev, sk_buff* skb);
    int (*pfnMlmeRequest)(GennetDev* psDev, void* pvReq);
    net_device* psNetDev;
    net_device_stats sStats;
    u32 u32CreateArg;
    u32 u32GennetWord;
};

// A device named from the pattern ("quv%d" gives quv0) whose private area
// is a zeroed GennetDev, or NULL.
net_device* gennet_setup(const char* pattern);
// 0 once the device is registered; from then on the stack's frames reach
// pfnTxEthFrame.
int register_gennetdev(GennetDev* psDev);
// Passes a frame (data at its Ethernet header) into the network stack as
// received on the device; takes the frame. Receive softirq only: the
// receive counters are updated without a lock.
int gennetdev_rx(GennetDev* psDev, sk_buff* skb);
int unregister_gennetdev(GennetDev* psDev);
// Releases the device and its private area.
int gennet_unsetup(GennetDev* psDev);
