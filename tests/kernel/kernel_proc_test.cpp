// /proc entries: the two ways a read function hands over its contents, the
// errors a reader sees, and that removing an entry waits for its readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/host.h"
#include "kernel/kernel.h"
#include "simkernel.h"

namespace {

class ProcTest : public ::testing::Test {
protected:
    SimKernel sim{SimOptions{.eth1 = false}};
};

// 'n' bytes of text whose every byte tells its position: a misplaced block
// shows.
std::string numbered(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += std::to_string(i) + (i % 16 == 15 ? "\n" : " ");
    s.resize(n);
    return s;
}

// The whole contents written from the page's start at every call, *start
// left null: the reader takes what lies past its offset.
int read_whole(char* page, char**, off_t, int, int* eof, void* data)
{
    const auto* text = static_cast<const std::string*>(data);
    memcpy(page, text->data(), text->size());
    *eof = 1;
    return static_cast<int>(text->size());
}

// The part from off on, at most count bytes, with *start at it: the usual
// form for contents longer than one read.
int read_parts(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    const auto* text = static_cast<const std::string*>(data);
    const size_t left = static_cast<size_t>(off) < text->size() ? text->size() - static_cast<size_t>(off) : 0;
    const size_t n = left < static_cast<size_t>(count) ? left : static_cast<size_t>(count);
    memcpy(page, text->data() + off, n);
    *start = page;
    if (n == left)
        *eof = 1;
    return static_cast<int>(n);
}

int read_fails(char*, char**, off_t, int, int*, void*) { return -ENOMEM; }

TEST_F(ProcTest, BothFormsOfReadFunctionGiveTheWholeContents)
{
    struct Case {
        const char* what;
        read_proc_t* fn;
        size_t len;
    };
    // read_parts over 3 KiB takes several calls, each at a later offset.
    const Case cases[] = {
        {"whole, empty", read_whole, 0},
        {"whole, one line", read_whole, 40},
        {"whole, a full page", read_whole, PAGE_SIZE},
        {"parts, short", read_parts, 100},
        {"parts, three blocks", read_parts, 7000},
        {"parts, empty", read_parts, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = numbered(c.len);
        ASSERT_NE(create_proc_read_entry("quvtest", 0444, nullptr, c.fn, const_cast<std::string*>(&text)), nullptr);
        std::string out = "left over";
        EXPECT_EQ(kernel_proc_read("quvtest", &out), 0);
        EXPECT_EQ(out, text);
        remove_proc_entry("quvtest", nullptr);
    }
}

TEST_F(ProcTest, ReadErrors)
{
    std::string out = "x";
    EXPECT_EQ(kernel_proc_read("quvtest", &out), -ENOENT);
    EXPECT_EQ(out, "");

    // An entry made with create_proc_entry has nothing to read until its
    // read function is filled in.
    proc_dir_entry* de = create_proc_entry("quvtest", 0444, nullptr);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(kernel_proc_read("quvtest", &out), -EIO);
    de->read_proc = read_fails;
    EXPECT_EQ(kernel_proc_read("quvtest", &out), -ENOMEM);
    EXPECT_EQ(out, "");
    remove_proc_entry("quvtest", nullptr);
    EXPECT_EQ(kernel_proc_read("quvtest", &out), -ENOENT);
    // Removing what is not there changes nothing.
    remove_proc_entry("quvtest", nullptr);
}

TEST_F(ProcTest, NamesAreOneLevelAndUnique)
{
    proc_dir_entry* de = create_proc_entry("quvtest", 0444, nullptr);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(create_proc_entry("quvtest", 0444, nullptr), nullptr) << "a name taken twice";
    for (const char* bad : {"", "driver/quv", ".", ".."})
        EXPECT_EQ(create_proc_entry(bad, 0444, nullptr), nullptr) << "'" << bad << "'";
    EXPECT_EQ(create_proc_entry(nullptr, 0444, nullptr), nullptr);
    EXPECT_EQ(create_proc_entry("other", 0444, de), nullptr) << "there are no directories";
    EXPECT_EQ(kernel_get_counts().proc_entries, 1);
    remove_proc_entry("quvtest", nullptr);
    EXPECT_EQ(kernel_get_counts().proc_entries, 0);
}

TEST_F(ProcTest, FailedAllocationMakesNoEntry)
{
    kernel_reset_alloc_count();
    kernel_fail_alloc_nth(1);
    EXPECT_EQ(create_proc_entry("quvtest", 0444, nullptr), nullptr);
    kernel_fail_alloc_nth(0);
    EXPECT_EQ(kernel_get_counts().proc_entries, 0);
    std::string out;
    EXPECT_EQ(kernel_proc_read("quvtest", &out), -ENOENT);
}

// An entry left behind is a leak, named in the report.
TEST_F(ProcTest, LeftEntryIsReportedAndReclaimed)
{
    ASSERT_NE(create_proc_entry("quvtest", 0444, nullptr), nullptr);
    EXPECT_EQ(kernel_leak_report(), "1 proc entry (quvtest)");
    kernel_reclaim();
    EXPECT_EQ(kernel_leak_report(), "");
}

std::atomic<bool> gInRead;
std::atomic<bool> gRelease;

// The first read waits until released; later ones answer at once.
int read_blocks(char* page, char**, off_t, int, int* eof, void*)
{
    if (gInRead.exchange(true)) {
        memcpy(page, "late\n", 5);
        *eof = 1;
        return 5;
    }
    while (!gRelease)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    memcpy(page, "done\n", 5);
    *eof = 1;
    return 5;
}

// A read function still running when its entry is removed finishes first:
// the driver may free what it reads once remove_proc_entry returns.
TEST_F(ProcTest, RemoveWaitsForReadsInProgress)
{
    gInRead = false;
    gRelease = false;
    ASSERT_NE(create_proc_read_entry("quvtest", 0444, nullptr, read_blocks, nullptr), nullptr);
    std::string out;
    int rc = 1;
    std::thread reader([&] { rc = kernel_proc_read("quvtest", &out); });
    while (!gInRead)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        remove_proc_entry("quvtest", nullptr);
        removed = true;
    });
    // Gone for new readers at once, while the running read goes on.
    for (int i = 0; i < 1000; ++i) {
        std::string other;
        if (kernel_proc_read("quvtest", &other) == -ENOENT)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string other;
    EXPECT_EQ(kernel_proc_read("quvtest", &other), -ENOENT);
    EXPECT_FALSE(removed) << "remove_proc_entry returned while its read function ran";
    gRelease = true;
    reader.join();
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "done\n");
}

TEST_F(ProcTest, ScnprintfNeverRunsPastTheBuffer)
{
    char buf[8];
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%s", "abcdefghij"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(scnprintf(buf, 0, "%s", "abc"), 0);
    // A sequence of calls appends and stops at the end.
    int n = 0;
    for (int i = 0; i < 5; ++i)
        n += scnprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%d,", i);
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(buf, "0,1,2,3");
}

} // namespace
