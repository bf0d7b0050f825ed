// quv0's MTU against what the wire carries. A full-size frame on quv0 (its
// MTU and the 14-byte Ethernet header) enters the tunnel up to 12 bytes
// longer (the CCMP header and MIC: counted always, since encryption can be
// switched on at any time), is split in at most two parts around the
// maximum payload, and each part goes out behind the 22-byte tunnel header,
// whose 8 bytes after the Ethernet header count against the interface's
// MTU. A part that does not fit is refused by the wire and the frame is
// lost.
//
// So whenever quv0's MTU or the MTU of the host interface that eth1 maps to
// changes (the link watch brings both), or the maximum payload does (the
// device files see it set), quvd works out the largest quv0 MTU that fits;
// when quv0's is larger, it says so in one line and sets quv0's MTU back to
// that. It never raises quv0's MTU by itself.
#include "mtu.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "ifreq.h"
#include "kernel/netdevice.h"
#include "log.h"
#include "quv/quv_ioctl.h"

namespace {

// Bytes of the tunnel header after the Ethernet header: LLC/SNAP and the
// module's five fields.
constexpr u32 TUNNEL_EXTRA = QUV_TUNNEL_HDR_LEN - ETH_HLEN;
constexpr u32 PROTECTION = QUV_CCMP_HDR_LEN + QUV_CCMP_MIC_LEN;
// IPv4's smallest MTU; quvd does not set quv0 below it.
constexpr u32 MIN_MTU = 68;
constexpr u32 MAX_MTU = 65535;

std::mutex gLock;
std::string gTap;  // quv0
std::string gWire; // the host interface eth1 maps to
u32 gTapMtu;       // 0 while unknown
u32 gWireMtu;
u32 gMaxPyld = QUV_DEFAULT_MAX_PYLD;
bool gNoneFitsReported;

// The larger of the (at most two) parts that a payload of len bytes goes
// out in.
u32 largest_part(u32 len, u32 max_pyld)
{
    const u32 excess = quv_split_excess(len, max_pyld);
    if (excess == 0)
        return len;
    return excess > len - excess ? excess : len - excess;
}

// The largest quv0 MTU whose frames, and every shorter one, fit a wire of
// MTU wire_mtu; 0 when not even the smallest frames do.
u32 largest_fitting_mtu(u32 wire_mtu, u32 max_pyld)
{
    for (u32 mtu = 1; mtu <= MAX_MTU; mtu++)
        if (largest_part(mtu + ETH_HLEN + PROTECTION, max_pyld) + TUNNEL_EXTRA > wire_mtu)
            return mtu - 1;
    return MAX_MTU;
}

// Under gLock: the one line that says an MTU does not fit, and what was
// done about it.
void say_too_large(u32 mtu, u32 best, const char* done)
{
    host_warn("%s: MTU %u does not fit the wire %s (MTU %u) with max-payload %u: the largest that fits is %u; %s",
              gTap.c_str(), mtu, gWire.c_str(), gWireMtu, gMaxPyld, best, done);
}

// Under gLock.
void check()
{
    if (!gTapMtu || !gWireMtu)
        return;
    const u32 best = largest_fitting_mtu(gWireMtu, gMaxPyld);
    if (gTapMtu <= best) {
        gNoneFitsReported = false;
        return;
    }
    if (best < MIN_MTU) {
        if (!gNoneFitsReported)
            host_warn("%s: no MTU fits the wire: %s (MTU %u) does not carry even a %u-byte frame with max-payload "
                      "%u; frames are lost until max-payload or the MTUs change",
                      gTap.c_str(), gWire.c_str(), gWireMtu, MIN_MTU + ETH_HLEN, gMaxPyld);
        gNoneFitsReported = true;
        return;
    }
    u32 mtu = best;
    const int rc = quvlib::if_set_mtu(gTap.c_str(), mtu);
    say_too_large(gTapMtu, best, rc == 0 ? "set back to it" : "cannot set it back");
    if (rc == 0)
        gTapMtu = best;
}

} // namespace

void mtu_watch_start(const std::string& tap, const std::string& wire)
{
    std::lock_guard<std::mutex> g(gLock);
    gTap = tap;
    gWire = wire;
    u32 mtu = 0;
    gTapMtu = quvlib::if_get_mtu(gTap.c_str(), &mtu) == 0 ? mtu : 0;
    mtu = 0;
    gWireMtu = quvlib::if_get_mtu(gWire.c_str(), &mtu) == 0 ? mtu : 0;
    check();
}

void mtu_link_changed(const char* name, unsigned mtu)
{
    std::lock_guard<std::mutex> g(gLock);
    if (!mtu || gTap.empty())
        return;
    if (gTap == name && mtu != gTapMtu)
        gTapMtu = mtu;
    else if (gWire == name && mtu != gWireMtu)
        gWireMtu = mtu;
    else
        return;
    check();
}

void mtu_max_payload_changed(u32 max_pyld)
{
    std::lock_guard<std::mutex> g(gLock);
    if (max_pyld == gMaxPyld)
        return;
    gMaxPyld = max_pyld;
    check();
}

int mtu_set(u32 want, u32* set)
{
    std::lock_guard<std::mutex> g(gLock);
    if (gTap.empty())
        return -ENODEV;
    u32 mtu = want;
    const u32 best = gWireMtu ? largest_fitting_mtu(gWireMtu, gMaxPyld) : MAX_MTU;
    if (mtu > best && best >= MIN_MTU)
        mtu = best;
    const int rc = quvlib::if_set_mtu(gTap.c_str(), mtu);
    if (mtu != want)
        say_too_large(want, best, rc == 0 ? "set to it" : "cannot set it");
    if (rc < 0)
        return rc;
    gTapMtu = mtu;
    *set = mtu;
    check(); // says so when not even the smallest fits
    return 0;
}
