/* The user-space header as a C program sees it: compiled as strict C11, and
 * reporting the record sizes, field offsets and command numbers that C
 * code gets, so that uapi_test can hold them against the C++ view. */
#include <stddef.h>

#include "quv/quv_ioctl.h"

size_t quv_uapi_c_layout(unsigned long* out, size_t n);

size_t quv_uapi_c_layout(unsigned long* out, size_t n)
{
    const unsigned long v[] = {
        sizeof(struct quv_debug_level),
        offsetof(struct quv_debug_level, module),
        offsetof(struct quv_debug_level, level),
        sizeof(struct quvmgmt_msg),
        offsetof(struct quvmgmt_msg, type),
        offsetof(struct quvmgmt_msg, dst),
        offsetof(struct quvmgmt_msg, src),
        offsetof(struct quvmgmt_msg, required),
        offsetof(struct quvmgmt_msg, body),
        sizeof(struct quvsec_key),
        offsetof(struct quvsec_key, key),
        offsetof(struct quvsec_key, unused),
        sizeof(struct quvhmb_test_pkt),
        offsetof(struct quvhmb_test_pkt, number),
        offsetof(struct quvhmb_test_pkt, content),
        sizeof(struct quvepdb_entry),
        offsetof(struct quvepdb_entry, ipv4),
        offsetof(struct quvepdb_entry, mac),
        offsetof(struct quvepdb_entry, pad),
        offsetof(struct quvepdb_entry, seconds_left),
        RADIODRVR_IOC_SET_DEBUG_LEVEL,
        QUVMGMT_IOC_SET_ENCRYPT,
        QUVMGMT_IOC_SET_COMPRESS,
        QUVMGMT_IOC_SET_SEQADDR,
        QUVMGMT_IOC_TRAFFIC_ON,
        QUVMGMT_IOC_TRAFFIC_OFF,
        QUVMGMT_IOC_SET_IF,
        QUVMGMT_IOC_REMOVE_IF,
        QUVMGMT_IOC_SET_MAX_PYLD,
        QUVMGMT_IOC_SET_ACCEPT_CLEAR,
        QUVSEC_IOC_SET_KEY,
        QUVSEC_IOC_CLEAR_KEY,
        QUVHMB_IOC_HMB_TEST_PKT,
    };
    const size_t count = sizeof v / sizeof v[0];
    for (size_t i = 0; i < count && i < n; ++i)
        out[i] = v[i];
    return count;
}
