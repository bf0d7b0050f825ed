// The tunnel frame's format. A tunnel frame starts with an 802.3 header
// (addresses and length), then LLC/SNAP AA AA 03, then the fragment ID,
// fragment part, type and subtype bytes; a data frame carries an Ethernet
// frame after it.
#pragma once

#include "kernel/kernel.h"
#include "quv/quv_ioctl.h"

constexpr int FP_HDR_LEN = QUV_TUNNEL_HDR_LEN;
constexpr int FP_OFF_DST = 0;
constexpr int FP_OFF_SRC = 6;
constexpr int FP_OFF_LEN = 12;
constexpr int FP_OFF_LLC = 14;
constexpr int FP_OFF_FRAGID = QUV_TUNNEL_OFF_FRAGID;
constexpr int FP_OFF_PART = QUV_TUNNEL_OFF_PART;
constexpr int FP_OFF_TYPE = 20;
constexpr int FP_OFF_SUBTYPE = 21;

constexpr u8 FP_LLC_SNAP[3] = {0xAA, 0xAA, 0x03};
constexpr u8 FP_BCAST_ADDR[ETH_ALEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr u8 FP_TYPE_DATA = 0xC0;
constexpr u8 FP_TYPE_DATA_LZO = 0xC1;
constexpr u8 FP_TYPE_MGMT = 0xD1;
constexpr u8 FP_TYPE_HMB = 0xAC;

constexpr u8 FP_SUB_CLEAR = 0xE0;
constexpr u8 FP_SUB_CCMP = 0xE1;
constexpr u8 FP_SUB_EAPOL = 0xEE;
constexpr u8 FP_SUB_MGMT = 0x5C;
constexpr u8 FP_SUB_HMB = 0xE5;

// The payload a tunnel frame carries before the transmit path splits it,
// until the management device sets another.
constexpr u32 FP_DEFAULT_MAX_PYLD = QUV_DEFAULT_MAX_PYLD;

// Room the module's buffers keep in front of their data. A data frame on
// its way to the wire: the tunnel header and the CCMP header go there.
constexpr int FP_TX_DATA_HEADROOM = 42;
static_assert(FP_TX_DATA_HEADROOM >= FP_HDR_LEN + QUV_CCMP_HDR_LEN);
// A management message, an HMB frame or a second fragment: the tunnel
// header goes there.
constexpr int FP_TX_HEADROOM = 38;
static_assert(FP_TX_HEADROOM >= FP_HDR_LEN);
// A frame the receive path makes (joined or expanded), for the stack.
constexpr int FP_RX_HEADROOM = 16;

// The type field of an Ethernet frame (the inner frame of a data frame).
constexpr int ETH_OFF_TYPE = 12;
