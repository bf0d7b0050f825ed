// Socket buffers.
//
// A buffer has head <= data <= tail <= end. len counts the bytes from data to
// tail plus data_len, the bytes of the non-linear part (a fragment outside the
// main buffer). A clone shares the data area (skb_cloned); a buffer whose
// users count is above one is shared (skb_shared) and must be cloned before
// it is changed. Putting or pushing past the room is a bug and stops the
// program; pulling more than len (or more than the linear part, which
// __pskb_pull_tail extends) returns NULL and changes nothing.
#pragma once

#include "kernel/types.h"

struct net_device;
struct skb_data;

constexpr u8 CHECKSUM_NONE = 0;
constexpr u8 CHECKSUM_UNNECESSARY = 1;
constexpr u8 CHECKSUM_PARTIAL = 3;

// gso_type bits: a frame larger than the device's MTU that the stack hands
// over whole, to be cut into gso_size-byte TCP segments before it leaves.
constexpr u16 SKB_GSO_TCPV4 = 1 << 0;
constexpr u16 SKB_GSO_TCPV6 = 1 << 1;
constexpr u16 SKB_GSO_TCP_ECN = 1 << 2; // the flow uses ECN (CWR on the first segment only)

// pkt_type values (the same as the packet socket's, which may define them).
#ifndef PACKET_HOST
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#endif

struct sk_buff {
    sk_buff* next;
    sk_buff* prev;
    net_device* dev;
    u8* head;
    u8* data;
    u8* tail;
    u8* end;
    unsigned int len;
    unsigned int data_len;
    u8* mac_header;
    u8* network_header;
    __be16 protocol;
    u32 priority;
    u8 ip_summed;
    u8 pkt_type;
    // With ip_summed CHECKSUM_PARTIAL: the checksum still to be made covers
    // the bytes from csum_start (counted from head, so that push and pull
    // leave it right) to the end; it goes at csum_start + csum_offset, where
    // the pseudo-header sum already is.
    unsigned int csum_start;
    u16 csum_offset;
    // Segmentation offload (Linux keeps these in the shared info; here they
    // travel with the header, which clones and copies carry over).
    u16 gso_size; // payload bytes per segment; 0: not a GSO frame
    u16 gso_type; // SKB_GSO_* bits
    int users;
    // Kernel-private: the shared data area, its reference count and the
    // non-linear fragment.
    skb_data* shinfo;
};

// A new buffer (one user) with size bytes of room, empty; NULL when
// memory is short. dev_alloc_skb reserves 16 bytes of head room in it.
sk_buff* alloc_skb(unsigned int size, gfp_t gfp);
sk_buff* dev_alloc_skb(unsigned int size);
// Gives back one reference: the last one frees the header, and the data
// area once no clone shares it. NULL is ignored; a buffer that is not live
// is a bug.
void kfree_skb(sk_buff* skb);
// Takes one more reference; the buffer is shared from then on.
sk_buff* skb_get(sk_buff* skb);

// A new header sharing this buffer's data; the original stays the caller's.
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp);
// A private linear copy; the original stays the caller's.
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp);
// A private linear copy with at least the given head and tail room.
sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp);
// Pulls delta bytes of the non-linear part into the main buffer,
// reallocating it when needed. Returns the new tail, or NULL on failure
// (the buffer is then unchanged).
u8* __pskb_pull_tail(sk_buff* skb, int delta);
// Gives a private data area to a clone; NULL (and the buffer released)
// on failure.
sk_buff* skb_unshare(sk_buff* skb, gfp_t gfp);
// Clones a shared buffer and drops the shared reference; NULL (reference
// dropped) on failure.
sk_buff* skb_share_check(sk_buff* skb, gfp_t gfp);

void skb_reserve(sk_buff* skb, int len);
u8* skb_put(sk_buff* skb, unsigned int len);
u8* skb_push(sk_buff* skb, unsigned int len);
u8* skb_pull(sk_buff* skb, unsigned int len);
void skb_trim(sk_buff* skb, unsigned int len);
// Copies len bytes from offset (linear and non-linear parts) to 'to';
// 0 or -EFAULT when the range is outside the buffer.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len);

inline unsigned int skb_headroom(const sk_buff* skb) { return static_cast<unsigned int>(skb->data - skb->head); }
inline int skb_tailroom(const sk_buff* skb) { return skb->data_len ? 0 : static_cast<int>(skb->end - skb->tail); }
inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline unsigned int skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
inline bool skb_shared(const sk_buff* skb) { return __atomic_load_n(&skb->users, __ATOMIC_ACQUIRE) != 1; }
bool skb_cloned(const sk_buff* skb);

inline u8* skb_mac_header(const sk_buff* skb) { return skb->mac_header; }
inline void skb_reset_mac_header(sk_buff* skb) { skb->mac_header = skb->data; }
inline u8* skb_network_header(const sk_buff* skb) { return skb->network_header; }
inline void skb_reset_network_header(sk_buff* skb) { skb->network_header = skb->data; }
inline void skb_set_network_header(sk_buff* skb, int offset) { skb->network_header = skb->data + offset; }

inline bool skb_is_gso(const sk_buff* skb) { return skb->gso_size != 0; }
// Where a partial checksum's coverage starts, counted from data.
inline int skb_checksum_start_offset(const sk_buff* skb)
{
    return static_cast<int>(skb->csum_start) - static_cast<int>(skb_headroom(skb));
}
// Completes a CHECKSUM_PARTIAL frame's checksum in place (ip_summed becomes
// CHECKSUM_NONE): the one's-complement sum from the coverage start to the
// end, folded and stored at the checksum field. 0, also when nothing was
// partial; -EINVAL when the field or its coverage lies outside the frame,
// -ENOMEM when a shared data area could not be made private (the frame is
// unchanged then). The caller owns the frame throughout.
int skb_checksum_help(sk_buff* skb);
// The 32-bit one's-complement sum of len bytes from offset (linear and
// non-linear parts), added to sum; the range must lie inside the frame.
u32 skb_checksum(const sk_buff* skb, unsigned int offset, unsigned int len, u32 sum);
