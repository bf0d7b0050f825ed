// quvd's kernel-log sink: what reaches stderr for the printk calls the module
// makes. External tools read these lines, so the text after the timestamp
// must be exactly the line as printed, without its level prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "log.h"

namespace {

// Runs body with stderr sent to a file and returns the lines written.
template <class F>
std::vector<std::string> captured_lines(F body)
{
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(tmp);
    std::vector<std::string> lines;
    char buf[2048];
    while (std::fgets(buf, sizeof buf, tmp)) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    std::fclose(tmp);
    return lines;
}

// The text of a kernel-log line after its "[    12.345678] " stamp; the
// stamp's form is checked on the way.
std::string text_of(const std::string& line)
{
    static const std::regex stamp(R"(^\[ *[0-9]{1,}\.[0-9]{6}\] )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << "no kernel-log stamp: " << line;
    EXPECT_GE(m.length(0), 15) << "seconds are padded to five places: " << line;
    return m.empty() ? line : line.substr(static_cast<size_t>(m.length(0)));
}

class QuvdLog : public ::testing::Test {
protected:
    void SetUp() override { log_init(false); }
    void TearDown() override { kernel_set_log_sink(nullptr, nullptr); }
};

struct Case {
    const char* fault; // what would go wrong without the rule
    std::vector<const char*> pieces;
    std::vector<const char*> expected;
};

TEST_F(QuvdLog, LinesAsTheKernelLogShowsThem)
{
    const Case cases[] = {
        {"a level prefix shown as text",
         {"<6>frameproc_set_if() added 'eth1' to frameproc\n"},
         {"frameproc_set_if() added 'eth1' to frameproc"}},
        {"a plain line altered", {"genquv: cleanup_module: ENTER\n"}, {"genquv: cleanup_module: ENTER"}},
        {"pieces of one line split apart",
         {"frameproc_exit(): psFpCfg = NULL", "fragdb: done\n"},
         {"frameproc_exit(): psFpCfg = NULLfragdb: done"}},
        {"a prefix inside a line taken as a level",
         {"<3>src/drivers/quv/quvmgmt.cpp", "<6> tail\n"},
         {"src/drivers/quv/quvmgmt.cpp<6> tail"}},
        {"two lines of one call joined", {"one\ntwo\n"}, {"one", "two"}},
        {"an empty line dropped", {"\n"}, {""}},
    };
    for (const Case& c : cases) {
        auto lines = captured_lines([&] {
            for (const char* p : c.pieces)
                printk("%s", p);
        });
        ASSERT_EQ(lines.size(), c.expected.size()) << c.fault;
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(text_of(lines[i]), c.expected[i]) << c.fault;
    }
}

TEST_F(QuvdLog, PiecesFromOtherThreadsDoNotMix)
{
    auto lines = captured_lines([] {
        printk("first half, ");
        std::thread([] { printk("<3>another thread's line\n"); }).join();
        printk("second half\n");
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text_of(lines[0]), "another thread's line");
    EXPECT_EQ(text_of(lines[1]), "first half, second half");
}

TEST_F(QuvdLog, UnfinishedLineWrittenAtExit)
{
    auto lines = captured_lines([] {
        printk("%s(): psFpCfg = NULL", "frameproc_exit");
        log_flush();
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "frameproc_exit(): psFpCfg = NULL");
}

// A flood of one line reaches the log as its first ten and, at the end,
// one count of the rest; other lines and quvd's own are not held back.
TEST_F(QuvdLog, IdenticalLinesAreRateLimited)
{
    auto lines = captured_lines([] {
        for (int i = 0; i < 2000; i++) {
            printk("<4>frameproc_rx: decrypt FAILED with key, error code -1, trying key2\n");
            if (i % 500 == 0)
                printk("frameproc_rx: line %d\n", i);
        }
        log_flush();
    });
    ASSERT_EQ(lines.size(), 10u + 4u + 1u);
    int flood = 0, others = 0;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        const std::string t = text_of(lines[i]);
        flood += t == "frameproc_rx: decrypt FAILED with key, error code -1, trying key2";
        others += t.rfind("frameproc_rx: line ", 0) == 0;
    }
    EXPECT_EQ(flood, 10);
    EXPECT_EQ(others, 4) << "distinct lines were limited with the flood";
    EXPECT_EQ(
        lines.back(),
        "quvd: 1990 lines like this suppressed: frameproc_rx: decrypt FAILED with key, error code -1, trying key2");
}

// Under systemd's journal (JOURNAL_STREAM names stderr) every line starts
// with its priority and has no timestamp of its own; a JOURNAL_STREAM that
// names another file changes nothing.
TEST_F(QuvdLog, JournalLinesCarryTheirPriority)
{
    for (bool match : {true, false}) {
        auto lines = captured_lines([&] {
            struct stat st {};
            ASSERT_EQ(fstat(2, &st), 0);
            const std::string js = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (match ? 0 : 1));
            setenv("JOURNAL_STREAM", js.c_str(), 1);
            log_init(false);
            printk("<6>frameproc_set_if() added 'eth1' to frameproc\n");
            printk("genquv: cleanup_module: ENTER\n");
            host_warn("no host interface %s", "eth1");
            unsetenv("JOURNAL_STREAM");
            log_init(false);
        });
        ASSERT_EQ(lines.size(), 3u);
        if (match) {
            EXPECT_EQ(lines[0], "<6>frameproc_set_if() added 'eth1' to frameproc");
            EXPECT_EQ(lines[1], "<4>genquv: cleanup_module: ENTER") << "a line without a prefix is the default level";
            EXPECT_EQ(lines[2], "<4>quvd: warning: no host interface eth1");
        } else {
            EXPECT_EQ(text_of(lines[0]), "frameproc_set_if() added 'eth1' to frameproc");
            EXPECT_EQ(lines[2], "quvd: warning: no host interface eth1");
        }
    }
}

} // namespace
