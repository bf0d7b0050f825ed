// One SIOC* ioctl on a network interface by name, as quvd makes several
// (MTU, flags, hardware address): on an AF_INET datagram socket made for
// the call and closed after it.
#pragma once

#include <net/if.h>

namespace quvlib {

// Puts name into ifr.ifr_name and makes the call; ifr holds the answer.
// 0, or -errno; -ENAMETOOLONG for a name an interface cannot have (longer
// than IFNAMSIZ - 1), rather than the call on a shortened one.
int ifreq_ioctl(const char* name, unsigned long req, ifreq& ifr);

} // namespace quvlib
