// quvctl: the command-line agent of the quv control devices.
//
// Talks to the module only through the four device files (quvmgmt, quvsec,
// quvhmb, quvepdb under --dev-dir, which must be a quvd mount) with read,
// write and ioctl, as any agent on the unit would. Each subcommand opens the
// device it needs, does one thing and closes it again; receive commands keep
// their own descriptor. An open that finds a device's two files taken is
// tried again for two seconds: another call holds it for a moment. Every
// command runs in a child process that this one waits for, so that Ctrl-C
// ends it at once even when quvd is stopped (supervise_command, below).
//
// Exit codes: 0 done, 1 the device or the system refused, 2 bad usage,
// 128 + signal number when a signal ended the command (130 for SIGINT).

#include "quvconf.h"
#include "quv_ioctl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string_view>;
using Mac = quvconf::Mac;

constexpr int EXIT_FAIL = 1;
constexpr int EXIT_USAGE = 2;

// A management record is read and written whole; the other devices carry
// frames of any length, and a read buffer shorter than the frame loses it.
constexpr size_t FRAME_BUF_LEN = 65536;
// Room for the whole endpoint table: 2048 entries and the 256 all-zero
// records that close the buckets.
constexpr size_t EPDB_RECORDS = 2048 + 256;
constexpr size_t ETH_HEADER_LEN = 14;
constexpr uint16_t EAPOL_ETHERTYPE = 0x888E;
constexpr size_t HMB_TEST_CONTENT_LEN = sizeof(quvhmb_test_pkt::content);
// The largest HMB payload that fits, with the 22-byte tunnel header, into
// one frame on a link with the usual MTU of 1500.
constexpr size_t HMB_MAX_ON_STD_LINK = 1500 - 8;

// Every failure travels to main as one of these, so that destructors (file
// descriptors, wiped key buffers) run on every path.
struct Failure {
    int code;
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failure{EXIT_FAIL, std::move(message)}; }
[[noreturn]] void usage(std::string message) { throw Failure{EXIT_USAGE, std::move(message)}; }

std::string errno_text(int err) { return std::strerror(err); }

// Set by SIGINT and SIGTERM; a blocked device read then fails with EINTR
// (the daemon answers the interrupted request), and the read loop stops. A
// signal that lands after the loop looked at the flag but before the read
// began would leave the read waiting: while a read is armed, the handler
// jumps back out of it instead.
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_read_armed = 0;
sigjmp_buf g_read_jump;

void on_stop_signal(int sig) {
    g_stop_signal = sig;
    if (g_read_armed) {
        g_read_armed = 0;
        siglongjmp(g_read_jump, 1);
    }
}

// One blocking read that a stop signal always ends, with -1 and EINTR.
ssize_t stoppable_read(int fd, void* buf, size_t len) {
    if (sigsetjmp(g_read_jump, 1) != 0) {
        errno = EINTR;
        return -1;
    }
    g_read_armed = 1;
    ssize_t r = -1;
    errno = EINTR;
    if (!g_stop_signal) r = ::read(fd, buf, len);
    int err = errno;
    g_read_armed = 0;
    errno = err;
    return r;
}

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the blocked read must end
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

struct Ctx {
    std::string dev_dir = "/run/quv";
    std::string command; // "mgmt recv", for messages
};

// ---------------------------------------------------------------------------
// Parsing helpers. Each rejects what it cannot take whole.

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Hex text to bytes; blanks, newlines and ':' between byte pairs are allowed.
Bytes parse_hex(std::string_view text, std::string_view what) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (is_space(c) || c == ':') {
            if (high >= 0) usage(std::string(what) + ": a hex byte is cut in two");
            continue;
        }
        int v = hex_value(c);
        if (v < 0) usage(std::string(what) + ": not a hex digit: '" + std::string(1, c) + "'");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) usage(std::string(what) + ": odd number of hex digits");
    return out;
}

// A number in decimal or, after "0x", in hex; from min to max. A leading
// zero is refused rather than read as octal ("010" is neither 8 nor 10).
int64_t parse_number(std::string_view text, int64_t min, int64_t max, std::string_view what) {
    std::string why;
    std::optional<int64_t> n = quvconf::parseNumber(text, min, max, &why);
    if (!n)
        usage(std::string(what) + ": '" + std::string(text) + "' is not a number from " + std::to_string(min) + " to " +
              std::to_string(max) + why);
    return *n;
}

uint64_t parse_unsigned(std::string_view text, uint64_t max, std::string_view what, uint64_t min = 0) {
    return static_cast<uint64_t>(parse_number(text, static_cast<int64_t>(min), static_cast<int64_t>(max), what));
}

int32_t parse_int32(std::string_view text, std::string_view what) {
    return static_cast<int32_t>(parse_number(text, INT32_MIN, INT32_MAX, what));
}

// Six pairs of hex digits separated by ':' or by '-' (one kind throughout),
// as quvd takes them.
Mac parse_mac(std::string_view text, std::string_view what) {
    std::optional<Mac> mac = quvconf::parseMac(text);
    if (!mac)
        usage(std::string(what) + ": '" + std::string(text) +
              "' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like "
              "02:00:00:00:00:01");
    return *mac;
}

inline std::string mac_text(const uint8_t* m) { return quvconf::macText(m); }

bool parse_on_off(const Args& pos, std::string_view what) {
    if (pos.size() == 1 && pos[0] == "on") return true;
    if (pos.size() == 1 && pos[0] == "off") return false;
    usage(std::string(what) + ": say on or off");
}

// Options of one subcommand: "--name value", "--name=value" or a flag.
struct OptSpec {
    std::string_view name;
    bool has_value;
};

struct Parsed {
    std::vector<std::pair<std::string_view, std::string_view>> opts;
    Args pos;

    std::optional<std::string_view> get(std::string_view name) const {
        std::optional<std::string_view> v;
        for (auto& [n, val] : opts)
            if (n == name) v = val; // the last one given wins
        return v;
    }
    bool has(std::string_view name) const { return get(name).has_value(); }
};

Parsed parse_args(const Args& args, std::span<const OptSpec> specs, size_t min_pos, size_t max_pos) {
    Parsed p;
    bool opts_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (opts_done || a.size() < 2 || a.substr(0, 2) != "--") {
            p.pos.push_back(a);
            continue;
        }
        if (a == "--") {
            opts_done = true;
            continue;
        }
        std::string_view name = a.substr(2), value;
        bool inline_value = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        const OptSpec* spec = nullptr;
        for (auto& s : specs)
            if (s.name == name) spec = &s;
        if (!spec) usage("unknown option --" + std::string(name));
        if (spec->has_value && !inline_value) {
            if (i + 1 >= args.size()) usage("--" + std::string(name) + " needs a value");
            value = args[++i];
        } else if (!spec->has_value && inline_value) {
            usage("--" + std::string(name) + " takes no value");
        }
        p.opts.emplace_back(spec->name, value);
    }
    if (p.pos.size() < min_pos) usage("too few arguments");
    if (p.pos.size() > max_pos) usage("unexpected argument '" + std::string(p.pos[max_pos]) + "'");
    return p;
}

// ---------------------------------------------------------------------------
// Device files.

enum class Op { Open, Ioctl, Write, Read };

