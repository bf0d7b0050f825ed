// The files that quvd and quvctl read, and what their messages show of
// input: a key or configuration file that is not a regular file is refused
// without waiting (a FIFO's open would wait for a writer for ever); a
// configuration file that others may write or own is refused; a key file is
// not taken through a symbolic link, a configuration file is (the checks
// are the file's); control bytes from a file or an argument are shown as
// \xNN, and a long quoted text is cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config.h"

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff\n";

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quv-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (unlink(it->c_str()) != 0)
                rmdir(it->c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) { return dir_ + "/" + name; }
    std::string made(const std::string& name)
    {
        made_.push_back(path(name));
        return made_.back();
    }
    // A file of this text and mode (set with chmod, whatever the umask).
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        const std::string p = made(name);
        std::ofstream(p) << text;
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    std::string fifo(const std::string& name)
    {
        const std::string p = made(name);
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        return p;
    }
    std::string link(const std::string& name, const std::string& target)
    {
        const std::string p = made(name);
        EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
        return p;
    }
    // load's message, or "" when the file was taken.
    std::string loadError(const std::string& p)
    {
        quvlib::Plan plan;
        std::string err;
        if (quvlib::load_config(p, &plan, &err))
            return "";
        EXPECT_TRUE(plan.steps.empty());
        return err.empty() ? "(no message)" : err;
    }
    // open_key_file's message, or "" when it gave a descriptor.
    std::string keyError(const std::string& p)
    {
        std::string err;
        int fd = quvlib::open_key_file(p, &err);
        if (fd < 0)
            return err.empty() ? "(no message)" : err;
        // An ordinary descriptor: the O_NONBLOCK of the open is gone.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close(fd);
        return "";
    }
    std::string dir_;
    std::vector<std::string> made_;
};

// An alarm without SA_RESTART ends a blocked open with EINTR: a regression
// that waits on a FIFO fails with that message instead of hanging the run.
class Deadline {
public:
    Deadline()
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, &old_);
        alarm(5);
    }
    ~Deadline()
    {
        alarm(0);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
};

// A FIFO, a directory, a character device and a socket, as the
// configuration file, as a key file and as the key file a configuration
// names: one message that names the file and what it is, and no wait.
TEST_F(FilesTest, NotRegularFilesAreRefusedWithoutWaiting)
{
    const std::string sock = made("sock");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, sock.c_str(), sock.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(s);
    const std::string dir = made("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        std::string file;
        const char* kind;
    };
    const Case cases[] = {
        {fifo("fifo"), "a FIFO"},
        {dir, "a directory"},
        {"/dev/null", "a character device"},
        {sock, "a socket"},
    };
    Deadline deadline;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(loadError(c.file), c.file + ": " + c.kind + ", not a regular file");
        EXPECT_EQ(keyError(c.file), c.file + " is " + c.kind + ", not a regular file");
        const std::string conf = write("unit.conf", "[tunnel]\nkey-file = " + c.file + "\n");
        EXPECT_EQ(loadError(conf), conf + ":2: key-file: " + c.file + " is " + c.kind + ", not a regular file");
    }
}

