// Frame-processor internals shared by its sources: the bounded-read test
// for header fields, the bound interface, key snapshots.
#pragma once

#include "frameproc.h"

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