// The host interface that quvd maps eth1 to, as the device directory names
// it; empty when it does not.
std::string eth1_host_name(const Ctx& ctx) {
    char buf[64];
    ssize_t n = getxattr(ctx.dev_dir.c_str(), "user.quvd.eth1", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Hints for the errors a user can do something about.
std::string hint(const Ctx& ctx, int err, Op op) {
    switch (err) {
    case ENOENT: return op == Op::Open ? " (is quvd running, with this --dev-dir?)" : "";
    case EACCES: return " (the devices are for root)";
    case ENODEV:
        switch (op) {
        case Op::Ioctl: {
            std::string host = eth1_host_name(ctx);
            return ": no interface eth1" + (host.empty() ? std::string() : " (host interface " + host + ")");
        }
        case Op::Write: return " (no interface bound: quvctl bind)";
        case Op::Read: return " (quvd stopped)";
        default: return "";
        }
    case ENOTCONN:
    case ECONNABORTED: return " (quvd has gone away)";
    default: return "";
    }
}

// /proc/self/mountinfo writes blanks and backslashes in paths as octal
// escapes.
std::string unescape_mount_path(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct MountInfo {
    std::string type;   // "fuse.quvd"
    std::string source; // "quvd"
};

// The mount whose mount point is path, as /proc/self/mountinfo lists it
// (the last one, which hides the others).
std::optional<MountInfo> mount_at(const std::string& path) {
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return std::nullopt;
    std::optional<MountInfo> found;
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        // id parent dev root mountpoint options [optional...] - type source super
        std::vector<std::string> w;
        for (char* tok = std::strtok(line, " \n"); tok; tok = std::strtok(nullptr, " \n")) w.emplace_back(tok);
        if (w.size() < 5 || unescape_mount_path(w[4]) != path) continue;
        for (size_t i = 5; i + 2 < w.size(); ++i)
            if (w[i] == "-") {
                found = MountInfo{w[i + 1], unescape_mount_path(w[i + 2])};
                break;
            }
    }
    std::free(line);
    std::fclose(f);
    return found;
}

// The absolute path of dir, without looking into dir itself: it may be the
// mount of a quvd that does not answer.
std::string absolute_dir(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    char* real = realpath(parent.c_str(), nullptr);
    if (!real) return dir;
    std::string out = real;
    std::free(real);
    if (base == "." || base == "..") {
        real = realpath(dir.c_str(), nullptr);
        if (!real) return dir;
        out = real;
        std::free(real);
        return out;
    }
    return out == "/" ? "/" + base : out + "/" + base;
}

// Before the first call: DIR must be the mount of a quvd, or the calls
// would go to plain files (or nowhere) and seem to work.
void check_dev_dir(const Ctx& ctx) {
    static bool checked = false;
    if (checked) return;
    std::string path = absolute_dir(ctx.dev_dir);
    std::optional<MountInfo> m = mount_at(path);
    if (!m) {
        // A symbolic link to the mount: resolve it (this looks into it).
        char* real = realpath(ctx.dev_dir.c_str(), nullptr);
        if (real) {
            path = real;
            std::free(real);
            m = mount_at(path);
        }
    }
    const std::string dir = ctx.dev_dir;
    if (!m) {
        struct stat st{};
        if (lstat(dir.c_str(), &st) != 0)
            fail(dir + ": " + errno_text(errno) + " (is quvd running, with this --dev-dir?)");
        fail(dir + " is not a quvd device directory: nothing is mounted there (is quvd running, with this --dev-dir?)");
    }
    if (m->type != "fuse.quvd" || m->source != "quvd")
        fail(dir + " is not a quvd device directory: " + m->source + " (" + m->type + ") is mounted there");
    checked = true;
}

// How long an open answered "busy" is tried again: another quvctl call
// holds the file for a moment.
constexpr auto BUSY_RETRY = std::chrono::seconds(2);
constexpr auto BUSY_STEP = std::chrono::milliseconds(20);

// The supervising parent (supervise_command): it holds only what it
// inherited from whoever started quvctl.
pid_t g_supervisor = -1;

// The descriptors of other processes that have path open.
struct Holder {
    pid_t pid;
    int fd;
};

std::vector<Holder> openers_of(const std::string& path) {
    std::vector<Holder> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self || pid == g_supervisor) continue;
        std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == path)
                out.push_back({static_cast<pid_t>(pid), std::atoi(f->d_name)});
        }
        closedir(fds);
    }
    closedir(proc);
    return out;
}

// A process's command line for a message: the program's name and its
// arguments, without the option that only names the directory.
std::string command_of(pid_t pid) {
    std::string cmd;
    FILE* c = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
    if (!c) return cmd;
    std::vector<std::string> argv(1);
    for (int ch; (ch = std::fgetc(c)) != EOF;) {
        if (ch)
            argv.back() += static_cast<char>(ch);
        else
            argv.emplace_back();
    }
    std::fclose(c);
    for (size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "--dev-dir") {
            ++i;
            continue;
        }
        if (argv[i].empty() || argv[i].rfind("--dev-dir=", 0) == 0) continue;
        std::string a = i == 0 ? argv[i].substr(argv[i].find_last_of('/') + 1) : argv[i];
        cmd += (cmd.empty() ? "" : " ") + a;
    }
    if (cmd.size() > 40) cmd = cmd.substr(0, 37) + "...";
    return cmd;
}

// "2 are open, held by quvctl mgmt recv (pid 12), ..." for the files open on
// path, counted once however many descriptors share one (kcmp), or "" when
// /proc does not show them.
std::string holders_of(const std::string& path) {
    std::vector<Holder> all = openers_of(path);
    std::vector<Holder> files; // one descriptor per open file
    for (const Holder& h : all) {
        bool seen = false;
        for (const Holder& f : files)
            seen = seen || syscall(SYS_kcmp, h.pid, f.pid, KCMP_FILE, h.fd, f.fd) == 0;
        if (!seen) files.push_back(h);
    }
    if (files.empty()) return "";
    std::string who;
    std::vector<pid_t> named;
    for (const Holder& h : all) {
        if (std::find(named.begin(), named.end(), h.pid) != named.end()) continue;
        named.push_back(h.pid);
        std::string cmd = command_of(h.pid);
        who += (who.empty() ? "" : ", ") + (cmd.empty() ? "" : cmd + " ") + "(pid " + std::to_string(h.pid) + ")";
    }
    return std::to_string(files.size()) + (files.size() == 1 ? " is" : " are") + " open, held by " + who;
}

