// Network devices and packet taps.
//
// Interfaces live in a registry by name; dev_get_by_name takes a counted
// reference that dev_put gives back. dev_queue_xmit hands a frame to the
// interface's host backend (captured in the simulation, an AF_PACKET socket
// on Linux) after giving a copy, data at the Ethernet header, to every tap
// on the interface. A received frame reaches every tap with its data just
// after the Ethernet header; when two taps take it, the buffer is shared.
#pragma once

#include "kernel/skbuff.h"

// Guarded: the C library's network headers define the same names with the
// same values.
#ifndef IFNAMSIZ
#define IFNAMSIZ 16
#endif
#ifndef MAX_ADDR_LEN
#define MAX_ADDR_LEN 32
#endif
// The C library's <net/if_arp.h> defines it as 7: included first, it would
// silently give net_device another layout in that source.
static_assert(MAX_ADDR_LEN == 32, "MAX_ADDR_LEN is not the kernel's 32 (<net/if_arp.h> included first?)");
#ifndef ETH_ALEN
#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#endif
#ifndef ETH_P_ALL
#define ETH_P_ALL 0x0003
#define ETH_P_802_2 0x0004
#define ETH_P_SNAP 0x0005
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_PAE 0x888E
#endif

constexpr int NETDEV_TX_OK = 0;
constexpr int NETDEV_TX_BUSY = 1;

struct net_device_stats {
    unsigned long rx_packets;
    unsigned long tx_packets;
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long multicast;
    unsigned long collisions;
};

struct net_device;

// What the host supplies for a device. Every member may be null.
struct net_device_host_ops {
    // Puts a frame on the wire (data at its Ethernet header); owns skb.
    void (*xmit)(net_device* dev, sk_buff* skb);
    // Takes a frame that the driver passes up into the network stack
    // (netif_rx: data after the Ethernet header, mac header at it); owns skb.
    void (*stack_rx)(net_device* dev, sk_buff* skb);
    // The driver woke a stopped transmit queue.
    void (*queue_woken)(net_device* dev);
    // The number of packet taps on the device changed.
    void (*ptypes_changed)(net_device* dev, int ptypes);
};

struct net_device {
    char name[IFNAMSIZ];
    u8 dev_addr[MAX_ADDR_LEN];
    u8 broadcast[MAX_ADDR_LEN];
    u8 addr_len;
    unsigned int mtu;
    unsigned int flags;
    int ifindex;
    // The driver's part.
    void* priv;
    net_device_stats stats;
    int (*open)(net_device* dev);
    int (*stop)(net_device* dev);
    int (*hard_start_xmit)(sk_buff* skb, net_device* dev);
    // The host's part.
    const net_device_host_ops* host_ops;
    void* host_ctx;
    // Kernel-private.
    unsigned long state;
    int refcnt;
    bool registered;
    int ptypes;
    net_device* next;
    bool host_owned; // a host interface (eth1), not a driver's device
    bool up;         // opened with kernel_dev_open
};

inline void* netdev_priv(const net_device* dev) { return dev->priv; }

net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*));
void ether_setup(net_device* dev);
// Names the device (a "%d" in its name takes the lowest free number) and
// registers it; 0 or a negative error.
int register_netdev(net_device* dev);
void unregister_netdev(net_device* dev);
void free_netdev(net_device* dev);

net_device* dev_get_by_name(const char* name);
void dev_hold(net_device* dev);
void dev_put(net_device* dev);
// Takes the frame; the result says only whether the backend took it.
int dev_queue_xmit(sk_buff* skb);

void netif_start_queue(net_device* dev);
void netif_stop_queue(net_device* dev);
void netif_wake_queue(net_device* dev);
bool netif_queue_stopped(const net_device* dev);

// Software segmentation, for a device that offers the stack no offload of
// its own: cuts a GSO frame (data at its Ethernet header, TCP over IPv4 or
// IPv6 as its gso_type says) into gso_size-byte segments with complete
// headers and checksums, and hands each in turn to xmit, which owns it from
// then on. Stops when dev's queue is stopped or memory runs short. Takes
// skb. Returns the number of segments not handed over: the rest after a
// stop, or 1 for a frame that cannot be segmented (not the TCP its type
// says, headers beyond its end, a segment too long for its IP header).
unsigned int skb_gso_xmit(sk_buff* skb, net_device* dev, void (*xmit)(sk_buff* seg, void* ctx), void* ctx);

// Sets protocol and pkt_type, resets the mac header and pulls the Ethernet
// header; returns the protocol.
__be16 eth_type_trans(sk_buff* skb, net_device* dev);
// Hands a received frame up into the network stack of the frame's device;
// takes the frame (freed when the device has no stack backend).
int netif_rx(sk_buff* skb);

struct packet_type {
    __be16 type;
    net_device* dev;
    // Called in softirq context with one reference to the frame, which the
    // handler owns from then on.
    int (*func)(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
    void* af_packet_priv;
    // Kernel-private.
    packet_type* next;
};

void dev_add_pack(packet_type* pt);
// Returns when no call of the tap's handler is running.
void dev_remove_pack(packet_type* pt);
