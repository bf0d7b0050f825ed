// Real interfaces for the module (eth1) through AF_PACKET.
#pragma once

#include <map>
#include <string>

// Installs the resolver that lets dev_get_by_name find real interfaces;
// names maps the module's interface names to the host's (absent: same name).
// Each interface found is received from by the poll loop; with xdp its
// tunnel frames come through AF_XDP where the host allows it (the packet
// socket otherwise, said in one line).
void packet_install(const std::map<std::string, std::string>& names, bool xdp = false);
// After the poll loop and cleanup_module have stopped: writes out what the
// module sent last, removes the interfaces and logs their counts.
void packet_shutdown();
// A host interface of that name has index ifindex now: one that was removed
// and made again is taken again.
void packet_link_changed(int ifindex, const char* host_name);