class Device {
public:
    Device(const Ctx& ctx, const char* name, int flags) : ctx_(ctx), path_(ctx.dev_dir + "/" + name) {
        check_dev_dir(ctx_);
        const auto deadline = std::chrono::steady_clock::now() + BUSY_RETRY;
        for (;;) {
            fd_ = ::open(path_.c_str(), flags | O_CLOEXEC | O_NOCTTY);
            if (fd_ >= 0 || g_stop_signal) break;
            if (errno == EINTR) continue;
            if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(BUSY_STEP);
        }
        if (fd_ < 0) {
            int err = errno;
            std::string msg = ctx_.command + ": open " + path_ + ": " + errno_text(err);
            if (err == EBUSY) {
                std::string who = holders_of(absolute_dir(ctx_.dev_dir) + "/" + name);
                msg += ": a device takes two open files at most, and " +
                       (who.empty() ? std::string("two are open") : who);
            } else {
                msg += hint(ctx_, err, Op::Open);
            }
            fail(msg);
        }
    }
    ~Device() { ::close(fd_); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // An ioctl whose negative result becomes a message naming the command.
    int ioctl(unsigned long cmd, const char* cmd_name, void* arg = nullptr) {
        int r = ::ioctl(fd_, cmd, arg);
        if (r < 0) {
            int err = errno;
            fail(ctx_.command + ": " + cmd_name + " on " + path_ + ": " + errno_text(err) + hint(ctx_, err, Op::Ioctl));
        }
        return r;
    }

    // One write is one frame or message for the module.
    void write_frame(std::span<const uint8_t> data) {
        ssize_t r;
        do {
            r = ::write(fd_, data.data(), data.size());
        } while (r < 0 && errno == EINTR && !g_stop_signal);
        if (r < 0) {
            int err = errno;
            fail(ctx_.command + ": write " + path_ + ": " + errno_text(err) + hint(ctx_, err, Op::Write));
        }
        if (r == 0 && !data.empty())
            fail(ctx_.command + ": write " + path_ + ": the module took nothing (out of frame buffers?); nothing sent");
    }

    // One read is at most one frame; -1 with errno EINTR after a signal.
    ssize_t read_frame(std::span<uint8_t> buf) { return stoppable_read(fd_, buf.data(), buf.size()); }

    const std::string& path() const { return path_; }
    const Ctx& ctx() const { return ctx_; }

private:
    const Ctx& ctx_;
    std::string path_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Input: frames and messages from a hex argument, a file or stdin.

Bytes read_fd(int fd, size_t limit, const std::string& what) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR && !g_stop_signal) continue;
        if (r < 0) fail(what + ": " + errno_text(errno));
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
        if (out.size() > limit) usage(what + ": longer than " + std::to_string(limit) + " bytes");
    }
    return out;
}

const OptSpec INPUT_OPTS[] = {{"file", true}, {"hex", false}};

// HEX positional, else --file PATH ("-" is stdin), else stdin; --hex says
// the file or stdin holds hex text. At most limit bytes.
Bytes read_input(const Ctx& ctx, const Parsed& p, size_t limit) {
    Bytes data;
    if (!p.pos.empty()) {
        data = parse_hex(p.pos[0], ctx.command);
    } else {
        auto file = p.get("file");
        std::string name = file && *file != "-" ? std::string(*file) : "stdin";
        int fd = 0;
        if (name != "stdin") {
            fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) fail(ctx.command + ": open " + name + ": " + errno_text(errno));
        }
        try {
            // Hex text takes two digits and some blanks per byte.
            data = read_fd(fd, p.has("hex") ? limit * 3 + 64 : limit, ctx.command + ": " + name);
        } catch (...) {
            if (fd != 0) ::close(fd);
            throw;
        }
        if (fd != 0) ::close(fd);
        if (p.has("hex"))
            data = parse_hex(std::string_view(reinterpret_cast<char*>(data.data()), data.size()),
                             ctx.command + ": " + name);
    }
    if (data.size() > limit)
        usage(ctx.command + ": " + std::to_string(data.size()) + " bytes is more than " + std::to_string(limit));
    return data;
}

// ---------------------------------------------------------------------------
// Output of received frames.

enum class Format { Pretty, Hex, Raw };

void print_hex_line(std::span<const uint8_t> data) {
    for (uint8_t b : data) std::printf("%02x", b);
    std::printf("\n");
}

void print_hex_dump(std::span<const uint8_t> data) {
    for (size_t off = 0; off < data.size(); off += 16) {
        std::printf("  %04zx ", off);
        for (size_t i = off; i < off + 16 && i < data.size(); ++i) std::printf(" %02x", data[i]);
        std::printf("\n");
    }
}

using Describe = std::string (*)(std::span<const uint8_t>);

std::string describe_mgmt(std::span<const uint8_t> m) {
    if (m.size() < sizeof(quvmgmt_msg)) return "management message: " + std::to_string(m.size()) + " bytes (short)";
    auto* msg = reinterpret_cast<const quvmgmt_msg*>(m.data());
    return "management message: type " + std::to_string(msg->type[0] << 8 | msg->type[1]) + ", dst " +
           mac_text(msg->dst) + ", src " + mac_text(msg->src) + ", to " + mac_text(msg->required);
}

std::string describe_hmb(std::span<const uint8_t> f) { return "HMB frame: " + std::to_string(f.size()) + " bytes"; }

std::string describe_eapol(std::span<const uint8_t> f) {
    std::string s = "EAPoL frame: " + std::to_string(f.size()) + " bytes";
    if (f.size() >= ETH_HEADER_LEN) {
        char type[8];
        std::snprintf(type, sizeof type, "0x%04x", f[12] << 8 | f[13]);
        s += ", dst " + mac_text(&f[0]) + ", src " + mac_text(&f[6]) + ", type " + type;
    }
    return s;
}

const OptSpec RECV_OPTS[] = {{"count", true}, {"hex", false}, {"raw", false}};

