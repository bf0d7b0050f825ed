// The user-space header: its command numbers against the Linux ioctl
// encoding of the C library (<sys/ioctl.h>) with the records they carry,
// its record layouts, and the same layouts as a C program sees them
// (uapi_c_layout.c, compiled as strict C11).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <vector>

#include "quv/quv_ioctl.h"

extern "C" size_t quv_uapi_c_layout(unsigned long* out, size_t n);

namespace {

// Guards against a command number that drifts from its encoding: what a C
// client computes with _IOW/_IO must be what the module matches.
static_assert(RADIODRVR_IOC_SET_DEBUG_LEVEL == _IOW('s', 0x80, struct quv_debug_level));
static_assert(QUVMGMT_IOC_SET_ENCRYPT == _IOW('s', 0x81, uint8_t));
static_assert(QUVMGMT_IOC_SET_COMPRESS == _IOW('s', 0x82, uint8_t));
static_assert(QUVMGMT_IOC_SET_SEQADDR == _IOW('s', 0x83, uint8_t[6]));
static_assert(QUVMGMT_IOC_TRAFFIC_ON == _IO('s', 0x84));
static_assert(QUVMGMT_IOC_TRAFFIC_OFF == _IO('s', 0x85));
static_assert(QUVMGMT_IOC_SET_IF == _IO('s', 0x88));
static_assert(QUVMGMT_IOC_REMOVE_IF == _IO('s', 0x89));
static_assert(QUVMGMT_IOC_SET_MAX_PYLD == _IOW('s', 0x8A, uint32_t));
static_assert(QUVMGMT_IOC_SET_ACCEPT_CLEAR == _IOW('s', 0x8B, uint8_t));
static_assert(QUVSEC_IOC_SET_KEY == _IOW('z', 0x80, struct quvsec_key));
static_assert(QUVSEC_IOC_CLEAR_KEY == _IO('z', 0x81));
static_assert(QUVHMB_IOC_HMB_TEST_PKT == _IOW('u', 0x80, struct quvhmb_test_pkt));

// Guards against a field moving inside a record that user space fills.
static_assert(offsetof(quv_debug_level, module) == 0 && offsetof(quv_debug_level, level) == 4);
static_assert(offsetof(quvmgmt_msg, type) == 0 && offsetof(quvmgmt_msg, dst) == 3 && offsetof(quvmgmt_msg, src) == 9 &&
              offsetof(quvmgmt_msg, required) == 15 && offsetof(quvmgmt_msg, body) == 21);
static_assert(offsetof(quvsec_key, key) == 0 && offsetof(quvsec_key, unused) == 16);
static_assert(offsetof(quvhmb_test_pkt, number) == 0 && offsetof(quvhmb_test_pkt, content) == 2);
static_assert(offsetof(quvepdb_entry, ipv4) == 0 && offsetof(quvepdb_entry, mac) == 4 &&
              offsetof(quvepdb_entry, pad) == 10 && offsetof(quvepdb_entry, seconds_left) == 12);
static_assert(QUVMGMT_MSG_LEN == 204 && QUVHMB_TEST_PKT_LEN == 106);
static_assert(QUVMGMT_MAJOR_NUM == 55 && QUVSEC_MAJOR_NUM == 56 && QUVHMB_MAJOR_NUM == 241 && QUVEPDB_MAJOR_NUM == 242);

// Guards against C and C++ clients seeing different records or numbers.
TEST(Uapi, CAndCxxSeeTheSameLayoutAndNumbers)
{
    const std::vector<unsigned long> cxx = {
        sizeof(quv_debug_level),
        offsetof(quv_debug_level, module),
        offsetof(quv_debug_level, level),
        sizeof(quvmgmt_msg),
        offsetof(quvmgmt_msg, type),
        offsetof(quvmgmt_msg, dst),
        offsetof(quvmgmt_msg, src),
        offsetof(quvmgmt_msg, required),
        offsetof(quvmgmt_msg, body),
        sizeof(quvsec_key),
        offsetof(quvsec_key, key),
        offsetof(quvsec_key, unused),
        sizeof(quvhmb_test_pkt),
        offsetof(quvhmb_test_pkt, number),
        offsetof(quvhmb_test_pkt, content),
        sizeof(quvepdb_entry),
        offsetof(quvepdb_entry, ipv4),
        offsetof(quvepdb_entry, mac),
        offsetof(quvepdb_entry, pad),
        offsetof(quvepdb_entry, seconds_left),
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
    std::vector<unsigned long> c(64);
    c.resize(quv_uapi_c_layout(c.data(), c.size()));
    EXPECT_EQ(c, cxx);
}

} // namespace
