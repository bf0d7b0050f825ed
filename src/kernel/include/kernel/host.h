// The host side of the user-space kernel: what the simulation harness and
// the Linux daemon use to drive it. Drivers never include this.
#pragma once

#include <string>

#include "kernel/kernel.h"

// ---- Accounting -----------------------------------------------------------

struct kernel_counts {
    long skbs;           // live sk_buff headers
    long skb_data;       // live data areas
    long kmalloc_blocks; // live kmalloc blocks (skb areas not included)
    long kmalloc_bytes;
    long dev_refs;      // references taken with dev_get_by_name/dev_hold
    long netdevs;       // registered network devices (host interfaces included)
    long chrdevs;       // registered character devices
    long ptypes;        // registered packet taps
    long timers;        // armed timers
    long files;         // open files
    long fasync;        // fasync list entries
    long bugs;          // kernel bugs reported (context violations and the like)
    long netdev_allocs; // driver devices allocated and not yet freed
    long proc_entries;  // registered /proc entries
};
kernel_counts kernel_get_counts();

// Everything the module may still hold after its unload, in words; empty
// when nothing is left. Host interfaces count only their references beyond
// the host's own.
std::string kernel_leak_report();

// Resets the kernel to its boot state (jiffies, fault injection, signals).
// Only valid while nothing is registered or allocated.
void kernel_reset();
// After a leak has been reported: releases everything still allocated or
// registered (buffers, blocks, devices, taps, timers, files), so that the
// next test starts clean. Host interfaces still registered stay.
void kernel_reclaim();

// ---- Fault injection ------------------------------------------------------
// Every allocation (kmalloc, alloc_skb, skb_clone, skb_copy*, and the
// reallocations of __pskb_pull_tail) is numbered from 1 after the last reset
// of the count.

void kernel_reset_alloc_count();
unsigned long kernel_alloc_count();
// Allocation number n (counted from the last reset) fails; 0 disarms.
void kernel_fail_alloc_nth(unsigned long n);
// Allocation number n and every one after it fail; 0 disarms.
void kernel_fail_alloc_from(unsigned long n);
unsigned long kernel_failed_allocs();

// ---- Bugs -----------------------------------------------------------------

// Reports a kernel bug on stderr ("BUG: ...") and stops the program.
[[noreturn]] void kernel_bug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Processor ------------------------------------------------------------

// What the processor offers (kernel/cpufeature.h), whatever QUV_CLEARCPUID
// hides from the drivers: for tests that run every implementation the
// processor can run.
bool kernel_cpu_has_hw(int feature);

// ---- Log ------------------------------------------------------------------

// Called once per printk with the level (from a "<N>" prefix, else 4) and
// the formatted text exactly as printed, prefix included.
using kernel_log_sink = void (*)(int level, const char* text, size_t len, void* ctx);
void kernel_set_log_sink(kernel_log_sink sink, void* ctx);

// ---- Time -----------------------------------------------------------------

// Moves jiffies forward one tick at a time to 'now', running every timer
// that falls due in softirq context.
void kernel_run_timers_until(u32 now);
inline void kernel_advance_jiffies(u32 ticks) { kernel_run_timers_until(jiffies + ticks); }

// ---- User memory ----------------------------------------------------------

void kernel_mark_user_bad(const void* addr, size_t len);
void kernel_clear_user_bad();

// ---- Tasks ----------------------------------------------------------------

// True while the task sleeps in an interruptible wait.
bool kernel_task_sleeping(task_struct* t);

// ---- Network --------------------------------------------------------------

// Registers a host interface (eth1 and the like); the host keeps one
// reference, given back by kernel_remove_interface.
net_device* kernel_add_interface(const char* name, const u8 mac[ETH_ALEN], const net_device_host_ops* ops,
                                 void* host_ctx);
void kernel_remove_interface(net_device* dev);
// A registered device by name, without taking a reference (host use only).
net_device* kernel_find_netdev(const char* name);
// Brings a driver's device up or down (as "ip link set up/down" would):
// calls its open or stop in process context. 0 or the driver's error.
int kernel_dev_open(net_device* dev);
int kernel_dev_close(net_device* dev);

// Asked by dev_get_by_name for a name that is not registered; may register
// an interface with kernel_add_interface and return it (without taking a
// reference: the lookup takes one).
using kernel_dev_resolver = net_device* (*)(const char* name);
void kernel_set_dev_resolver(kernel_dev_resolver resolver);

