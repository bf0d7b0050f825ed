// The endpoint table device: the records a read returns for each buffer
// size, the sweep before each read, the refused operations, the open limit,
// user addresses that fail, and registration failures.
#include <vector>

#include "core_helpers.h"
#include "kernel/host.h"
#include "quv_dbg.h"
#include "quvchr.h"

using namespace core_test;

namespace {

constexpr std::size_t kRec = sizeof(quvepdb_entry);

quvepdb_entry record(const Bytes& b, std::size_t i)
{
    quvepdb_entry e;
    memcpy(&e, b.data() + i * kRec, kRec);
    return e;
}

bool all_zero(const Bytes& b, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    for (std::size_t i = from; i < b.size() && i < to; ++i)
        if (b[i])
            return false;
    return true;
}

// The peer's address learned from an IPv4 frame from 10.0.0.5 that came
// through the tunnel.
void learn_peer(SimHost& sim)
{
    bind_eth1(sim);
    traffic_on(sim);
    sim.inject_rx(data_tunnel_frame(eth_frame(
        kQuv0Mac, kPeer, 0x0800, ipv4_packet({10, 0, 0, 5}, {10, 0, 0, 1}, 17, udp_header(1, 2, pattern(10))))));
    ASSERT_EQ(numHashEntries, 1);
}

const file_operations kOtherOps = {};

} // namespace

// Guards: entries written in place of closing records, and a read that
// returns anything but whole records.
TEST(Quvepdb, ReadSizesOnAnEmptyTable)
{
    SimHost sim;
    SimFile f(QUVEPDB_MAJOR_NUM);
    ASSERT_TRUE(f.is_open());
    const struct {
        std::size_t count;
        long result;
    } cases[] = {{256 * kRec, 256 * kRec}, {255 * kRec + 7, 255 * kRec}, {10, 0}, {100000 * kRec, 256 * kRec}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Bytes out;
        EXPECT_EQ(f.read(c.count, &out), c.result);
        EXPECT_TRUE(all_zero(out));
    }
}

// Guards: the record's field order or byte order, the address as anything
// but a.b.c.d as one number, and the entry not just before its bucket's
// closing record.
TEST(Quvepdb, OneLearnedEndpoint)
{
    SimHost sim;
    learn_peer(sim);
    SimFile f(QUVEPDB_MAJOR_NUM);
    Bytes out;
    ASSERT_EQ(f.read(512 * kRec, &out), static_cast<long>(257 * kRec));
    const std::size_t at = create_hash(kPeer.data()); // every earlier bucket has only its closing record
    const quvepdb_entry e = record(out, at);
    EXPECT_EQ(e.ipv4, (10u << 24) + 5u);
    EXPECT_EQ(memcmp(e.mac, kPeer.data(), 6), 0);
    EXPECT_EQ(e.pad[0] | e.pad[1], 0);
    EXPECT_LE(e.seconds_left, 600u);
    EXPECT_GE(e.seconds_left, 599u);
    EXPECT_TRUE(all_zero(out, 0, at * kRec));
    EXPECT_TRUE(all_zero(out, (at + 1) * kRec));

    // With room for fewer than 257 records only the closing records fit.
    EXPECT_EQ(f.read(256 * kRec, &out), static_cast<long>(256 * kRec));
    EXPECT_TRUE(all_zero(out));
}

// Guards: stale entries reported because the read did not sweep first.
TEST(Quvepdb, ReadSweepsStaleEntries)
{
    SimHost sim;
    learn_peer(sim);
    sim.advance(HASH_DEFAULT_TIMEOUT + 1);
    SimFile f(QUVEPDB_MAJOR_NUM);
    Bytes out;
    EXPECT_EQ(f.read(512 * kRec, &out), static_cast<long>(256 * kRec));
    EXPECT_TRUE(all_zero(out));
    EXPECT_EQ(numHashEntries, 0);
}

// Guards: one bad field ending the copy or failing the read, and a null
// buffer or no memory reported as success.
TEST(Quvepdb, BadUserAddressesAndNoMemory)
{
    SimHost sim;
    learn_peer(sim);
    SimFile f(QUVEPDB_MAJOR_NUM);
    const std::size_t at = create_hash(kPeer.data());
    Bytes buf(512 * kRec, 0xAA);
    u8* secs = buf.data() + at * kRec + offsetof(quvepdb_entry, seconds_left);
    kernel_mark_user_bad(secs, 4);
    EXPECT_EQ(f.read_into(buf.data(), buf.size()), static_cast<long>(257 * kRec));
    kernel_clear_user_bad();
    EXPECT_EQ(Bytes(secs, secs + 4), Bytes(4, 0xAA)) << "the bad field is skipped";
    const quvepdb_entry e = record(buf, at);
    EXPECT_EQ(e.ipv4, (10u << 24) + 5u) << "the fields around it are copied";
    EXPECT_EQ(memcmp(e.mac, kPeer.data(), 6), 0);
    EXPECT_TRUE(all_zero(buf, (at + 1) * kRec, 257 * kRec)) << "the copy goes on";

    sim.clear_log();
    EXPECT_EQ(f.read_into(nullptr, 256 * kRec), -EFAULT);
    EXPECT_TRUE(sim.logged("quvepdb_read: ERROR: invalid buffer from user space\n"));
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(f.read(256 * kRec), -EFAULT);
    kernel_fail_alloc_nth(0);
    EXPECT_TRUE(sim.logged("quvepdb_read: ERROR: kmalloc failed\n"));
    EXPECT_EQ(numHashEntries, 1) << "a failed read changes nothing";
}

