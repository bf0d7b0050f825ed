/*
 * What user space shares with the quv module: the ioctl command numbers of
 * the control devices, the records they exchange and the tunnel frame's
 * sizes. Usable from C and C++.
 *
 * Command numbers use the Linux encoding: direction << 30 | size << 16 |
 * type << 8 | number.
 */
#ifndef QUV_UAPI_QUV_IOCTL_H
#define QUV_UAPI_QUV_IOCTL_H

#include <stdint.h>

#define QUV_DEV_MGMT "quvmgmt"
#define QUV_DEV_SEC "quvsec"
#define QUV_DEV_HMB "quvhmb"
#define QUV_DEV_EPDB "quvepdb"

#define QUVMGMT_MAJOR_NUM 55
#define QUVSEC_MAJOR_NUM 56
#define QUVHMB_MAJOR_NUM 241
#define QUVEPDB_MAJOR_NUM 242

/* The tunnel frame, as far as a host must know it to fit quv0's MTU to the
 * wire: a data frame is protected (the CCMP header in front, the MIC
 * behind), split in at most two parts around the maximum payload, and each
 * part goes out behind the tunnel header. */
#define QUV_TUNNEL_HDR_LEN 22 /* 802.3 header, LLC/SNAP, fragment ID, part, type, subtype */
/* A part's place in its frame: the fragment ID (big-endian; 0 for a frame
 * sent whole) and the part (0 the first, 1 the second). */
#define QUV_TUNNEL_OFF_FRAGID 17
#define QUV_TUNNEL_OFF_PART 19
#define QUV_CCMP_HDR_LEN 4
#define QUV_CCMP_MIC_LEN 8
#define QUV_DEFAULT_MAX_PYLD 1492 /* until QUVMGMT_IOC_SET_MAX_PYLD sets another */
/* The second part carries the excess over the maximum payload, raised to
 * QUV_SPLIT_MIN_PART2; under a maximum of QUV_SPLIT_NEVER_FROM or more
 * nothing is split. */
#define QUV_SPLIT_MIN_PART2 64
#define QUV_SPLIT_NEVER_FROM 0x80000000u

/* How many bytes of a payload of len bytes (protection included) go into
 * the second part under the maximum payload max_pyld; 0 when it goes out
 * whole. A payload is split only when the second part leaves the first at
 * least one byte. */
static inline uint32_t quv_split_excess(uint32_t len, uint32_t max_pyld)
{
    uint32_t excess;
    if (max_pyld >= QUV_SPLIT_NEVER_FROM || len <= max_pyld)
        return 0;
    excess = len - max_pyld < QUV_SPLIT_MIN_PART2 ? QUV_SPLIT_MIN_PART2 : len - max_pyld;
    return excess < len ? excess : 0;
}

/* Management device, type 's'. */
#define RADIODRVR_IOC_SET_DEBUG_LEVEL 0x40087380u /* struct quv_debug_level */
#define QUVMGMT_IOC_SET_ENCRYPT 0x40017381u       /* uint8_t */
#define QUVMGMT_IOC_SET_COMPRESS 0x40017382u      /* uint8_t */
#define QUVMGMT_IOC_SET_SEQADDR 0x40067383u       /* uint8_t[6] */
#define QUVMGMT_IOC_TRAFFIC_ON 0x7384u
#define QUVMGMT_IOC_TRAFFIC_OFF 0x7385u
#define QUVMGMT_IOC_SET_IF 0x7388u
#define QUVMGMT_IOC_REMOVE_IF 0x7389u
#define QUVMGMT_IOC_SET_MAX_PYLD 0x4004738Au /* uint32_t */
/* Non-zero: with encryption on, data frames in clear are still delivered. */
#define QUVMGMT_IOC_SET_ACCEPT_CLEAR 0x4001738Bu /* uint8_t */

/* Security device, type 'z'. */
#define QUVSEC_IOC_SET_KEY 0x40187A80u /* struct quvsec_key */
#define QUVSEC_IOC_CLEAR_KEY 0x7A81u

/* HMB device, type 'u'. */
#define QUVHMB_IOC_HMB_TEST_PKT 0x40167580u /* struct quvhmb_test_pkt */
#define QUVHMB_TEST_PKT_LEN 106

/* Debug-level module indices. */
#define QUV_DBG_MOD_CORE 0
#define QUV_DBG_MOD_MGMT 1
#define QUV_DBG_MOD_SEC 2
#define QUV_DBG_MOD_HMB 3
#define QUV_DBG_MOD_EPDB 4
#define QUV_DBG_MOD_FRAMEPROC 5
#define QUV_DBG_MOD_COUNT 6
/* Their names, by index, as the status file (debug_NAME) and the tools
 * spell them: an initializer for an array of QUV_DBG_MOD_COUNT strings. */
#define QUV_DBG_MOD_NAMES                                                                                              \
    {                                                                                                                  \
        "core", "mgmt", "sec", "hmb", "epdb", "frameproc"                                                              \
    }

struct quv_debug_level {
    int32_t module;
    int32_t level;
};

/* A management (discovery) message, read and written whole. */
#define QUVMGMT_MSG_LEN 204
struct quvmgmt_msg {
    uint8_t type[2]; /* discovery type, big-endian: 1 request, 2..6 reply/update/ack */
    uint8_t reserved;
    uint8_t dst[6];      /* destination for types 2..6 */
    uint8_t src[6];      /* source address of the tunnel frame */
    uint8_t required[6]; /* broadcast, or the receiving unit's radio address */
    uint8_t body[QUVMGMT_MSG_LEN - 21];
};

/* The group key record. */
struct quvsec_key {
    uint8_t key[16];
    uint8_t unused[8];
};

/* The HMB test-frame argument: a number in host byte order and 20 bytes. */
struct quvhmb_test_pkt {
    uint16_t number;
    uint8_t content[20];
};

/* One endpoint table record, in host byte order; an all-zero record closes
 * each of the 256 buckets. */
struct quvepdb_entry {
    uint32_t ipv4; /* a.b.c.d as a<<24 | b<<16 | c<<8 | d; 0 when unknown */
    uint8_t mac[6];
    uint8_t pad[2];
    uint32_t seconds_left;
};

#ifdef __cplusplus
static_assert(sizeof(struct quv_debug_level) == 8, "debug level argument is 8 bytes");
static_assert(sizeof(struct quvmgmt_msg) == 204, "management record is 204 bytes");
static_assert(sizeof(struct quvsec_key) == 24, "key record is 24 bytes");
static_assert(sizeof(struct quvhmb_test_pkt) == 22, "HMB test argument is 22 bytes");
static_assert(sizeof(struct quvepdb_entry) == 16, "endpoint record is 16 bytes");
#else
_Static_assert(sizeof(struct quv_debug_level) == 8, "debug level argument is 8 bytes");
_Static_assert(sizeof(struct quvmgmt_msg) == 204, "management record is 204 bytes");
_Static_assert(sizeof(struct quvsec_key) == 24, "key record is 24 bytes");
_Static_assert(sizeof(struct quvhmb_test_pkt) == 22, "HMB test argument is 22 bytes");
_Static_assert(sizeof(struct quvepdb_entry) == 16, "endpoint record is 16 bytes");
#endif

#endif
