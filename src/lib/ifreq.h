// Calls on a network interface by name, as quvd makes several (MTU, flags,
// hardware address): each on an AF_INET datagram socket made for the call
// and closed after it. The named calls take and give plain values, so a
// caller that holds kernel-layer objects needs none of the system's
// networking headers; ifreq_ioctl is for the system-call files that build
// an ifreq themselves.
#pragma once

#include <cstddef>
#include <cstdint>

struct ifreq;

namespace quvlib {

// The longest name an interface can have (IFNAMSIZ - 1).
constexpr size_t IF_NAME_MAX = 15;

// Puts name into ifr.ifr_name and makes the call; ifr holds the answer.
// 0, or -errno; -ENAMETOOLONG for a name an interface cannot have (longer
// than IF_NAME_MAX), rather than the call on a shortened one.
int ifreq_ioctl(const char* name, unsigned long req, ifreq& ifr);

// The interface's index in this network namespace, or 0 if there is none.
unsigned int if_index(const char* name);

// 0, or -errno.
int if_get_mtu(const char* name, uint32_t* mtu);
int if_set_mtu(const char* name, uint32_t mtu);

// IFF_UP, and whether the carrier is there as well (the driver's own word
// through ethtool where it has one: IFF_RUNNING follows it only once the
// host's link watch has run, up to a second later). 0, or -errno.
int if_link_state(const char* name, bool* up, bool* carrier);

// The 6-byte hardware address. 0, or -errno.
int if_hwaddr(const char* name, uint8_t mac[6]);

} // namespace quvlib