// Blocking reads until count frames arrived (0: until a signal). A signal
// during a read ends the command with 128 + the signal number.
int recv_loop(const Ctx& ctx, const Args& args, const char* dev, size_t buf_len, Describe describe) {
    Parsed p = parse_args(args, RECV_OPTS, 0, 0);
    uint64_t count = p.has("count") ? parse_unsigned(*p.get("count"), UINT32_MAX, "--count", 1) : 0;
    Format fmt = p.has("raw") ? Format::Raw : p.has("hex") ? Format::Hex : Format::Pretty;
    if (p.has("raw") && p.has("hex")) usage("--hex and --raw exclude each other");

    catch_stop_signals();
    Device d(ctx, dev, O_RDONLY);
    Bytes buf(buf_len);
    uint64_t got = 0;
    unsigned empty_reads = 0;
    while ((count == 0 || got < count) && !g_stop_signal) {
        ssize_t r = d.read_frame(buf);
        if (r < 0) {
            int err = errno;
            if (err == EINTR && g_stop_signal) break;
            if (err == EINTR) continue;
            fail(ctx.command + ": read " + d.path() + ": " + errno_text(err) + hint(ctx, err, Op::Read));
        }
        if (r == 0) {
            // Another reader took the frame, or it did not fit and is lost;
            // a device that keeps answering nothing is at end of file.
            if (++empty_reads == 100) fail(ctx.command + ": read " + d.path() + ": the device returns no data");
            continue;
        }
        empty_reads = 0;
        std::span<const uint8_t> frame(buf.data(), static_cast<size_t>(r));
        switch (fmt) {
        case Format::Raw: std::fwrite(frame.data(), 1, frame.size(), stdout); break;
        case Format::Hex: print_hex_line(frame); break;
        case Format::Pretty:
            std::printf("%s\n", describe(frame).c_str());
            print_hex_dump(frame);
            break;
        }
        std::fflush(stdout);
        ++got;
    }
    if (g_stop_signal) {
        int sig = g_stop_signal;
        throw Failure{128 + sig, ctx.command + ": interrupted by " + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                     " after " + std::to_string(got) + (got == 1 ? " frame" : " frames")};
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Subcommands.

int cmd_bind(const Ctx& ctx, const Args& args) {
    parse_args(args, {}, 0, 0);
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(QUVMGMT_IOC_SET_IF, "QUVMGMT_IOC_SET_IF");
    return 0;
}

int cmd_unbind(const Ctx& ctx, const Args& args) {
    parse_args(args, {}, 0, 0);
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(QUVMGMT_IOC_REMOVE_IF, "QUVMGMT_IOC_REMOVE_IF");
    return 0;
}

int cmd_traffic(const Ctx& ctx, const Args& args) {
    bool on = parse_on_off(parse_args(args, {}, 1, 1).pos, "traffic");
    Device d(ctx, QUV_DEV_MGMT, O_RDWR);
    if (on)
        d.ioctl(QUVMGMT_IOC_TRAFFIC_ON, "QUVMGMT_IOC_TRAFFIC_ON");
    else
        d.ioctl(QUVMGMT_IOC_TRAFFIC_OFF, "QUVMGMT_IOC_TRAFFIC_OFF");
    return 0;
}

int set_switch(const Ctx& ctx, const Args& args, unsigned long cmd, const char* cmd_name) {
    uint8_t value = parse_on_off(parse_args(args, {}, 1, 1).pos, ctx.command) ? 1 : 0;
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(cmd, cmd_name, &value);
    return 0;
}

int cmd_encrypt(const Ctx& ctx, const Args& args) {
    return set_switch(ctx, args, QUVMGMT_IOC_SET_ENCRYPT, "QUVMGMT_IOC_SET_ENCRYPT");
}

int cmd_compress(const Ctx& ctx, const Args& args) {
    return set_switch(ctx, args, QUVMGMT_IOC_SET_COMPRESS, "QUVMGMT_IOC_SET_COMPRESS");
}

int cmd_max_payload(const Ctx& ctx, const Args& args) {
    auto value = static_cast<uint32_t>(parse_unsigned(parse_args(args, {}, 1, 1).pos[0], UINT32_MAX, "max-payload"));
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(QUVMGMT_IOC_SET_MAX_PYLD, "QUVMGMT_IOC_SET_MAX_PYLD", &value);
    return 0;
}

int cmd_radio_addr(const Ctx& ctx, const Args& args) {
    Mac mac = parse_mac(parse_args(args, {}, 1, 1).pos[0], "radio-addr");
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(QUVMGMT_IOC_SET_SEQADDR, "QUVMGMT_IOC_SET_SEQADDR", mac.data());
    return 0;
}

// The debug-level module names, by index.
static_assert(std::size(quvconf::kDebugModules) == QUV_DBG_MOD_FRAMEPROC + 1);

int cmd_debug(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, {}, 2, 2);
    int32_t level = parse_int32(p.pos[1], "debug level");
    std::vector<int32_t> modules;
    if (p.pos[0] == "all") {
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(quvconf::kDebugModules)); ++i) modules.push_back(i);
    } else {
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(quvconf::kDebugModules)); ++i)
            if (p.pos[0] == quvconf::kDebugModules[i] || p.pos[0] == std::to_string(i)) modules.push_back(i);
    }
    if (modules.empty())
        usage("debug: unknown module '" + std::string(p.pos[0]) +
              "': say core, mgmt, sec, hmb, epdb, frameproc (or 0 to 5) or all");
    Device d(ctx, QUV_DEV_MGMT, O_RDWR);
    for (int32_t m : modules) {
        quv_debug_level arg{m, level};
        d.ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, "RADIODRVR_IOC_SET_DEBUG_LEVEL", &arg);
    }
    return 0;
}

// A buffer that holds key material and is wiped however its scope ends.
template <size_t N>
struct Secret {
    uint8_t b[N]{};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { explicit_bzero(b, N); }
};

// Turns terminal echo off while a key is typed, and back on afterwards.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
    }
    ~NoEcho() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Reads the key text into text (at most its size less one), from a file or
// from stdin; on a terminal with a prompt and without echo. The text never
// appears in a message.
size_t read_key_text(const Ctx& ctx, std::optional<std::string_view> file, Secret<256>& text) {
    int fd = 0;
    std::string name = "stdin";
    if (file && *file != "-") {
        name = std::string(*file);
        std::string err;
        fd = quvconf::openKeyFile(name, &err);
        if (fd < 0) fail(ctx.command + ": " + err);
    }
    bool tty = isatty(fd);
    std::optional<NoEcho> no_echo;
    if (tty) {
        std::fprintf(stderr, "Key (32 hex digits): ");
        no_echo.emplace(fd);
    }
    size_t len = 0;
    int err = 0;
    while (len < sizeof text.b) {
        ssize_t r = ::read(fd, text.b + len, sizeof text.b - len);
        if (r < 0 && errno == EINTR && !g_stop_signal) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0) break;
        len += static_cast<size_t>(r);
        if (tty && text.b[len - 1] == '\n') break; // one line from a terminal
    }
    no_echo.reset();
    if (tty) std::fprintf(stderr, "\n");
    if (fd != 0) ::close(fd);
    if (err == EINTR) throw Failure{128 + g_stop_signal, ctx.command + ": interrupted"};
    if (err) fail(ctx.command + ": read " + name + ": " + errno_text(err));
    if (len == sizeof text.b) usage(ctx.command + ": the key input from " + name + " is too long: give 32 hex digits");
    return len;
}

const OptSpec KEY_SET_OPTS[] = {{"file", true}};

int cmd_key_set(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, KEY_SET_OPTS, 0, 0);
    // Key material must not end up in a core file.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    catch_stop_signals();

    Secret<256> text;
    size_t len = read_key_text(ctx, p.get("file"), text);
    Secret<sizeof(quvsec_key)> rec;
    auto* key = reinterpret_cast<quvsec_key*>(rec.b);
    if (!quvconf::parseKeyText(text.b, len, key->key))
        usage(ctx.command + ": the key must be exactly 32 hex digits (16 bytes)");
    Device(ctx, QUV_DEV_SEC, O_RDWR).ioctl(QUVSEC_IOC_SET_KEY, "QUVSEC_IOC_SET_KEY", rec.b);
    return 0;
}

int cmd_key_clear(const Ctx& ctx, const Args& args) {
    parse_args(args, {}, 0, 0);
    Device(ctx, QUV_DEV_SEC, O_RDWR).ioctl(QUVSEC_IOC_CLEAR_KEY, "QUVSEC_IOC_CLEAR_KEY");
    return 0;
}

int cmd_hmb_test(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, {}, 1, 2);
    quvhmb_test_pkt pkt{};
    pkt.number = static_cast<uint16_t>(parse_unsigned(p.pos[0], UINT16_MAX, "hmb test number"));
    if (p.pos.size() == 2) {
        Bytes content = parse_hex(p.pos[1], "hmb test content");
        if (content.size() > HMB_TEST_CONTENT_LEN) usage("hmb test: the content is at most 20 bytes");
        if (!content.empty()) std::memcpy(pkt.content, content.data(), content.size());
    }
    int r = Device(ctx, QUV_DEV_HMB, O_RDWR).ioctl(QUVHMB_IOC_HMB_TEST_PKT, "QUVHMB_IOC_HMB_TEST_PKT", &pkt);
    if (r != QUVHMB_TEST_PKT_LEN)
        fail(ctx.command + ": the module sent no test frame (result " + std::to_string(r) +
             ", out of frame buffers?)");
    return 0;
}

std::string ipv4_text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." + std::to_string(a >> 8 & 0xff) + "." +
           std::to_string(a & 0xff);
}

const OptSpec ENDPOINTS_OPTS[] = {{"json", false}};

