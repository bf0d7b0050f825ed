// Device files: the mount check, opening, and the calls on an open file.
#include "device.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/kcmp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "args.h"
#include "devdir.h"
#include "signals.h"

namespace quvctl {

namespace {

std::string g_label_prefix, g_label_note;

// The host interface that quvd maps eth1 to, as the device directory names
// it; empty when it does not.
std::string eth1_host_name(const Ctx& ctx)
{
    char buf[64];
    QuvdCall call(no_answer_message(ctx, "getxattr " + ctx.dev_dir));
    ssize_t n = getxattr(ctx.dev_dir.c_str(), quvlib::DEVDIR_XATTR_ETH1, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Where the user may have gone wrong when the directory is not there.
std::string dir_hint(const Ctx& ctx)
{
    if (ctx.instance.empty())
        return " (is quvd running, with this --dev-dir?)";
    return " (is quvd@" + ctx.instance + " running?)";
}

} // namespace

std::string no_answer_message(const Ctx& ctx, const std::string& what)
{
    return (g_label_prefix.empty() ? ctx.command + ": " : g_label_prefix) + what + ": " + no_answer_text() +
           g_label_note;
}

void label_calls(std::string prefix, std::string note)
{
    g_label_prefix = std::move(prefix);
    g_label_note = std::move(note);
}

std::string hint(const Ctx& ctx, int err, Op op)
{
    switch (err) {
    case ENOENT:
        return op == Op::Open ? dir_hint(ctx) : "";
    case EACCES:
        return " (the devices are for root)";
    case ENODEV:
        switch (op) {
        case Op::Ioctl: {
            std::string host = eth1_host_name(ctx);
            return ": no interface eth1" + (host.empty() ? std::string() : " (host interface " + host + ")");
        }
        case Op::Write:
            return " (no interface bound: quvctl bind)";
        case Op::Read:
            return " (quvd stopped)";
        default:
            return "";
        }
    case ENOTCONN:
    case ECONNABORTED:
        return " (quvd has gone away)";
    default:
        return "";
    }
}

namespace {

// The names of the quvd mounts right below dir (the instances of the
// service unit below /run/quv), sorted, once each, control bytes shown as
// '?'.
std::vector<std::string> instances_below(const std::vector<quvlib::MountEntry>& all, const std::string& dir)
{
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::string> names;
    for (const quvlib::MountEntry& m : all) {
        if (m.point.size() <= prefix.size() || m.point.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string name = m.point.substr(prefix.size());
        if (name.find('/') != std::string::npos)
            continue;
        // The last mount on a point is the one that counts.
        std::optional<quvlib::MountEntry> top = quvlib::mount_at(all, m.point);
        if (!top || !top->is_quvd())
            continue;
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace

void check_dev_dir(const Ctx& ctx)
{
    static bool checked = false;
    if (checked)
        return;
    const std::vector<quvlib::MountEntry> all = quvlib::read_mountinfo();
    std::string path = quvlib::absolute_dir(ctx.dev_dir);
    std::optional<quvlib::MountEntry> m = quvlib::mount_at(all, path);
    if (!m) {
        // A symbolic link to the mount: resolve it (this looks into it).
        char* real;
        {
            QuvdCall call(no_answer_message(ctx, "realpath " + ctx.dev_dir));
            real = realpath(ctx.dev_dir.c_str(), nullptr);
        }
        if (real) {
            path = real;
            std::free(real);
            m = quvlib::mount_at(all, path);
        }
    }
    if (m && m->is_quvd()) {
        checked = true;
        return;
    }
    const std::string dir = ctx.dev_dir;
    // Instances below the directory: the user meant one of them.
    std::string here;
    if (std::vector<std::string> names = instances_below(all, path); !names.empty()) {
        std::string base = dir;
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        here = "; instances here: " + joined(names) + "; use " +
               (path == DEFAULT_DEV_DIR ? std::string("-n NAME") : "--dev-dir " + base + "/NAME");
    }
    // A missing instance: the ones that run.
    std::string running;
    if (!ctx.instance.empty())
        if (std::vector<std::string> names = instances_below(all, DEFAULT_DEV_DIR); !names.empty())
            running = " (is quvd@" + ctx.instance + " running? running instances: " + joined(names) + ")";
    const std::string why = !here.empty() ? here : !running.empty() ? running : dir_hint(ctx);
    if (m)
        fail(dir + " is not a quvd device directory: " + m->source + " (" + m->type + ") is mounted there" + here);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        fail(dir + ": " + errno_text(errno) + why);
    fail(dir + " is not a quvd device directory: nothing is mounted there" + why);
}

namespace {

// How long an open answered "busy" is tried again: another quvctl call
// holds the file for a moment.
constexpr auto BUSY_RETRY = std::chrono::seconds(2);
constexpr auto BUSY_STEP = std::chrono::milliseconds(20);

// The descriptors of other processes that have path open.
struct Holder {
    pid_t pid;
    int fd;
};

std::vector<Holder> openers_of(const std::string& path)
{
    std::vector<Holder> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self || pid == supervisor_pid())
            continue;
        std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds)
            continue;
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
std::string command_of(pid_t pid)
{
    std::string cmd;
    FILE* c = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
    if (!c)
        return cmd;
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
        if (argv[i].empty() || argv[i].rfind("--dev-dir=", 0) == 0)
            continue;
        std::string a = i == 0 ? argv[i].substr(argv[i].find_last_of('/') + 1) : argv[i];
        cmd += (cmd.empty() ? "" : " ") + a;
    }
    if (cmd.size() > 40)
        cmd = cmd.substr(0, 37) + "...";
    return cmd;
}

// "2 are open, held by quvctl mgmt recv (pid 12), ..." for the files open on
// path, counted once however many descriptors share one (kcmp), or "" when
// /proc does not show them.
std::string holders_of(const std::string& path)
{
    std::vector<Holder> all = openers_of(path);
    std::vector<Holder> files; // one descriptor per open file
    for (const Holder& h : all) {
        bool seen = false;
        for (const Holder& f : files)
            seen = seen || syscall(SYS_kcmp, h.pid, f.pid, KCMP_FILE, h.fd, f.fd) == 0;
        if (!seen)
            files.push_back(h);
    }
    if (files.empty())
        return "";
    std::string who;
    std::vector<pid_t> named;
    for (const Holder& h : all) {
        if (std::find(named.begin(), named.end(), h.pid) != named.end())
            continue;
        named.push_back(h.pid);
        std::string cmd = command_of(h.pid);
        who += (who.empty() ? "" : ", ") + (cmd.empty() ? "" : cmd + " ") + "(pid " + std::to_string(h.pid) + ")";
    }
    return std::to_string(files.size()) + (files.size() == 1 ? " is" : " are") + " open, held by " + who;
}

} // namespace

Device::Device(const Ctx& ctx, const char* name, int flags) : ctx_(ctx), path_(ctx.dev_dir + "/" + name)
{
    check_dev_dir(ctx_);
    const auto deadline = std::chrono::steady_clock::now() + BUSY_RETRY;
    const std::string no_answer = no_answer_message(ctx_, "open " + path_);
    for (;;) {
        {
            QuvdCall call(no_answer);
            fd_ = ::open(path_.c_str(), flags | O_CLOEXEC | O_NOCTTY);
        }
        if (fd_ >= 0 || stop_signal())
            break;
        if (errno == EINTR)
            continue;
        if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(BUSY_STEP);
    }
    if (fd_ < 0) {
        int err = errno;
        std::string msg = ctx_.command + ": open " + path_ + ": " + errno_text(err);
        if (err == EBUSY) {
            std::string who = holders_of(quvlib::absolute_dir(ctx_.dev_dir) + "/" + name);
            msg += ": a device takes two open files at most, and " + (who.empty() ? std::string("two are open") : who);
        } else {
            msg += hint(ctx_, err, Op::Open);
        }
        fail(msg);
    }
}

Device::~Device()
{
    // The close waits for quvd too: it hands quvd the file's flush.
    QuvdCall call(no_answer_message(ctx_, "close " + path_));
    ::close(fd_);
}

int Device::ioctl(unsigned long cmd, const char* cmd_name, void* arg)
{
    int r;
    int err;
    {
        QuvdCall call(no_answer_message(ctx_, std::string(cmd_name) + " on " + path_));
        r = ::ioctl(fd_, cmd, arg);
        err = errno;
    }
    if (r < 0) {
        fail(ctx_.command + ": " + cmd_name + " on " + path_ + ": " + errno_text(err) + hint(ctx_, err, Op::Ioctl));
    }
    return r;
}

void Device::write_frame(std::span<const uint8_t> data)
{
    ssize_t r;
    int err;
    {
        QuvdCall call(no_answer_message(ctx_, "write " + path_));
        do {
            r = ::write(fd_, data.data(), data.size());
        } while (r < 0 && errno == EINTR && !stop_signal());
        err = errno;
    }
    if (r < 0)
        fail(ctx_.command + ": write " + path_ + ": " + errno_text(err) + hint(ctx_, err, Op::Write));
    if (r == 0 && !data.empty())
        fail(ctx_.command + ": write " + path_ + ": the module took nothing (out of frame buffers?); nothing sent");
}

ssize_t Device::read_frame(std::span<uint8_t> buf) { return stoppable_read(fd_, buf.data(), buf.size()); }

size_t Device::read_now(std::span<uint8_t> buf)
{
    ssize_t r;
    int err;
    {
        QuvdCall call(no_answer_message(ctx_, "read " + path_));
        do {
            r = ::read(fd_, buf.data(), buf.size());
        } while (r < 0 && errno == EINTR && !stop_signal());
        err = errno;
    }
    if (r < 0)
        fail(ctx_.command + ": read " + path_ + ": " + errno_text(err) + hint(ctx_, err, Op::Read));
    return static_cast<size_t>(r);
}

int setting_command(const Ctx& ctx, const Args& args, quvlib::SettingId id)
{
    parse_args(args, {}, 0, 0);
    const quvlib::SettingDef& d = quvlib::setting_def(id);
    Device(ctx, d.device, O_RDWR).ioctl(d.call);
    return 0;
}

} // namespace quvctl
