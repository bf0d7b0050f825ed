// What the three sources of the network devices share: netdev.cpp (the
// registry and each device's state), netdev_ptype.cpp (the packet taps) and
// netdev_host.cpp (the host side and the stack's transmit), in that order
// from the bottom up: each calls only those before it.
#pragma once

#include "kernel_internal.h"

// dev->state: the transmit queue is stopped.
constexpr unsigned long QUEUE_STOPPED = 1;
constexpr unsigned int IFF_UP_FLAG = 0x1;
// The room around a frame that the kernel copies into a buffer of its own.
constexpr unsigned int HOST_HEADROOM = 32;
constexpr unsigned int HOST_TAILROOM = 32;

// ---- netdev.cpp

// Protocol (as the kernel stores it: network order) of the frame at p.
__be16 frame_protocol(const u8* p, unsigned int len);
// What a frame to dst is for dev: PACKET_HOST, _BROADCAST and so on.
u8 frame_pkt_type(const u8* dst, const net_device* dev);
// Frees an unregistered device that nothing references: no counted
// reference and, with 'no_ptypes', no packet tap on it either. A device
// still referenced stays allocated, so that the leak report names it.
void netdev_free_unreferenced(net_device* dev, bool no_ptypes);

// ---- netdev_ptype.cpp

// A received frame, data at its Ethernet header, to the taps (data after
// the header, mac header at it). Takes skb; returns the number of taps
// that got it.
int receive_frame(net_device* dev, sk_buff* skb);
// The copy of a sent frame that the taps see: data and mac header at the
// Ethernet header, packet type OUTGOING. Takes skb.
int outgoing_frame(net_device* dev, sk_buff* skb);
// True when a tap wants the frames sent on dev.
bool has_tx_ptypes(const net_device* dev);