int cmd_endpoints(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, ENDPOINTS_OPTS, 0, 0);
    std::vector<quvepdb_entry> recs(EPDB_RECORDS);
    Device d(ctx, QUV_DEV_EPDB, O_RDONLY);
    ssize_t r = d.read_frame({reinterpret_cast<uint8_t*>(recs.data()), recs.size() * sizeof(quvepdb_entry)});
    if (r < 0) {
        int err = errno;
        fail(ctx.command + ": read " + d.path() + ": " + errno_text(err) + hint(ctx, err, Op::Read));
    }
    recs.resize(static_cast<size_t>(r) / sizeof(quvepdb_entry));

    // An all-zero record closes each bucket; it is not an endpoint.
    constexpr quvepdb_entry ZERO{};
    std::erase_if(recs, [&](const quvepdb_entry& e) { return std::memcmp(&e, &ZERO, sizeof e) == 0; });

    if (p.has("json")) {
        std::printf("[");
        for (size_t i = 0; i < recs.size(); ++i) {
            const auto& e = recs[i];
            std::string ip = e.ipv4 ? "\"" + ipv4_text(e.ipv4) + "\"" : "null";
            std::printf("%s\n  {\"mac\": \"%s\", \"ipv4\": %s, \"seconds_left\": %u}", i ? "," : "",
                        mac_text(e.mac).c_str(), ip.c_str(), e.seconds_left);
        }
        std::printf("%s]\n", recs.empty() ? "" : "\n");
        return 0;
    }
    std::printf("%-17s  %-15s  %s\n", "MAC", "IPv4", "SECONDS LEFT");
    for (const auto& e : recs)
        std::printf("%-17s  %-15s  %u\n", mac_text(e.mac).c_str(), e.ipv4 ? ipv4_text(e.ipv4).c_str() : "-",
                    e.seconds_left);
    return 0;
}

// ---------------------------------------------------------------------------
// status: the module's status entry as quvd serves it (DIR/status, "name
// value" lines), formatted for a person or as JSON. Names the module does
// not give are left out of the one and null in the other.

using StatusLines = std::map<std::string, std::string>;

StatusLines read_status(const Ctx& ctx) {
    check_dev_dir(ctx);
    const std::string path = ctx.dev_dir + "/status";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        fail(ctx.command + ": open " + path + ": " + errno_text(err) + hint(ctx, err, Op::Open));
    }
    std::string text;
    try {
        Bytes raw = read_fd(fd, 1 << 20, ctx.command + ": read " + path);
        text.assign(raw.begin(), raw.end());
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    StatusLines lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        if (sp != std::string::npos) lines.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return lines;
}

struct StatusView {
    const StatusLines& s;

    const std::string* get(const std::string& name) const {
        auto it = s.find(name);
        return it == s.end() ? nullptr : &it->second;
    }
    std::string text(const std::string& name) const {
        const std::string* v = get(name);
        return v ? *v : "?";
    }
    bool is_number(const std::string& name) const {
        const std::string* v = get(name);
        return v && !v->empty() && v->find_first_not_of("-0123456789") == std::string::npos;
    }
    // JSON values.
    std::string num(const std::string& name) const { return is_number(name) ? *get(name) : "null"; }
    std::string flag(const std::string& name, const char* yes) const {
        const std::string* v = get(name);
        return !v ? "null" : *v == yes ? "true" : "false";
    }
    std::string str(const std::string& name) const {
        const std::string* v = get(name);
        if (!v || *v == "-") return "null";
        std::string out = "\"";
        for (char c : *v) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }
};

constexpr const char* STATUS_DEVICES[] = {QUV_DEV_MGMT, QUV_DEV_SEC, QUV_DEV_HMB, QUV_DEV_EPDB};

void print_status_json(const StatusView& v) {
    auto counts = [&](const std::string& prefix, std::initializer_list<std::pair<const char*, const char*>> fields) {
        std::string out = "{";
        for (auto [json, line] : fields)
            out += (out.size() > 1 ? ", \"" : "\"") + std::string(json) + "\": " + v.num(prefix + line);
        return out + "}";
    };
    auto key = [&](const std::string& k) {
        return "{\"installed\": " + v.flag(k + "_installed", "yes") + ", \"index\": " + v.num(k + "_index") +
               ", \"tx_pn\": " + v.num(k + "_tx_pn") + ", \"tx_pn_wraps\": " + v.num(k + "_tx_pn_wraps") + "}";
    };
    std::string debug = "{";
    for (std::string_view m : quvconf::kDebugModules)
        debug += (debug.size() > 1 ? ", \"" : "\"") + std::string(m) + "\": " + v.num("debug_" + std::string(m));
    debug += "}";
    std::string devices = "{";
    for (const char* d : STATUS_DEVICES) {
        devices += (devices.size() > 1 ? ", \"" : "\"") + std::string(d) +
                   "\": {\"open\": " + v.num(std::string(d) + "_open");
        if (v.get(std::string(d) + "_queued")) devices += ", \"queued\": " + v.num(std::string(d) + "_queued");
        devices += "}";
    }
    devices += "}";
    const std::string rxtx[] = {
        counts("quv0_rx_", {{"packets", "packets"}, {"bytes", "bytes"}, {"dropped", "dropped"}, {"errors", "errors"}}),
        counts("quv0_tx_", {{"packets", "packets"}, {"bytes", "bytes"}, {"dropped", "dropped"}, {"errors", "errors"}})};
    std::printf("{\n"
                "  \"version\": %s,\n"
                "  \"interface\": {\"name\": %s, \"host\": %s, \"state\": %s},\n"
                "  \"quv0\": {\"name\": %s, \"address\": %s, \"mtu\": %s, \"rx\": %s, \"tx\": %s},\n"
                "  \"radio_addr\": %s,\n"
                "  \"traffic\": %s,\n"
                "  \"encrypt\": %s,\n"
                "  \"compress\": %s,\n"
                "  \"max_payload\": %s,\n"
                "  \"debug\": %s,\n"
                "  \"keys\": {\"current\": %s, \"previous\": %s},\n"
                "  \"ccmp\": %s,\n"
                "  \"lzo\": %s,\n"
                "  \"fragments\": %s,\n"
                "  \"endpoints\": %s,\n"
                "  \"devices\": %s\n"
                "}\n",
                v.str("version").c_str(), v.str("interface").c_str(), v.str("host_interface").c_str(),
                v.str("interface_state").c_str(), v.str("quv0_name").c_str(), v.str("quv0_addr").c_str(),
                v.num("quv0_mtu").c_str(), rxtx[0].c_str(), rxtx[1].c_str(), v.str("radio_addr").c_str(),
                v.flag("traffic", "on").c_str(), v.flag("encrypt", "on").c_str(), v.flag("compress", "on").c_str(),
                v.num("max_payload").c_str(), debug.c_str(), key("key").c_str(), key("key2").c_str(),
                counts("ccmp_", {{"protected", "tx_protected"}, {"checked", "rx_checked"},
                                 {"previous_key", "rx_previous_key"}, {"check_failed", "rx_check_failed"}})
                    .c_str(),
                counts("lzo_", {{"compressed", "tx_compressed"}, {"uncompressed", "tx_uncompressed"},
                                {"decompressed", "rx_decompressed"}, {"failed", "rx_failed"}}).c_str(),
                counts("frag_",
                       {{"sent", "sent"}, {"joined", "joined"}, {"expired", "expired"}, {"dropped", "dropped"}})
                    .c_str(),
                v.num("endpoints").c_str(), devices.c_str());
}

