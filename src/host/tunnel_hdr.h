// The tunnel header as quvd reads it on the wire, in whole frames from the
// Ethernet header on (the offsets are the module's, in its uapi header).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quv/quv_ioctl.h"

// An 802.3 frame (a length, not a type) with the tunnel's LLC/SNAP header,
// the whole tunnel header inside frame[0..len).
inline bool is_tunnel_frame(const uint8_t* f, size_t len)
{
    return len >= QUV_TUNNEL_HDR_LEN && ((f[12] << 8) | f[13]) <= 1500 && f[14] == 0xAA && f[15] == 0xAA &&
           f[16] == 0x03;
}

// A tunnel frame's fragment ID (0 for a frame sent whole) and part.
inline unsigned int tunnel_frag_id(const uint8_t* f)
{
    return static_cast<unsigned int>(f[QUV_TUNNEL_OFF_FRAGID] << 8 | f[QUV_TUNNEL_OFF_FRAGID + 1]);
}
inline unsigned int tunnel_part(const uint8_t* f) { return f[QUV_TUNNEL_OFF_PART]; }
