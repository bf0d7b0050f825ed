// The wire: real interfaces for the module (eth1), through AF_PACKET or AF_XDP.
#pragma once

#include <map>
#include <string>

#include "link.h"

// Installs the resolver that lets dev_get_by_name find real interfaces;
// names maps the module's interface names to the host's (absent: same name).
// Each interface found is received from by the poll loop; with xdp its
// tunnel frames come through AF_XDP where the host allows it (the packet
// socket otherwise, said in one line).
void wire_install(const std::map<std::string, std::string>& names, bool xdp = false);
// After the poll loop and cleanup_module have stopped: writes out what the
// module sent last, removes the interfaces and logs their counts.
void wire_shutdown();
// A link changed: an interface that was removed and made again (same name,
// new index) is taken again; the interface's state (removed, down, without
// carrier, up) is followed, logged when it goes down and up again, and
// given to quv0 as its carrier while the module is bound to it.
void wire_link_changed(const LinkChange& change);
// The wire's lines of the status file: interface_link (up, down,
// no-carrier, missing) of the interface eth1 is (host_name when the module
// has not looked it up yet), and the wire counters.
void wire_status(const std::string& host_name, std::string* out);