void print_status_text(const StatusView& v) {
    auto row = [](const char* label, const std::string& value) { std::printf("  %-14s %s\n", label, value.c_str()); };
    auto key = [&](const std::string& k) {
        if (v.text(k + "_installed") != "yes") return std::string("none");
        std::string s =
            "installed, index " + v.text(k + "_index") + ", last packet number sent " + v.text(k + "_tx_pn");
        const std::string wraps = v.text(k + "_tx_pn_wraps");
        if (wraps != "0")
            s += ", wrapped " + wraps + (wraps == "1" ? " time" : " times") + ": nonces repeat, install a new key";
        return s;
    };
    auto traffic = [&](const std::string& dir) {
        return v.text("quv0_" + dir + "_packets") + " packets, " + v.text("quv0_" + dir + "_bytes") + " bytes, " +
               v.text("quv0_" + dir + "_dropped") + " dropped, " + v.text("quv0_" + dir + "_errors") + " errors";
    };
    std::printf("quv unit (%s)\n", v.text("version").c_str());
    std::string iface = v.text("interface");
    if (const std::string* host = v.get("host_interface"); host && iface != "-") iface += " (host " + *host + ")";
    row("interface", iface + ", " + v.text("interface_state"));
    row(v.text("quv0_name").c_str(), v.text("quv0_addr") + ", MTU " + v.text("quv0_mtu"));
    row("radio address", v.text("radio_addr"));
    row("traffic", v.text("traffic"));
    row("encryption", v.text("encrypt"));
    row("compression", v.text("compress"));
    row("max payload", v.text("max_payload"));
    std::string levels;
    for (std::string_view m : quvconf::kDebugModules)
        levels += (levels.empty() ? "" : ", ") + std::string(m) + " " + v.text("debug_" + std::string(m));
    row("debug levels", levels);
    std::printf("keys\n");
    row("current", key("key"));
    row("previous", key("key2"));
    std::printf("counters\n");
    row("received", traffic("rx"));
    row("sent", traffic("tx"));
    row("ccmp", v.text("ccmp_tx_protected") + " protected; " + v.text("ccmp_rx_checked") + " checked (" +
                    v.text("ccmp_rx_previous_key") + " under the previous key), " + v.text("ccmp_rx_check_failed") +
                    " failed");
    row("lzo", v.text("lzo_tx_compressed") + " compressed, " + v.text("lzo_tx_uncompressed") + " not; " +
                   v.text("lzo_rx_decompressed") + " expanded, " + v.text("lzo_rx_failed") + " failed");
    row("fragments", v.text("frag_sent") + " sent, " + v.text("frag_joined") + " joined, " + v.text("frag_expired") +
                         " expired, " + v.text("frag_dropped") + " dropped");
    row("endpoints", v.text("endpoints"));
    std::printf("devices\n");
    for (const char* d : STATUS_DEVICES) {
        std::string use = v.text(std::string(d) + "_open") + " open";
        if (v.get(std::string(d) + "_queued")) use += ", " + v.text(std::string(d) + "_queued") + " waiting";
        row(d, use);
    }
}

const OptSpec STATUS_OPTS[] = {{"json", false}};

int cmd_status(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, STATUS_OPTS, 0, 0);
    StatusLines lines = read_status(ctx);
    StatusView v{lines};
    if (p.has("json"))
        print_status_json(v);
    else
        print_status_text(v);
    return 0;
}

// ---------------------------------------------------------------------------
// apply: a configuration file (quvconf.h), read and checked whole, then its
// device calls in order. A call that fails stops there, naming its line.

const OptSpec APPLY_OPTS[] = {{"check", false}};

int cmd_apply(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, APPLY_OPTS, 1, 1);
    // The plan holds the key.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    quvconf::Plan plan;
    std::string err;
    if (!quvconf::load(std::string(p.pos[0]), &plan, &err)) fail(ctx.command + ": " + err);
    if (p.has("check")) return 0;
    std::map<std::string, std::unique_ptr<Device>> open;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        quvconf::Step& step = plan.steps[i];
        try {
            std::unique_ptr<Device>& d = open[step.device];
            if (!d) d = std::make_unique<Device>(ctx, step.device, O_RDWR);
            d->ioctl(step.cmd, step.cmdName, step.arg.empty() ? nullptr : step.arg.data());
        } catch (Failure& f) {
            const std::string prefix = ctx.command + ": ";
            std::string why = f.message.rfind(prefix, 0) == 0 ? f.message.substr(prefix.size()) : f.message;
            f.message = prefix + plan.path + ":" + std::to_string(step.line) + ": " + step.setting + ": " + why +
                        (i ? " (the settings before it were applied)" : " (nothing was changed)");
            throw;
        }
    }
    return 0;
}

const OptSpec MGMT_SEND_OPTS[] = {{"file", true}, {"hex", false}, {"type", true},
                                  {"dst", true},  {"src", true},  {"to", true}};

int cmd_mgmt_send(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, MGMT_SEND_OPTS, 0, 1);
    Bytes data = read_input(ctx, p, QUVMGMT_MSG_LEN);
    // The module takes exactly one whole record from every write.
    quvmgmt_msg msg{};
    if (!data.empty()) std::memcpy(&msg, data.data(), data.size());
    if (auto t = p.get("type")) {
        auto type = parse_unsigned(*t, UINT16_MAX, "--type");
        msg.type[0] = static_cast<uint8_t>(type >> 8);
        msg.type[1] = static_cast<uint8_t>(type);
    }
    struct {
        const char* opt;
        uint8_t* field;
    } const fields[] = {{"dst", msg.dst}, {"src", msg.src}, {"to", msg.required}};
    for (auto& f : fields)
        if (auto v = p.get(f.opt)) {
            Mac mac = parse_mac(*v, std::string("--") + f.opt);
            std::memcpy(f.field, mac.data(), mac.size());
        }
    Device(ctx, QUV_DEV_MGMT, O_WRONLY).write_frame({reinterpret_cast<const uint8_t*>(&msg), sizeof msg});
    return 0;
}

int cmd_mgmt_recv(const Ctx& ctx, const Args& args)
{
    return recv_loop(ctx, args, QUV_DEV_MGMT, QUVMGMT_MSG_LEN, describe_mgmt);
}

int cmd_hmb_send(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, INPUT_OPTS, 0, 1);
    Bytes data = read_input(ctx, p, FRAME_BUF_LEN);
    if (data.empty()) usage(ctx.command + ": nothing to send");
    if (data.size() > HMB_MAX_ON_STD_LINK)
        std::fprintf(stderr,
                     "quvctl: %s: warning: HMB frames are never split, and %zu bytes do not fit one frame on a "
                     "1500-byte link\n",
                     ctx.command.c_str(), data.size());
    Device(ctx, QUV_DEV_HMB, O_WRONLY).write_frame(data);
    return 0;
}

int cmd_hmb_recv(const Ctx& ctx, const Args& args)
{
    return recv_loop(ctx, args, QUV_DEV_HMB, FRAME_BUF_LEN, describe_hmb);
}

const OptSpec EAPOL_SEND_OPTS[] = {{"file", true}, {"hex", false}, {"dst", true}, {"src", true}, {"frame", false}};

