// The device directory's contract: mountinfo lines read as the kernel
// writes them (proc_pid_mountinfo(5)), with its octal escapes.
#include "devdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DevDir, UnescapesMountinfoOctal)
{
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"/run/quv", "/run/quv"},
        {"/tmp/a\\040b", "/tmp/a b"},
        {"/tmp/tab\\011x\\012y", "/tmp/tab\tx\ny"},
        {"/back\\134slash", "/back\\slash"},
        {"/end\\040", "/end "},
        // Not an escape: too short, a digit beyond 7, a first digit beyond 3.
        {"/short\\04", "/short\\04"},
        {"/eight\\048", "/eight\\048"},
        {"/big\\477", "/big\\477"},
        {"\\", "\\"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quvlib::unescape_mountinfo(c.in), c.out) << c.in;
}

TEST(DevDir, ParsesMountinfoLines)
{
    auto m = quvlib::parse_mountinfo_line(
        "812 29 0:98 / /run/quv/e2e\\040a rw,nosuid,nodev,relatime shared:400 master:1 - fuse.quvd quvd "
        "rw,user_id=0,group_id=0,default_permissions\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 812u);
    EXPECT_EQ(m->point, "/run/quv/e2e a");
    EXPECT_EQ(m->type, "fuse.quvd");
    EXPECT_EQ(m->source, "quvd");
    EXPECT_TRUE(m->is_quvd());

    m = quvlib::parse_mountinfo_line("30 1 0:26 / /tmp rw - tmpfs tmpfs rw");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->point, "/tmp");
    EXPECT_FALSE(m->is_quvd());
    // A FUSE mount of another daemon that says it is quvd's type, or quvd's
    // source under another type, is not quvd's.
    EXPECT_FALSE(quvlib::parse_mountinfo_line("31 1 0:27 / /x rw - fuse.other quvd rw")->is_quvd());
    EXPECT_FALSE(quvlib::parse_mountinfo_line("31 1 0:27 / /x rw - fuse quvd rw")->is_quvd());

    for (const char* bad : {"", "1 2 3 4", "1 2 3 4 /p rw", "1 2 3 4 /p rw - fuse.quvd", "x 2 3 4 /p rw - t s o"})
        EXPECT_FALSE(quvlib::parse_mountinfo_line(bad)) << bad;
}

TEST(DevDir, MountLookupTakesTheTopMount)
{
    std::vector<quvlib::MountEntry> all = {
        {1, "/", "ext4", "/dev/sda1"},
        {7, "/run/quv", "tmpfs", "tmpfs"},
        {9, "/run/quv", "fuse.quvd", "quvd"},
    };
    EXPECT_EQ(quvlib::mount_at(all, "/run/quv")->id, 9u);
    EXPECT_FALSE(quvlib::mount_at(all, "/run"));
    EXPECT_EQ(quvlib::mount_by_id(all, 7)->type, "tmpfs");
    EXPECT_FALSE(quvlib::mount_by_id(all, 8));
    EXPECT_TRUE(std::string_view(quvlib::DEVDIR_FS_SUBTYPE) == "quvd");
}

TEST(DevDir, AbsoluteDirResolvesTheParentOnly)
{
    EXPECT_EQ(quvlib::absolute_dir("/"), "/");
    EXPECT_EQ(quvlib::absolute_dir("/tmp/"), "/tmp");
    EXPECT_EQ(quvlib::absolute_dir("/proc/self/../no-such-dir"), "/proc/no-such-dir");
    EXPECT_EQ(quvlib::absolute_dir("/no-such-parent/x"), "/no-such-parent/x");
    EXPECT_EQ(quvlib::absolute_dir("/tmp/.."), "/");
}

} // namespace
