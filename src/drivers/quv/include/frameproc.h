// The frame processor: tunnel settings, interface binding, the tunnel frame
// format, transmit, receive and payload compression.
#pragma once

#include "ccmp.h"
#include "kernel/kernel.h"

// Transmit kinds.
constexpr int FP_TX_DATA = 0;
constexpr int FP_TX_MGMT = 1;
constexpr int FP_TX_HMB = 2;

struct FpCfg;
// The data-frame callback (receive softirq), handed a frame with its data
// at the inner Ethernet header: takes the frame; the result is not used.
using FpRxCb = int (*)(FpCfg* psCfg, sk_buff* skb);

// The frame processor configuration. fpCfgLock guards sKey, sKey2 and
// au8SeqAddr; if_lock guards sPktType. The single-byte and single-word settings are
// read and written whole without a lock (READ_ONCE/WRITE_ONCE).
struct FpCfg {
    packet_type sPktType;
    FpRxCb pfnRxCb;
    u8 u8Encrypt;
    u8 u8Compress;
    u8 u8Enabled;
    // With encryption on, data frames in clear are refused unless this is
    // set (a transition with a peer that still sends clear).
    u8 u8AcceptClear;
    u32 u32MaxPyld;
    ccmp_key_ctx sKey;
    ccmp_key_ctx sKey2;
    u8 au8SeqAddr[6];
    void* pvParent;
};

// psFpCfg itself changes only at load (set before any device, tap or
// timer can run) and at unload (cleared after every one of them is cut
// off), with WRITE_ONCE. The frame paths, the ioctls and the timers run
// only within that lifetime and read it plainly; what can run outside it
// (the status entry, the interface state) reads it once with READ_ONCE
// and works on that copy.
extern FpCfg* psFpCfg;
extern spinlock_t fpCfgLock;
extern u16 gu16FragID;

// The tunnel's frame counters, by what happened to a frame. Each is counted
// where that frame is handled, through fp_count; the status entry reads
// them all at once. Fragments are counted in halves, so that a sender's
// "sent" and its peer's "joined" match when nothing is lost.
enum FpStat : int {
    FP_STAT_TX_PROTECTED,     // data frames protected with CCMP and sent
    FP_STAT_RX_CHECKED,       // protected frames whose check passed
    FP_STAT_RX_PREV_KEY,      //   of those, under the previous key
    FP_STAT_RX_CHECK_FAILED,  // protected frames refused: no key passed them, or encryption is off
    FP_STAT_TX_COMPRESSED,    // data frames sent compressed
    FP_STAT_TX_UNCOMPRESSED,  // data frames offered to the compressor and sent as they were
    FP_STAT_RX_DECOMPRESSED,  // compressed frames expanded
    FP_STAT_RX_DECOMP_FAILED, // compressed frames that would not expand
    FP_STAT_FRAG_SENT,        // fragments sent, two per split frame
    FP_STAT_FRAG_JOINED,      // fragments joined, two per frame
    FP_STAT_FRAG_EXPIRED,     // halves whose partner did not come in time
    FP_STAT_FRAG_DROPPED,     // halves dropped otherwise: no room, no memory, no fitting partner, stale
    FP_STAT_FRAG_STALE,       //   of those, gone stale: too many newer halves came from their source
    FP_STAT_RX_CLEAR_REFUSED, // data frames in clear refused while encryption is on
    FP_STAT_COUNT,
};
// gaulFpStats is guarded by fpStatsLock.
extern unsigned long gaulFpStats[FP_STAT_COUNT];
extern spinlock_t fpStatsLock;
// Adds n to one counter (any context).
void fp_count(FpStat stat, unsigned long n = 1);
// Copies every counter at once (any context).
void fp_stats_snapshot(unsigned long (&aulOut)[FP_STAT_COUNT]);

// Start-up (process context): makes psFpCfg, zeroed but for the callback,
// the parent and the maximum payload 1492, and starts the fragment store
// whether or not the record could be made. psFpCfg, or null.
FpCfg* frameproc_init(void* pvParent, FpRxCb pfnRxCb);
// Shutdown (process context, once nothing transmits): removes the tap,
// gives back the bound interface, wipes and frees psFpCfg, then stops the
// fragment store.
void frameproc_exit(void);
// Binding, from the management device's ioctl only (the tap's registered
// state is not guarded against a second caller). set_if binds the tap to
// the interface named by the first len characters: 0; -22 for a name that
// cannot be one; -19 without the interface or psFpCfg. remove_if unhooks
// the tap (the binding and its reference stay, so transmit goes on): 0 or
// -19.
int frameproc_set_if(const char* name, int len);
int frameproc_remove_if(const char* name, int len);

// The binding's three states.
enum FpIfState : int { FP_IF_UNBOUND, FP_IF_BOUND, FP_IF_UNHOOKED };
// The binding's state, with the bound interface's name in acName (empty
// when unbound). Any context.
FpIfState frameproc_if_state(char (&acName)[IFNAMSIZ]);

// Takes the frame in every case. 0; -19 with no interface bound; -22 for
// an unknown kind, a frame too short for the header fields its kind reads,
// a part too long for the length field or a payload too long for CCM
// (refused before a packet number or a fragment ID is taken); -12 when a
// private copy cannot be made; -14 when protection failed (no key).
int frameproc_tx(sk_buff* skb, int kind);
// The packet tap's handler. Takes the frame; 0 when handed on or kept, -1
// when dropped.
int frameproc_rx(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
// Reads the frame only (it stays the caller's): its positions and every
// byte from head to end, at frame-processor level 6.
void skb_dump(const char* title, sk_buff* skb);

// 1: *pskb holds a new buffer and the old one is released; 0: unchanged,
// still the caller's. Compression guards its shared work memory itself,
// so it may run in any context.
int frameproc_compress_payld(sk_buff** pskb);
int frameproc_decompress_payld(sk_buff** pskb);
