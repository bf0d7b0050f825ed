// The AF_XDP sockets for harnesses that build packet_io.cpp for its parsers
// alone: the fuzz build has no libbpf and no XDP program, and no harness
// opens a socket.
#include <cstdlib>

#include "xsk.h"

Xsk* xsk_open(int, int, std::string* why)
{
    *why = "no AF_XDP in the fuzz build";
    return nullptr;
}
void xsk_close(Xsk*) {}
std::string xsk_describe(const Xsk*) { return ""; }
int xsk_set_receiving(Xsk*, bool) { std::abort(); }
size_t xsk_take(Xsk*, size_t, int64_t, pio_deliver, void*) { std::abort(); }
int xsk_send(Xsk*, const iovec*, size_t) { std::abort(); }
bool xsk_fits(size_t) { return false; }
XskStats xsk_stats(Xsk*) { std::abort(); }
