// The frame processor: tunnel settings, interface binding, the tunnel frame
// format, transmit, receive and payload compression.
#pragma once

#include "ccmp.h"
#include "kernel/kernel.h"

// Tunnel header: 802.3 addresses and length, LLC/SNAP AA AA 03, then the
// fragment ID, fragment part, type and subtype bytes.
constexpr int FP_HDR_LEN = 22;
constexpr int FP_OFF_LEN = 12;
constexpr int FP_OFF_LLC = 14;
constexpr int FP_OFF_FRAGID = 17;
constexpr int FP_OFF_PART = 19;
constexpr int FP_OFF_TYPE = 20;
constexpr int FP_OFF_SUBTYPE = 21;

constexpr u8 FP_TYPE_DATA = 0xC0;
constexpr u8 FP_TYPE_DATA_LZO = 0xC1;
constexpr u8 FP_TYPE_MGMT = 0xD1;
constexpr u8 FP_TYPE_HMB = 0xAC;

constexpr u8 FP_SUB_CLEAR = 0xE0;
constexpr u8 FP_SUB_CCMP = 0xE1;
constexpr u8 FP_SUB_EAPOL = 0xEE;
constexpr u8 FP_SUB_MGMT = 0x5C;
constexpr u8 FP_SUB_HMB = 0xE5;

// Transmit kinds.
constexpr int FP_TX_DATA = 0;
constexpr int FP_TX_MGMT = 1;
constexpr int FP_TX_HMB = 2;

constexpr u32 FP_DEFAULT_MAX_PYLD = 1492;

struct FpCfg;
using FpRxCb = int (*)(FpCfg* psCfg, sk_buff* skb);

// The frame processor configuration. fpCfgLock guards sKey and sKey2;
// if_lock guards sPktType. The single-byte and single-word settings are
// read and written whole without a lock (READ_ONCE/WRITE_ONCE).
struct FpCfg {
    packet_type sPktType;
    FpRxCb pfnRxCb;
    u8 u8Encrypt;
    u8 u8Compress;
    u8 u8Enabled;
    u32 u32MaxPyld;
    ccmp_key_ctx sKey;
    ccmp_key_ctx sKey2;
    u8 au8SeqAddr[6];
    void* pvParent;
};

extern FpCfg* psFpCfg;
extern spinlock_t fpCfgLock;
extern u16 gu16FragID;

FpCfg* frameproc_init(void* pvParent, FpRxCb pfnRxCb);
void frameproc_exit(void);
int frameproc_set_if(const char* name, int len);
int frameproc_remove_if(const char* name, int len);

// Takes the frame in every case. 0, -19 (no interface) or -14 (protection
// failed).
int frameproc_tx(sk_buff* skb, int kind);
// The packet tap's handler. Takes the frame; 0 when handed on or kept, -1
// when dropped.
int frameproc_rx(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
void skb_dump(const char* title, sk_buff* skb);

// 1: *pskb holds a new buffer and the old one is released; 0: unchanged.
int frameproc_compress_payld(sk_buff** pskb);
int frameproc_decompress_payld(sk_buff** pskb);
