// Runs of TCP segments merged into one frame before a TAP write.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "vnet.h"

// The most segments one merge takes, and the most header bytes it makes.
constexpr size_t GRO_MAX_SEGS = 64;
constexpr size_t GRO_HDR_MAX = 14 + 20 + 32;

// Looks at frames[0..n) (n at most GRO_MAX_SEGS): when frames[0] starts a
// run of in-order segments of one TCP/IPv4 flow that may be merged into a
// frame of at most cap bytes, returns the number of frames merged (2 or
// more). The merged frame is then the headers written to hdr (*hdr_len
// bytes) followed by the payloads that payloads[0..k) point at, inside the
// frames themselves, so no payload is copied; *vh is its GSO description.
// Otherwise returns 1 and touches nothing: frames[0] goes out alone. Reads
// stay inside each iovec.
size_t gro_merge(const iovec* frames, size_t n, size_t cap, u8 hdr[GRO_HDR_MAX], size_t* hdr_len, iovec* payloads,
                 tap_vnet_hdr* vh);
