// Fuzzes quvd's reading of a filled receive-ring slot (pio_slot_frame): the
// input is the slot, its size the input's, so that the sanitizers catch
// every read outside it. A frame is taken exactly when the slot's
// tpacket2 header places it, whole (tp_snaplen at least tp_len), behind the
// header and its address and inside the slot; it is then the bytes the
// header names, every one of them readable, and outgoing exactly when the
// address's packet type says so.
#include <linux/if_packet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "packet_io.h"

namespace {

[[noreturn]] void wrong(const char* what)
{
    std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
    std::abort();
}

constexpr size_t kAddr = TPACKET_ALIGN(sizeof(tpacket2_hdr));
constexpr size_t kFirst = kAddr + sizeof(sockaddr_ll); // the first byte a frame may take

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    std::unique_ptr<std::uint8_t[]> slot(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(slot.get(), data, size);
    PioFrame f{};
    const bool taken = pio_slot_frame(slot.get(), size, &f);

    bool whole = false;
    tpacket2_hdr h{};
    sockaddr_ll sll{};
    if (size >= kFirst) {
        std::memcpy(&h, slot.get(), sizeof h);
        std::memcpy(&sll, slot.get() + kAddr, sizeof sll);
        const std::uint64_t mac = h.tp_mac, snap = h.tp_snaplen;
        whole = snap >= h.tp_len && mac >= kFirst && mac + snap <= size;
    }
    if (taken != whole)
        wrong(taken ? "a frame taken from a slot that does not hold it whole" : "a whole frame not taken");
    if (!taken)
        return 0;
    if (f.data != slot.get() + h.tp_mac || f.len != h.tp_snaplen)
        wrong("the frame is not the one the header names");
    if (f.outgoing != (sll.sll_pkttype == PACKET_OUTGOING))
        wrong("the frame's direction is not the address's");
    volatile std::uint8_t sum = 0;
    for (size_t i = 0; i < f.len; i++)
        sum = static_cast<std::uint8_t>(sum + f.data[i]);
    return 0;
}