// Told when a driver registers or unregisters a device (quv0), so that the
// host can attach its backend.
using kernel_netdev_hook = void (*)(net_device* dev, bool registered);
void kernel_set_netdev_hook(kernel_netdev_hook hook);

// A frame received on dev (bytes from its Ethernet header): delivered to
// the taps in softirq context. Returns the number of taps that got it.
int kernel_netif_receive(net_device* dev, const void* frame, size_t len);
// The same with a buffer that the host made (data at the Ethernet header,
// possibly non-linear); the kernel takes it.
int kernel_netif_receive_skb(net_device* dev, sk_buff* skb);
// A frame that something outside the kernel sent on dev (another program's
// socket on Linux): the taps get a copy with data at the Ethernet header,
// as for frames sent through dev_queue_xmit.
int kernel_netif_outgoing(net_device* dev, const void* frame, size_t len);

// How the stack wants a frame it transmits finished, as a virtio-net header
// describes it: a partial checksum to complete and a large TCP frame to cut
// into segments. Outside input: the kernel checks it against the frame.
struct kernel_xmit_offload {
    bool needs_csum; // the checksum from csum_start on is still to be made
    u16 csum_start;  // from the frame's first byte (its Ethernet header)
    u16 csum_offset; // the checksum field, from csum_start
    u16 gso_type;    // 0, or SKB_GSO_TCPV4 or SKB_GSO_TCPV6, with SKB_GSO_TCP_ECN
    u16 gso_size;    // payload bytes per segment
    u16 hdr_len;     // the stack's length of the headers (a hint)
};

// The network stack transmits a frame through a driver's device: in
// softirq context, unless the queue is stopped (then -EBUSY and nothing
// happens). With an offload description the frame goes as CHECKSUM_PARTIAL
// and/or GSO; a description that does not fit the frame (a checksum field
// or headers beyond its end, an unknown GSO type, a segment size of 0) is
// refused with -EINVAL and nothing happens. Otherwise returns the driver's
// result.
int kernel_dev_stack_xmit(net_device* dev, const void* frame, size_t len, const kernel_xmit_offload* off = nullptr);
// The same with a buffer that the host made (kernel_host_alloc_skb, data at
// the Ethernet header). On -EBUSY and -EINVAL nothing happened and skb is
// still the caller's; on every other result the kernel has taken it.
int kernel_dev_stack_xmit_skb(net_device* dev, sk_buff* skb, const kernel_xmit_offload* off = nullptr);

// Sets a driver's hardware address as `ip link set DEV address MAC` does:
// refused with -EBUSY while the device is up, -EADDRNOTAVAIL for a
// multicast or all-zero address; 0 once the first ETH_ALEN bytes of
// dev_addr hold mac. Process context.
int kernel_dev_set_mac_address(net_device* dev, const u8 mac[ETH_ALEN]);

// A buffer the host makes for a frame it hands in (neither numbered nor
// failed by fault injection); null when memory is short.
sk_buff* kernel_host_alloc_skb(unsigned int size);
// Moves the last n bytes of a linear buffer into a non-linear fragment
// (the tail room stays as it was).
void kernel_skb_make_nonlinear(sk_buff* skb, unsigned int n);

// ---- Character devices ----------------------------------------------------

// Opens a file on a registered major; 0 with *out set, or a negative error
// (-ENODEV when nothing is registered there, or the driver's open result).
int kernel_chrdev_open(unsigned int major, unsigned int minor, unsigned int flags, file** out);
// Calls the driver's release and frees the file.
int kernel_chrdev_release(file* filp);
ssize_t kernel_chrdev_read(file* filp, void* buf, size_t count);
ssize_t kernel_chrdev_write(file* filp, const void* buf, size_t count);
// poll with the front end's table (null: just ask for the mask).
unsigned int kernel_chrdev_poll(file* filp, poll_table* pt);
int kernel_chrdev_ioctl(file* filp, unsigned int cmd, unsigned long arg);
int kernel_chrdev_fasync(file* filp, int fd, int on);

// ---- /proc ----------------------------------------------------------------

// Reads the whole /proc entry 'name' into *out, in process context, as a
// read of the file from its start to its end would. 0; -ENOENT when there
// is no such entry; -EIO when it has no read function; the read function's
// negative result (out is then empty).
int kernel_proc_read(const char* name, std::string* out);