// Guards: writes accepted or silent, ioctls not refused, poll waiting.
TEST(Quvepdb, RefusesWritesAndIoctlsAndIsAlwaysReadable)
{
    SimHost sim;
    learn_peer(sim);
    SimFile f(QUVEPDB_MAJOR_NUM);
    sim.clear_log();
    EXPECT_EQ(f.write(pattern(32)), 0);
    EXPECT_TRUE(sim.logged("quvepdb_write: ERROR: this device should never be written to\n"));
    EXPECT_EQ(numHashEntries, 1);
    for (unsigned int cmd : {0u, 1u, QUVMGMT_IOC_TRAFFIC_ON, QUVSEC_IOC_SET_KEY, 0xFFFFFFFFu})
        EXPECT_EQ(f.ioctl_raw(cmd, 0), -EINVAL) << cmd;
    EXPECT_EQ(f.poll(), static_cast<unsigned int>(POLLIN | POLLRDNORM));
}

// Guards: more than two files open, or a count that does not come down on
// release.
TEST(Quvepdb, AtMostTwoOpenFiles)
{
    SimHost sim;
    sim.set_level(QUV_DBG_EPDB, 7);
    SimFile a(QUVEPDB_MAJOR_NUM, 1);
    SimFile b(QUVEPDB_MAJOR_NUM, 2);
    ASSERT_TRUE(a.is_open());
    ASSERT_TRUE(b.is_open());
    EXPECT_TRUE(sim.logged("quvepdb_open: Minor dev 1 opened\n"));
    SimFile c(QUVEPDB_MAJOR_NUM);
    EXPECT_EQ(c.open_result(), -EBUSY);
    EXPECT_FALSE(c.is_open());
    b.close();
    EXPECT_TRUE(sim.logged("quvepdb_release: Minor dev 2 closed\n"));
    SimFile d(QUVEPDB_MAJOR_NUM);
    EXPECT_TRUE(d.is_open());
}

// Guards: the set-up line missing, and a failed registration or a missing
// parent leaving the major registered, or unregistering someone else's.
TEST(Quvepdb, RegistrationAndItsFailures)
{
    {
        SimHost sim;
        EXPECT_TRUE(sim.log_text().find("quvepdb_drvinit: dev registred: major = 242, FP ptr = ") != std::string::npos);

        // Without a parent the device is given back.
        quvepdb_drvcleanup();
        sim.clear_log();
        EXPECT_EQ(quvepdb_drvinit(nullptr), -1);
        EXPECT_TRUE(sim.logged("quvepdb_drvinit: Error: NULL parent\n"));
        SimFile none(QUVEPDB_MAJOR_NUM);
        EXPECT_EQ(none.open_result(), -ENODEV);
        EXPECT_EQ(quvepdb_drvinit(gpsQuvDev), 0);
    }
    {
        // The major is taken: start-up logs it and shutdown leaves it alone.
        SimHost sim(SimOptions{.load = false});
        ASSERT_EQ(register_chrdev(QUVEPDB_MAJOR_NUM, "other", &kOtherOps), 0);
        sim.load();
        bool failed = false;
        for (const std::string& l : sim.log())
            failed |= l.rfind("quvepdb_drvinit: failed with -", 0) == 0;
        EXPECT_TRUE(failed) << sim.log_text();
        sim.unload();
        EXPECT_EQ(unregister_chrdev(QUVEPDB_MAJOR_NUM, "other"), 0);
    }
}

// Guards: a read's tracing lines at any level but 7, out of order, or with
// another count than the records written.
TEST(Quvepdb, ReadLinesAtLevel7InOrder)
{
    SimHost sim;
    SimFile f(QUVEPDB_MAJOR_NUM);
    sim.set_level(QUV_DBG_EPDB, 6);
    sim.clear_log();
    ASSERT_EQ(f.read(300 * kRec), static_cast<long>(256 * kRec));
    EXPECT_EQ(sim.log_text(), "");
    sim.set_level(QUV_DBG_EPDB, 7);
    sim.clear_log();
    ASSERT_EQ(f.read(300 * kRec), static_cast<long>(256 * kRec));
    const std::vector<std::string> want = {"quvepdb_read: ENTER\n", "quvepdb_read: stale entries removed\n",
                                           "quvepdb_read: got 256 entries\n", "quvepdb_read: EXIT\n"};
    EXPECT_EQ(sim.log(), want);
}