// Others may read a configuration file but not write it; its owner must be
// root or the caller. The reason is said as for a key file.
TEST_F(FilesTest, ConfigurationFileOthersMayWriteIsRefused)
{
    struct Case {
        mode_t mode;
        bool taken;
    };
    const Case cases[] = {{0600, true},  {0644, true},  {0640, true},  {0444, true},
                          {0660, false}, {0620, false}, {0602, false}, {0666, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string p = write("unit.conf", "[tunnel]\nencrypt = off\n", c.mode);
        EXPECT_EQ(loadError(p),
                  c.taken ? ""
                          : "refused: the configuration file " + p + " can be written by other users: chmod go-w it");
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const std::string p = write("other.conf", "[tunnel]\nencrypt = off\n", 0644);
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    EXPECT_EQ(loadError(p),
              "refused: the configuration file " + p + " belongs to another user (uid 65534): chown it to yourself");
    // Another user's file that others may also write: the owner is named
    // first, as for a key file.
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    EXPECT_NE(loadError(p).find("belongs to another user (uid 65534)"), std::string::npos);
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    EXPECT_EQ(loadError(p), "");
}

// The key file's own checks stay as they were.
TEST_F(FilesTest, KeyFileModes)
{
    struct Case {
        mode_t mode;
        const char* why; // "" when taken
    };
    const Case cases[] = {
        {0600, ""},
        {0400, ""},
        {0640, "can be read by other users: chmod 600 it"},
        {0604, "can be read by other users: chmod 600 it"},
        {0620, "can be written by other users: chmod 600 it"},
        {0602, "can be written by other users: chmod 600 it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string p = write("unit.key", kKey, c.mode);
        EXPECT_EQ(keyError(p), *c.why ? "refused: the key file " + p + " " + c.why : "");
    }
}

// A configuration file reached through a link is read, and the checks are
// those of the file it leads to; a key file is never read through a link
// as its last component (a link to a directory above it is fine).
TEST_F(FilesTest, SymbolicLinks)
{
    write("unit.key", kKey);
    const std::string conf = write("real.conf", "[tunnel]\nkey-file = unit.key\nencrypt = on\n", 0644);
    EXPECT_EQ(loadError(link("unit.conf", conf)), "");
    const std::string open = write("open.conf", "[tunnel]\n", 0666);
    const std::string toOpen = link("open-link.conf", open);
    EXPECT_EQ(loadError(toOpen),
              "refused: the configuration file " + toOpen + " can be written by other users: chmod go-w it");
    const std::string dangling = link("dangling.conf", path("none.conf"));
    EXPECT_EQ(loadError(dangling), dangling + ": No such file or directory");

    const std::string keyLink = link("link.key", path("unit.key"));
    const std::string linkMsg = keyLink + " is a symbolic link, not a regular file: give the key file itself";
    EXPECT_EQ(keyError(keyLink), linkMsg);
    const std::string viaLink = write("via-link.conf", "[tunnel]\nkey-file = link.key\n");
    EXPECT_EQ(loadError(viaLink), viaLink + ":2: key-file: " + linkMsg);
    const std::string dirLink = link("keys", dir_);
    EXPECT_EQ(keyError(dirLink + "/unit.key"), "");
}

// Control bytes in a configuration file and in its path are shown as
// \xNN, and a long quoted part is cut.
TEST_F(FilesTest, LoadShowsInputSafely)
{
    EXPECT_EQ(loadError(write("esc.conf", "[tunnel]\nencrypt = \x1b[31mon\x07\n")),
              path("esc.conf") + ":2: encrypt: say on or off, not '\\x1b[31mon\\x07'");
    EXPECT_EQ(loadError(write("cr.conf", "[tunnel]\nbind\rx = on\n")),
              path("cr.conf") + ":2: unknown setting 'bind\\x0dx' in [tunnel] (there are bind, radio-addr, "
                                "max-payload, key-file, encrypt, compress, traffic, accept-clear, hwaddr, mtu, wire)");
    EXPECT_EQ(loadError(write("sec.conf", "[\x1b]0;owned\x07]\n")),
              path("sec.conf") + ":1: unknown section [\\x1b]0;owned\\x07] (there are [tunnel] and [debug])");
    const std::string longLine(300, 'x');
    EXPECT_EQ(loadError(write("long.conf", "[tunnel]\n" + longLine + "\n")),
              path("long.conf") + ":2: '" + std::string(80, 'x') + "...' is not a setting: write NAME = VALUE");
    const std::string odd = write("a\x1b[2Jb.conf", "[tunnel]\nbind = yes\n");
    EXPECT_EQ(loadError(odd), path("a\\x1b[2Jb.conf") + ":2: bind: say on or off, not 'yes'");
    EXPECT_EQ(keyError(path("no\tne.key")), "open " + path("no\\x09ne.key") + ": No such file or directory");
}

// The rule, case by case: what is shown for each input.
TEST(Printable, Table)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "eth1 = on", "eth1 = on"},
        {"empty", "", ""},
        {"ESC starts a terminal sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"CR returns over the line", "ok\rno", "ok\\x0dno"},
        {"BEL", "\a", "\\x07"},
        {"DEL", "\x7f", "\\x7f"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"tab and line end", "a\tb\n", "a\\x09b\\x0a"},
        {"backslash stays", "a\\x1b", "a\\x1b"},
        {"UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C1 CSI as UTF-8", "\xc2\x9b[31m", "\\xc2\\x9b[31m"},
        {"C1 NEL as UTF-8", "\xc2\x85", "\\xc2\\x85"},
        {"first after C1 passes", "\xc2\xa0", "\xc2\xa0"},
        {"a lone 8-bit CSI", "\x9b[2J", "\\x9b[2J"},
        {"Latin-1 byte", "caf\xe9", "caf\\xe9"},
        {"0xff", "\xff", "\\xff"},
        {"overlong '/'", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"continuation byte alone", "\x80", "\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quvlib::printable(c.in), c.out);
        // Shown text shows as it is.
        EXPECT_EQ(quvlib::printable(c.out), c.out);
    }
}

// The cut counts bytes of the input, keeps a UTF-8 character whole, and
// says that something was left out.
TEST(Printable, Cut)
{
    EXPECT_EQ(quvlib::QUOTE_MAX, 80u);
    EXPECT_EQ(quvlib::printable(std::string(80, 'a')), std::string(80, 'a'));
    EXPECT_EQ(quvlib::printable(std::string(81, 'a')), std::string(80, 'a') + "...");
    EXPECT_EQ(quvlib::printable(std::string(200, '\x1b'), 3), "\\x1b\\x1b\\x1b...");
    EXPECT_EQ(quvlib::printable("ab\xc3\xa9", 3), "ab...");
    EXPECT_EQ(quvlib::printable("ab\xc3\xa9", 4), "ab\xc3\xa9");
    EXPECT_EQ(quvlib::printable("abc", 0), "...");
    EXPECT_EQ(quvlib::printable(std::string(5000, 'p'), std::string::npos), std::string(5000, 'p'));
    EXPECT_EQ(quvlib::printable_path(std::string(5000, 'p')), std::string(4096, 'p') + "...");
}

// Random text, checked against the C library's own UTF-8 decoder (iconv):
// what is shown decodes whole, holds no C0 or C1 control and no DEL, and
// reading each \xNN back as its byte gives the input again (no '\' in the
// input, so that every "\x" is an escape).
TEST(Printable, RandomTextAgainstIconv)
{
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::mt19937 rng(20270102);
    // Mostly the interesting bytes: controls, lead and continuation bytes.
    const unsigned char pool[] = {0x00, 0x07, 0x09, 0x0a, 0x0d, 0x1b, 0x7f, 0x80, 0x85, 0x9b, 0xa0, 0xbf, 0xc0, 0xc2,
                                  0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a',  '0',  ' ',  '\''};
    for (int round = 0; round < 20000; ++round) {
        std::string in(rng() % 24, '\0');
        for (char& c : in)
            c = static_cast<char>(rng() % 3 ? pool[rng() % sizeof pool] : rng() % 256);
        for (char& c : in)
            if (c == '\\')
                c = '/';
        const std::string out = quvlib::printable(in, std::string::npos);
        SCOPED_TRACE(testing::PrintToString(in));

        std::string copy = out;
        std::vector<char32_t> cps(copy.size() + 1);
        char* src = copy.data();
        size_t srcLeft = copy.size();
        char* dst = reinterpret_cast<char*>(cps.data());
        size_t dstLeft = cps.size() * sizeof(char32_t);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), static_cast<size_t>(-1)) << "not UTF-8: " << out;
        const size_t n = (cps.size() * sizeof(char32_t) - dstLeft) / sizeof(char32_t);
        for (size_t i = 0; i < n; ++i)
            ASSERT_FALSE(cps[i] < 0x20 || (cps[i] >= 0x7f && cps[i] <= 0x9f)) << "a control in " << out;

        std::string back;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out.compare(i, 2, "\\x") == 0 && i + 3 < out.size()) {
                back += static_cast<char>(std::stoi(out.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                back += out[i];
            }
        }
        ASSERT_EQ(back, in);
    }
    iconv_close(cd);
}

// After the call, the process is not dumpable and may leave no core file.
TEST(CoreDumps, Forbidden)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit rl{};
        bool ok = quvlib::forbid_core_dumps() && prctl(PR_GET_DUMPABLE) == 0 && getrlimit(RLIMIT_CORE, &rl) == 0 &&
                  rl.rlim_cur == 0 && rl.rlim_max == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
