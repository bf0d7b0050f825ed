// Frame-processor internals shared by its sources: bounded reads of tunnel
// and Ethernet header fields, the bound interface, key snapshots.
#pragma once

#include "frameproc.h"

constexpr u8 FP_LLC_SNAP[3] = {0xAA, 0xAA, 0x03};
constexpr u8 FP_BCAST_ADDR[ETH_ALEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr int FP_OFF_DST = 0;
constexpr int FP_OFF_SRC = 6;
constexpr int ETH_OFF_TYPE = 12;

// True when the linear part of the frame holds bytes [0, n): every header
// read below is preceded by this test.
inline bool fp_has(const sk_buff* skb, unsigned int n) { return skb_headlen(skb) >= n; }

// The interface the tap is bound to (also while it is unhooked), with a
// reference the caller gives back with dev_put; null when none is bound.
net_device* frameproc_hold_if(void);

// Copies a key context out of psFpCfg under fpCfgLock, so that a key
// change never tears it. The copy holds key material: wipe it with
// memzero_explicit once the frame is done.
void fp_key_snapshot(const ccmp_key_ctx* psSrc, ccmp_key_ctx* psCopy);
