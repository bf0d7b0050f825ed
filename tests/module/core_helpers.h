// Helpers shared by the core's tests: buffers of exactly a frame's length,
// tunnel data frames around an inner Ethernet frame, and the endpoint
// table's view of an address.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "frames.h"
#include "genquv.h"
#include "hashtable.h"
#include "kernel/host.h"
#include "quv/quv_ioctl.h"
#include "simhost.h"

namespace core_test {

// The built-in address of quv0.
inline const Mac kQuv0Mac = mac("02:00:51:55:56:00");
inline const Mac kRadio = mac("02:00:00:00:00:aa");
inline const Mac kPeer = mac("02:00:00:00:00:bb");
inline const Mac kHost = mac("02:00:00:00:00:cc");

// A buffer with no room past the frame. The kernel rounds data areas up,
// so a read a few bytes past the end would stay inside the allocation; with
// 'fragTail' > 0 that many last bytes move into a fragment allocated to
// exactly their size, where the sanitizer build sees any read past the end.
inline sk_buff* exact_skb(const Bytes& frame, std::size_t fragTail = 0)
{
    sk_buff* skb = skb_from(frame);
    const std::size_t n = fragTail < frame.size() ? fragTail : frame.size();
    if (skb && n)
        kernel_skb_make_nonlinear(skb, static_cast<unsigned int>(n));
    return skb;
}

// A clear, uncompressed tunnel data frame from the radio around 'inner'.
inline Bytes data_tunnel_frame(const Bytes& inner)
{
    TunnelHdr h;
    h.dst = kQuv0Mac;
    h.src = kRadio;
    return tunnel_frame(h, inner);
}

inline void traffic_on(SimHost& sim) { ASSERT_EQ(sim.mgmt_ioctl(QUVMGMT_IOC_TRAFFIC_ON), 0); }

// What the table knows of an address: the value its block holds and the
// seconds left.
struct Learned {
    u32 u32Ipv4;
    u32 u32SecondsLeft;
};
inline std::optional<Learned> learned(const Mac& m)
{
    entryInfo info{};
    if (!find_entry(&info, m.data()))
        return std::nullopt;
    const u32 v = info.data.pvData ? *static_cast<const u32*>(info.data.pvData) : 0;
    return Learned{v, info.secondsLeft};
}

inline u32 ipv4_value(u8 a, u8 b, u8 c, u8 d) { return (u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d; }

} // namespace core_test