int cmd_eapol_send(const Ctx& ctx, const Args& args) {
    Parsed p = parse_args(args, EAPOL_SEND_OPTS, 0, 1);
    Bytes frame;
    if (p.has("frame")) {
        if (p.has("dst") || p.has("src")) usage(ctx.command + ": --frame takes the addresses from the frame itself");
        frame = read_input(ctx, p, FRAME_BUF_LEN);
        if (frame.size() < ETH_HEADER_LEN) usage(ctx.command + ": a frame starts with a 14-byte Ethernet header");
        if ((frame[12] << 8 | frame[13]) != EAPOL_ETHERTYPE)
            std::fprintf(stderr,
                         "quvctl: %s: warning: type 0x%02x%02x is not EAPoL; it goes out only while traffic is on\n",
                         ctx.command.c_str(), frame[12], frame[13]);
    } else {
        if (!p.has("dst") || !p.has("src")) usage(ctx.command + ": give --dst MAC and --src MAC (or --frame)");
        Mac dst = parse_mac(*p.get("dst"), "--dst"), src = parse_mac(*p.get("src"), "--src");
        Bytes body = read_input(ctx, p, FRAME_BUF_LEN - ETH_HEADER_LEN);
        frame.assign(dst.begin(), dst.end());
        frame.insert(frame.end(), src.begin(), src.end());
        frame.push_back(EAPOL_ETHERTYPE >> 8);
        frame.push_back(EAPOL_ETHERTYPE & 0xff);
        frame.insert(frame.end(), body.begin(), body.end());
    }
    Device(ctx, QUV_DEV_SEC, O_WRONLY).write_frame(frame);
    return 0;
}

int cmd_eapol_recv(const Ctx& ctx, const Args& args)
{
    return recv_loop(ctx, args, QUV_DEV_SEC, FRAME_BUF_LEN, describe_eapol);
}

struct Command {
    std::string_view name; // one or two words
    std::string_view synopsis;
    std::string_view summary;
    std::string_view details;
    int (*run)(const Ctx&, const Args&);
};

constexpr std::string_view INPUT_HELP =
    "The data come from HEX on the command line, else from --file PATH, else\n"
    "from stdin (--file - too); with --hex the file or stdin holds hex text\n"
    "(blanks, newlines and ':' between bytes are allowed), else raw bytes.\n";

constexpr std::string_view RECV_HELP =
    "Waits for frames with blocking reads on its own descriptor and prints each:\n"
    "a one-line summary and a hex dump, one hex line with --hex, or the bytes\n"
    "themselves with --raw. --count N (1 or more) stops after N frames; without\n"
    "it the command runs until SIGINT or SIGTERM, which end it at once with exit\n"
    "code 130 or 143. Frames that arrive while no file has the device open are\n"
    "not kept for a later reader.\n";

const Command COMMANDS[] = {
    {"bind", "", "bind the tunnel to the Ethernet interface eth1",
     "Registers the tunnel's packet tap on eth1 (QUVMGMT_IOC_SET_IF).\n", cmd_bind},
    {"unbind", "", "stop receiving on eth1",
     "Removes the packet tap (QUVMGMT_IOC_REMOVE_IF); frames still go out on eth1.\n", cmd_unbind},
    {"traffic", "on|off", "switch tunnel data traffic on or off",
     "While traffic is off only EAPoL frames pass the virtual device; management\n"
     "and HMB frames always pass.\n",
     cmd_traffic},
    {"encrypt", "on|off", "switch CCMP protection of data frames",
     "With encryption on, data frames (except EAPoL) are protected with the key\n"
     "installed by 'key set'; without a key nothing is sent.\n",
     cmd_encrypt},
    {"compress", "on|off", "switch LZO compression of data frames",
     "Frames are compressed when that makes them shorter.\n", cmd_compress},
    {"max-payload", "N", "set the payload length above which a frame is split",
     "N is an unsigned 32-bit number (the start-up value is 1492).\n", cmd_max_payload},
    {"radio-addr", "MAC", "set the radio's hardware address",
     "HMB frames go to this address; received management messages must be\n"
     "addressed to it or to ff:ff:ff:ff:ff:ff.\n",
     cmd_radio_addr},
    {"debug", "MODULE LEVEL", "set a module's debug level",
     "MODULE is core, mgmt, sec, hmb, epdb or frameproc, or its index 0 to 5, or\n"
     "all; LEVEL a signed number (3 errors, 6 set-up details, 7 tracing).\n",
     cmd_debug},
    {"key set", "[--file PATH]", "install a new group key",
     "Reads the key, 32 hex digits, from PATH or from stdin (on a terminal\n"
     "without echo). The key never goes on the command line and is never shown.\n"
     "The key in use becomes the previous key, still accepted on receive.\n",
     cmd_key_set},
    {"key clear", "", "remove the group key", "The key in use becomes the previous key.\n", cmd_key_clear},
    {"status", "[--json]", "show the unit's settings and counters",
     "Reads the module's status back (DIR/status): the bound interface, quv0's\n"
     "address and MTU, the radio address, the switches, the maximum payload, the\n"
     "debug levels, both keys (whether installed, the last packet number sent and\n"
     "its wraps; never the key), quv0's counters both ways, the CCMP, LZO and\n"
     "fragment counters, the endpoint count and each device's open files and\n"
     "waiting frames. --json gives the same as one JSON object.\n",
     cmd_status},
    {"apply", "[--check] FILE", "set the unit up from a configuration file",
     "Reads FILE and the key file it names, checks every line, and only then\n"
     "makes the settings, in this order: traffic off (when the file turns it\n"
     "off), debug levels, max-payload, radio-addr, the key, encrypt, compress,\n"
     "bind, traffic on. The first bad line stops it with its number and reason\n"
     "before anything is changed. --check only reads and checks. See quvctl(8)\n"
     "for the format.\n",
     cmd_apply},
    {"endpoints", "[--json]", "show the endpoint table",
     "Lists the hardware addresses learned from received traffic, the IPv4\n"
     "address last seen from each and the seconds left before it expires.\n",
     cmd_endpoints},
    {"mgmt send", "[--type N] [--dst MAC] [--src MAC] [--to MAC] [--hex] [--file PATH] [HEX]",
     "send a management message",
     "Sends one 204-byte management record; shorter data are padded with zeros.\n"
     "--type (discovery type: 1 request, 2 to 6 reply kinds), --dst, --src and\n"
     "--to (the address that the receiver requires: ff:ff:ff:ff:ff:ff or its\n"
     "radio address) then set those fields.\n",
     cmd_mgmt_send},
    {"mgmt recv", "[--count N] [--hex|--raw]", "receive management messages", RECV_HELP, cmd_mgmt_recv},
    {"hmb send", "[--hex] [--file PATH] [HEX]", "send an HMB frame",
     "Sends the bytes as one HMB frame to the radio address (padded to 42 bytes).\n", cmd_hmb_send},
    {"hmb recv", "[--count N] [--hex|--raw]", "receive HMB frames", RECV_HELP, cmd_hmb_recv},
    {"hmb test", "N [HEX]", "send the HMB test frame",
     "Sends the 106-byte test frame with the 16-bit number N and up to 20 bytes\n"
     "of content (HEX, padded with zeros).\n",
     cmd_hmb_test},
    {"eapol send", "--dst MAC --src MAC [--hex] [--file PATH] [HEX] | --frame ...", "send an EAPoL frame",
     "Sends one Ethernet frame of type 0x888e with the given addresses and the\n"
     "data as its body; with --frame the data are the whole Ethernet frame.\n"
     "EAPoL frames pass even while traffic is off.\n",
     cmd_eapol_send},
    {"eapol recv", "[--count N] [--hex|--raw]", "receive EAPoL frames addressed to this unit", RECV_HELP,
     cmd_eapol_recv},
};

