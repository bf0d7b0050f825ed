// Reading an AF_XDP receive descriptor: kept apart from the sockets so
// that the fuzz harness needs neither libbpf nor the XDP program.
#include "xsk.h"

bool xsk_desc_frame(const uint8_t* umem, size_t umem_size, size_t chunk, uint64_t addr, uint32_t len, PioFrame* f)
{
    if (chunk == 0 || addr >= umem_size)
        return false;
    const uint64_t base = addr - addr % chunk;
    // The buffer itself must lie inside the UMEM, and the frame inside it.
    if (base > umem_size || umem_size - base < chunk || addr % chunk + len > chunk)
        return false;
    *f = {umem + addr, len, false};
    return true;
}
