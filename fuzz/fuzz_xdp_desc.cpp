// Fuzzes quvd's reading of an AF_XDP receive descriptor (xsk_desc_frame):
// the input's first 12 bytes are the descriptor (address, little-endian
// 64 bits, then length, 32 bits), the 13th picks the buffer size, the rest
// is the UMEM, its size the rest's, so that the sanitizers catch every read
// outside it. A frame is taken exactly when the buffer the address falls
// in lies wholly inside the UMEM and the frame wholly inside that buffer;
// it is then the bytes the descriptor names, every one of them readable,
// and whether it may go ahead of a backlog is read from inside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rx_order.h"
#include "xsk.h"

namespace {

[[noreturn]] void wrong(const char* what)
{
    std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
    std::abort();
}

constexpr size_t kHead = 13;
// Sizes a UMEM's buffers may have (aligned mode: a power of two), and a
// few that are not, which must still read nothing outside.
constexpr size_t kChunks[] = {2048, 4096, 1, 3, 60, 1000, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size < kHead)
        return 0;
    std::uint64_t addr = 0;
    std::uint32_t len = 0;
    for (int i = 7; i >= 0; i--)
        addr = addr << 8 | data[i];
    for (int i = 11; i >= 8; i--)
        len = len << 8 | data[i];
    const size_t chunk = kChunks[data[12] % (sizeof kChunks / sizeof kChunks[0])];
    const size_t umem_size = size - kHead;
    std::unique_ptr<std::uint8_t[]> umem(new std::uint8_t[umem_size ? umem_size : 1]);
    if (umem_size)
        std::memcpy(umem.get(), data + kHead, umem_size);

    PioFrame f{};
    const bool taken = xsk_desc_frame(umem.get(), umem_size, chunk, addr, len, &f);

    // The oracle, in 128-bit arithmetic so that nothing wraps.
    bool inside = false;
    if (chunk > 0) {
        const unsigned __int128 base = addr / chunk * static_cast<unsigned __int128>(chunk);
        inside = base + chunk <= umem_size && static_cast<unsigned __int128>(addr) + len <= base + chunk;
    }
    if (taken != inside)
        wrong(taken ? "a frame taken that does not lie inside its buffer" : "a frame inside its buffer not taken");
    if (!taken)
        return 0;
    if (f.data != umem.get() + addr || f.len != len || f.outgoing)
        wrong("the frame is not the one the descriptor names");
    volatile std::uint8_t sum = 0;
    for (size_t i = 0; i < f.len; i++)
        sum = static_cast<std::uint8_t>(sum + f.data[i]);
    // Whether it may go ahead of a backlog reads only inside it.
    sum = static_cast<std::uint8_t>(sum + rx_small_whole(f.data, f.len));
    return 0;
}