void print_command_help(const Command& c) {
    std::printf("usage: quvctl [--dev-dir DIR] %.*s%s%.*s\n\n%.*s.\n\n%.*s", static_cast<int>(c.name.size()),
                c.name.data(), c.synopsis.empty() ? "" : " ", static_cast<int>(c.synopsis.size()), c.synopsis.data(),
                static_cast<int>(c.summary.size()), c.summary.data(), static_cast<int>(c.details.size()),
                c.details.data());
    bool takes_input = c.run == cmd_mgmt_send || c.run == cmd_hmb_send || c.run == cmd_eapol_send;
    if (takes_input) std::printf("\n%.*s", static_cast<int>(INPUT_HELP.size()), INPUT_HELP.data());
}

void print_help(FILE* out, std::string_view group = {}) {
    std::fprintf(out,
                 "usage: quvctl [--dev-dir DIR] COMMAND [ARGS]\n\n"
                 "Drives the quv tunnel through its device files in DIR (default /run/quv).\n\n"
                 "Commands:\n");
    for (const auto& c : COMMANDS) {
        if (!group.empty() && c.name.substr(0, group.size() + 1) != std::string(group) + " ") continue;
        std::string head(c.name);
        if (!c.synopsis.empty()) {
            head += ' ';
            head += c.synopsis;
        }
        if (head.size() > 30) head = std::string(c.name) + " ...";
        std::fprintf(out, "  %-30s %.*s\n", head.c_str(), static_cast<int>(c.summary.size()), c.summary.data());
    }
    std::fprintf(out, "\n'quvctl COMMAND --help' tells more about a command.\n"
                      "Exit codes: 0 done, 1 failed, 2 bad usage, 128+N ended by signal N.\n");
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// A word that starts two-word commands ("key", "mgmt", "hmb", "eapol").
bool is_group(std::string_view word) {
    for (const auto& k : COMMANDS)
        if (k.name.size() > word.size() && k.name.substr(0, word.size()) == word && k.name[word.size()] == ' ')
            return true;
    return false;
}

// The command whose name is the longest match of the leading words.
const Command* find_command(const Args& words, size_t& used) {
    for (size_t n : {size_t{2}, size_t{1}}) {
        if (words.size() < n) continue;
        std::string name(words[0]);
        if (n == 2) name += " " + std::string(words[1]);
        for (const auto& c : COMMANDS)
            if (c.name == name) {
                used = n;
                return &c;
            }
    }
    return nullptr;
}

int run(int argc, char** argv) {
    Ctx ctx;
    Args args;
    // --dev-dir may stand anywhere before a "--".
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            for (; i < argc; ++i) args.emplace_back(argv[i]);
            break;
        }
        if (a == "--dev-dir") {
            if (i + 1 >= argc) usage("--dev-dir needs a directory");
            ctx.dev_dir = argv[++i];
        } else if (a.substr(0, 10) == "--dev-dir=") {
            ctx.dev_dir = std::string(a.substr(10));
        } else {
            args.push_back(a);
        }
    }
    if (ctx.dev_dir.empty()) usage("--dev-dir needs a directory");
    if (args.empty()) {
        print_help(stderr);
        return EXIT_USAGE;
    }
    if (args[0] == "--version") {
        std::printf("quvctl (quv) %s\n", QUV_VERSION);
        return 0;
    }
    if (is_help(args[0]) || args[0] == "help") {
        size_t used = 0;
        Args rest(args.begin() + 1, args.end());
        if (const Command* c = rest.empty() ? nullptr : find_command(rest, used)) {
            print_command_help(*c);
        } else if (!rest.empty() && is_group(rest[0])) {
            print_help(stdout, rest[0]);
        } else {
            print_help(stdout);
        }
        return 0;
    }
    if (args[0].size() > 1 && args[0][0] == '-')
        usage("unknown option " + std::string(args[0]) + " (see quvctl --help)");
    size_t used = 0;
    const Command* c = find_command(args, used);
    if (!c) {
        // "quvctl key" alone: show the group's commands; "quvctl key --help"
        // asked for them.
        if (is_group(args[0])) {
            bool help = args.size() > 1 && is_help(args[1]);
            if (!help)
                std::fprintf(stderr, "quvctl: say which '%.*s' command\n", static_cast<int>(args[0].size()),
                             args[0].data());
            print_help(help ? stdout : stderr, args[0]);
            return help ? 0 : EXIT_USAGE;
        }
        std::fprintf(stderr, "quvctl: unknown command '%.*s' (see quvctl --help)\n", static_cast<int>(args[0].size()),
                     args[0].data());
        return EXIT_USAGE;
    }
    Args rest(args.begin() + static_cast<long>(used), args.end());
    for (auto a : rest)
        if (is_help(a)) {
            print_command_help(*c);
            return 0;
        }
    ctx.command = std::string(c->name);
    try {
        return c->run(ctx, rest);
    } catch (Failure& f) {
        if (f.code == EXIT_USAGE && f.message.find(ctx.command) != 0) f.message = ctx.command + ": " + f.message;
        if (f.code == EXIT_USAGE) f.message += " (see quvctl " + ctx.command + " --help)";
        throw;
    }
}

// ---------------------------------------------------------------------------
// Ctrl-C at once. A call on a device file waits without end, and without
// yielding to any signal, once a quvd that has taken the request is
// stopped (SIGSTOP) or hangs: the host kernel waits for its answer. So the
// command runs in a child process, and this one only waits for it: it
// passes SIGINT and SIGTERM on, and when the child has not ended shortly
// after, it leaves the child (SIGKILL ends it once quvd answers) and exits
// with 128 + the signal number itself.

// How long the child has to end after a signal: a read that quvd answers
// ends within milliseconds.
constexpr long STOP_GRACE_MS = 500;

int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return EXIT_FAIL;
}

// In the child: -1, go on and run the command. In this process: the exit
// status. Without a child (fork failed): -1 too, the command runs here.
int supervise_command() {
    sigset_t wait_for, old;
    sigemptyset(&wait_for);
    sigaddset(&wait_for, SIGINT);
    sigaddset(&wait_for, SIGTERM);
    sigaddset(&wait_for, SIGCHLD);
    // Inherited dispositions could hide the signals: a background job of a
    // script starts with SIGINT ignored, and an ignored SIGCHLD reaps the
    // child unseen.
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) std::signal(sig, SIG_DFL);
    sigprocmask(SIG_BLOCK, &wait_for, &old);
    std::fflush(nullptr);
    const pid_t self = getpid();
    pid_t child = fork();
    if (child <= 0) {
        if (child == 0) g_supervisor = self;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    for (;;) {
        siginfo_t si{};
        int sig = sigwaitinfo(&wait_for, &si);
        int status = 0;
        if (sig == SIGCHLD) {
            if (waitpid(child, &status, WNOHANG) == child) return exit_status_of(status);
            continue;
        }
        if (sig != SIGINT && sig != SIGTERM) continue;
        kill(child, sig);
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += STOP_GRACE_MS * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        for (;;) {
            if (waitpid(child, &status, WNOHANG) == child) return exit_status_of(status);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
            if (left <= 0) break;
            timespec wait{left / 1000000000L, left % 1000000000L};
            sigtimedwait(&chld, nullptr, &wait);
        }
        kill(child, SIGKILL);
        std::fprintf(stderr, "quvctl: interrupted by %s; quvd does not answer (stopped?)\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM");
        return 128 + sig;
    }
}

} // namespace

int main(int argc, char** argv) {
    int status = supervise_command();
    if (status >= 0) return status;
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "quvctl: %s\n", f.message.c_str());
        return f.code;
    }
}
