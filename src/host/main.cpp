// quvd: runs the quv module on a Linux host. Start-up checks what the host
// must offer (and reads and checks the configuration file, when given),
// mounts the device files, loads the module (which registers quv0, given a
// TAP here), applies the configuration through the device files, tells the
// service manager it is ready and serves until SIGINT or SIGTERM; then it
// unloads the module, checks that the module left nothing behind and exits.
// SIGHUP reads the configuration file again and makes what changed in it.
//
// Order of shutdown, so that nothing calls into a half-unloaded module:
// the link watch and the device files first (blocked reads end with ENODEV),
// then the poll loop (no frame, no tick any more), then the TAPs' driver
// side, then cleanup_module, then the real interfaces.
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "devdir.h"
#include "fusedev.h"
#include "ifreq.h"
#include "kernel/host.h"
#include "keyprint.h"
#include "link.h"
#include "log.h"
#include "loop.h"
#include "mtu.h"
#include "notify.h"
#include "plan.h"
#include "quv/quv_ioctl.h"
#include "setting_table.h"
#include "tap.h"
#include "wire.h"

namespace {

using quvlib::DEFAULT_DEV_DIR;
// The one interface the module binds (QUVMGMT_IOC_SET_IF).
constexpr const char* MODULE_IFNAME = "eth1";
// The device the module registers ("quv%d"): the first, with one quvd per
// network namespace.
constexpr const char* MODULE_DEVNAME = "quv0";

enum : int { EXIT_USAGE = 2, EXIT_LEAK = 3 };

struct Options {
    std::map<std::string, std::string> names; // module name -> host interface
    bool have_hwaddr = false;
    u8 hwaddr[6] = {};
    std::string dev_dir = DEFAULT_DEV_DIR;
    bool use_syslog = false;
    std::string config;            // the configuration file, or ""
    bool config_if_exists = false; // a missing one is no error
    bool accept_clear = false;     // clear data frames while encryption is on
    bool wire_xdp = false;         // --wire xdp
    bool have_wire = false;        // --wire given
    bool busy_poll = false;        // --busy-poll
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: quvd [OPTION]...\n"
                 "Runs the quv tunnel module on this host: quv0 as a TAP device, eth1 through\n"
                 "a packet socket, and the control devices as files under the device directory.\n"
                 "Runs in the foreground until SIGINT or SIGTERM; SIGHUP applies the\n"
                 "configuration file again. Must run as root.\n"
                 "\n"
                 "  --interface eth1=NAME  use the host interface NAME where the module asks for\n"
                 "                         eth1 (default: the interface named eth1)\n"
                 "  --hwaddr MAC           hardware address of quv0 (default: the module's own)\n"
                 "  --dev-dir DIR          where the device files quvmgmt, quvsec, quvhmb and\n"
                 "                         quvepdb appear (default: %s); it must be empty\n"
                 "                         and not a symbolic link, and is made when missing\n"
                 "                         (quvd removes at exit only what it made)\n"
                 "  --config FILE          apply the configuration FILE (as quvctl apply does,\n"
                 "                         and quv0's hwaddr and mtu) once the device files are\n"
                 "                         up, and again on SIGHUP; a bad FILE is refused before\n"
                 "                         anything starts, and on SIGHUP changes nothing\n"
                 "  --config-if-exists FILE  the same; without FILE quvd runs unconfigured\n"
                 "  --accept-clear         with encryption on, still deliver data frames that\n"
                 "                         arrive in clear (for a peer that still sends them)\n"
                 "  --wire packet|xdp      how eth1's frames are carried: a packet socket (the\n"
                 "                         default), or AF_XDP sockets for the tunnel frames\n"
                 "                         (quvd's XDP program on the interface; the packet\n"
                 "                         socket where the host refuses it)\n"
                 "  --busy-poll            the poll loop spins instead of sleeping, a processor\n"
                 "                         spent for a shorter round trip of lone frames\n"
                 "  --syslog               kernel log lines to syslog instead of stderr\n"
                 "  --foreground           stay in the foreground (the default)\n"
                 "  --version              show the version\n"
                 "  --help                 show this help\n"
                 "\n"
                 "One quvd per network namespace, each with its own device directory. Under\n"
                 "systemd (Type=notify) quvd says it is ready once the device files are up\n"
                 "and the configuration is applied.\n"
                 "Exit status: 0 after a signal, 1 on a start-up or run-time failure, 2 on bad\n"
                 "usage, 3 when the module left something behind at unload.\n",
                 DEFAULT_DEV_DIR);
}

// What the host kernel takes as an interface name.
bool valid_ifname(const std::string& n)
{
    return !n.empty() && n != "." && n != ".." && n.find_first_of("/: \t\n") == std::string::npos;
}

bool has_control_chars(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7f;
    });
}

// A word that getopt_long refused (c is its '?' or ':'), said here rather
// than by getopt, which would show the word raw: "quvd: unrecognized
// option '--x'" and the like.
void bad_option(int c, char** argv, const option* longopts)
{
    if (optopt > 0 && optopt < 256) {
        std::fprintf(stderr, "quvd: invalid option -- '%s'\n",
                     quvlib::printable(std::string(1, static_cast<char>(optopt))).c_str());
        return;
    }
    const std::string word = argv[optind - 1];
    const std::string name = word.rfind("--", 0) == 0 ? word.substr(2, word.find('=') - 2) : word;
    for (const option* lo = longopts; optopt && lo->name; ++lo)
        if (lo->val == optopt) {
            std::fprintf(stderr, "quvd: option '--%s' %s\n", lo->name,
                         c == ':' ? "requires an argument" : "doesn't allow an argument");
            return;
        }
    int matches = 0;
    for (const option* lo = longopts; lo->name; ++lo)
        matches += std::string_view(lo->name).substr(0, name.size()) == name;
    std::fprintf(stderr, "quvd: %s '%s'\n", matches > 1 ? "ambiguous option" : "unrecognized option",
                 quvlib::printable(word).c_str());
}

// 0 to run, or an exit status.
int parse_options(int argc, char** argv, Options& o)
{
    enum {
        OPT_INTERFACE = 256,
        OPT_HWADDR,
        OPT_DEV_DIR,
        OPT_CONFIG,
        OPT_CONFIG_IF_EXISTS,
        OPT_SYSLOG,
        OPT_ACCEPT_CLEAR,
        OPT_WIRE,
        OPT_BUSY_POLL,
        OPT_FOREGROUND,
        OPT_VERSION,
        OPT_HELP
    };
    static const option longopts[] = {
        {"interface", required_argument, nullptr, OPT_INTERFACE},
        {"hwaddr", required_argument, nullptr, OPT_HWADDR},
        {"dev-dir", required_argument, nullptr, OPT_DEV_DIR},
        {"config", required_argument, nullptr, OPT_CONFIG},
        {"config-if-exists", required_argument, nullptr, OPT_CONFIG_IF_EXISTS},
        {"syslog", no_argument, nullptr, OPT_SYSLOG},
        {"accept-clear", no_argument, nullptr, OPT_ACCEPT_CLEAR},
        {"wire", required_argument, nullptr, OPT_WIRE},
        {"busy-poll", no_argument, nullptr, OPT_BUSY_POLL},
        {"foreground", no_argument, nullptr, OPT_FOREGROUND},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":", longopts, nullptr)) != -1) {
        switch (c) {
        case OPT_INTERFACE: {
            std::string v = optarg;
            size_t eq = v.find('=');
            std::string from = eq == std::string::npos ? "" : v.substr(0, eq);
            std::string to = eq == std::string::npos ? "" : v.substr(eq + 1);
            if (from.empty() || to.empty()) {
                std::fprintf(stderr, "quvd: --interface wants NAME=HOSTNAME (e.g. eth1=enp3s0), got '%s'\n",
                             quvlib::printable(optarg).c_str());
                return EXIT_USAGE;
            }
            // The module binds eth1 and nothing else: any other mapping
            // would never be used.
            if (from != MODULE_IFNAME) {
                std::fprintf(stderr, "quvd: --interface: the module uses only %s, never '%s'\n", MODULE_IFNAME,
                             quvlib::printable(from).c_str());
                return EXIT_USAGE;
            }
            if (to.size() > quvlib::IF_NAME_MAX) {
                std::fprintf(stderr, "quvd: --interface: host interface name '%s' is longer than %d characters\n",
                             quvlib::printable(to).c_str(), static_cast<int>(quvlib::IF_NAME_MAX));
                return EXIT_USAGE;
            }
            if (!valid_ifname(to)) {
                std::fprintf(stderr, "quvd: --interface: '%s' is not an interface name\n",
                             quvlib::printable(to).c_str());
                return EXIT_USAGE;
            }
            o.names[from] = to;
            break;
        }
        case OPT_HWADDR: {
            const std::optional<quvlib::Mac> mac = quvlib::parse_mac(optarg);
            if (!mac) {
                std::fprintf(stderr,
                             "quvd: --hwaddr wants six pairs of hex digits separated by ':' or '-', like "
                             "02:00:00:00:00:01, got '%s'\n",
                             quvlib::printable(optarg).c_str());
                return EXIT_USAGE;
            }
            std::memcpy(o.hwaddr, mac->data(), sizeof o.hwaddr);
            if (const std::string why = quvlib::hwaddr_problem(*mac); !why.empty()) {
                std::fprintf(stderr, "quvd: --hwaddr %s is %s; quv0 needs a unicast one\n", optarg, why.c_str());
                return EXIT_USAGE;
            }
            o.have_hwaddr = true;
            break;
        }
        case OPT_DEV_DIR:
            if (!*optarg) {
                std::fprintf(stderr, "quvd: --dev-dir wants a directory\n");
                return EXIT_USAGE;
            }
            o.dev_dir = optarg;
            // The name goes into every message about the directory.
            if (has_control_chars(o.dev_dir)) {
                std::fprintf(stderr,
                             "quvd: --dev-dir '%s' holds control characters; a device directory's name may not\n",
                             quvlib::printable_path(o.dev_dir).c_str());
                return EXIT_USAGE;
            }
            while (o.dev_dir.size() > 1 && o.dev_dir.back() == '/')
                o.dev_dir.pop_back();
            break;
        case OPT_CONFIG:
        case OPT_CONFIG_IF_EXISTS:
            if (!o.config.empty()) {
                std::fprintf(stderr, "quvd: one configuration file only (--config or --config-if-exists, once)\n");
                return EXIT_USAGE;
            }
            if (!*optarg) {
                std::fprintf(stderr, "quvd: --%s wants a file\n", c == OPT_CONFIG ? "config" : "config-if-exists");
                return EXIT_USAGE;
            }
            o.config = optarg;
            o.config_if_exists = c == OPT_CONFIG_IF_EXISTS;
            break;
        case OPT_ACCEPT_CLEAR:
            o.accept_clear = true;
            break;
        case OPT_WIRE:
            if (std::strcmp(optarg, "packet") != 0 && std::strcmp(optarg, "xdp") != 0) {
                std::fprintf(stderr, "quvd: --wire wants packet or xdp, got '%s'\n",
                             quvlib::printable_path(optarg).c_str());
                return EXIT_USAGE;
            }
            o.wire_xdp = std::strcmp(optarg, "xdp") == 0;
            o.have_wire = true;
            break;
        case OPT_BUSY_POLL:
            o.busy_poll = true;
            break;
        case OPT_SYSLOG:
            o.use_syslog = true;
            break;
        case OPT_FOREGROUND:
            break;
        case OPT_VERSION:
            std::printf("quvd (quv) %s\n", QUV_VERSION);
            return -1;
        case OPT_HELP:
            usage(stdout);
            return -1;
        default:
            bad_option(c, argv, longopts);
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "quvd: unexpected argument '%s'\n", quvlib::printable(argv[optind]).c_str());
        usage(stderr);
        return EXIT_USAGE;
    }
    return 0;
}

// The host offers the device: path opens and is a character device.
bool can_open(const char* path, const char* what)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "quvd: no %s: cannot open %s: %s\n", what, path, strerror(errno));
        return false;
    }
    struct stat st {};
    bool chr = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    close(fd);
    if (!chr)
        std::fprintf(stderr, "quvd: no %s: %s is not a character device\n", what, path);
    return chr;
}

bool host_checks()
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "quvd: must run as root\n");
        return false;
    }
    return can_open("/dev/net/tun", "TUN/TAP support") && can_open("/dev/fuse", "FUSE support");
}

// The link watch tells the main thread that the interface to bind may be
// there now.
int sig_link() { return SIGRTMIN; }

// Signals are taken by the main thread alone (sigwait); every thread
// inherits the blocked set.
sigset_t blocked_signals()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    sigaddset(&s, SIGUSR1); // wakes the FUSE loop to stop
    sigaddset(&s, SIGUSR2); // the FUSE loop ended, or quv0 went, from outside
    sigaddset(&s, sig_link());
    return s;
}

// Reads and checks the configuration file: false (with the reason said)
// when it cannot be used. A file that --config-if-exists names and that
// does not exist leaves an empty plan and *missing set.
bool load_config(const Options& o, quvlib::Plan* plan, bool* missing)
{
    *missing = false;
    if (o.config.empty())
        return true;
    struct stat st {};
    if (o.config_if_exists && stat(o.config.c_str(), &st) < 0 && errno == ENOENT) {
        *missing = true;
        return true;
    }
    std::string err;
    if (!quvlib::load_config(o.config, plan, &err)) {
        std::fprintf(stderr, "quvd: configuration: %s\n", err.c_str());
        return false;
    }
    return true;
}

// What quvd made from the configuration file, so that a reload makes only
// what changed: a key installed again would start its packet numbers again
// (README, "Security"). Main thread only, but for bind_pending.
struct Applied {
    // Per setting made through the device files (a debug level per
    // module): the command and argument last made. Never the key's.
    std::map<std::string, std::vector<u8>> made;
    // The installed key's fingerprint (keyprint.h), valid while
    // fusedev_key_changes() is still key_changes.
    bool have_key = false;
    u8 key_print[KEYPRINT_LEN] = {};
    unsigned key_changes = 0;
    u32 mtu = 0; // quv0's MTU as last set from the file; 0: never
    // What the file said of hwaddr when quv0 was made, and whether
    // --hwaddr took its place (then the file's never counts).
    std::optional<quvlib::Mac> start_hwaddr;
    bool cmdline_hwaddr = false;
    // The same for wire (how eth1 is carried), chosen as quvd starts.
    std::optional<bool> start_wire_xdp;
    bool cmdline_wire = false;
    std::string eth1_host; // set before the link watch starts
    std::string dev_dir;
    pthread_t main_thread{};
    // bind = on while the interface is not there: bound when it appears,
    // and then remembered as made with this value.
    std::atomic<bool> bind_pending{false};
    std::vector<u8> pending_bind;
    bool bind_failure_said = false; // while pending, one failure line
};
Applied gApplied;

// The name under which a step's effect is remembered, and its value.
std::string target_of(const quvlib::Step& step)
{
    if (step.cmd == RADIODRVR_IOC_SET_DEBUG_LEVEL && step.arg.size() >= sizeof(s32)) {
        s32 module;
        std::memcpy(&module, step.arg.data(), sizeof module);
        return "debug " + std::to_string(module);
    }
    return step.setting;
}

std::vector<u8> value_of(const quvlib::Step& step)
{
    std::vector<u8> v(reinterpret_cast<const u8*>(&step.cmd), reinterpret_cast<const u8*>(&step.cmd + 1));
    v.insert(v.end(), step.arg.begin(), step.arg.end());
    return v;
}

// One device call on the file at dev_dir/device, with fds holding the open
// ones. 0, or -errno with *open_failed telling whether the open failed.
int device_call(std::map<std::string, int>& fds, const std::string& dev_dir, const char* device, unsigned long cmd,
                const void* arg, bool* open_failed)
{
    int& fd = fds.emplace(device, -1).first->second;
    if (fd < 0)
        fd = open((dev_dir + "/" + device).c_str(), O_RDWR | O_CLOEXEC);
    *open_failed = fd < 0;
    if (fd < 0)
        return -errno;
    return ioctl(fd, cmd, const_cast<void*>(arg)) < 0 ? -errno : 0;
}

void close_all(std::map<std::string, int>& fds)
{
    for (auto& [name, fd] : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

// The bind that waits for the interface, when it is there now: 1 when
// bound, 0 when it is still not there, -1 on a failure (said).
int bind_if_there()
{
    if (quvlib::if_index(gApplied.eth1_host.c_str()) == 0)
        return 0;
    const quvlib::SettingDef& bind = quvlib::setting_def(quvlib::SettingId::BIND);
    std::map<std::string, int> fds;
    bool open_failed;
    const int rc = device_call(fds, gApplied.dev_dir, bind.device, bind.call.cmd, nullptr, &open_failed);
    close_all(fds);
    if (rc < 0) {
        // Every later link message of the interface tries again.
        if (!gApplied.bind_failure_said)
            host_err("%s (%s) is there now, but binding it failed: %s: %s (tried again as it changes)", MODULE_IFNAME,
                     gApplied.eth1_host.c_str(), open_failed ? "open" : bind.call.name, strerror(-rc));
        gApplied.bind_failure_said = true;
        return -1;
    }
    gApplied.bind_pending = false;
    gApplied.made["bind"] = gApplied.pending_bind;
    host_info("%s (%s) is there now: bound", MODULE_IFNAME, gApplied.eth1_host.c_str());
    return 1;
}

// Makes the plan's calls for quvd: on the device files, as quvctl apply
// does (and so through the same files, with the same effects), but for
// what quvd made before with the same value (nothing, at start), and a key
// that is still the one it installed. A bind whose interface is not there
// waits for it.
class QuvdCaller : public quvlib::PlanCaller {
public:
    QuvdCaller(const quvlib::Plan& plan, const std::string& dev_dir) : plan_(plan), dev_dir_(dev_dir) {}
    ~QuvdCaller() override
    {
        explicit_bzero(print_, sizeof print_);
        close_all(fds_);
    }

    int made = 0, kept = 0;

    bool before(const quvlib::Step& step, size_t) override
    {
        key_ = step.cmd == QUVSEC_IOC_SET_KEY;
        target_ = target_of(step);
        value_.clear();
        explicit_bzero(print_, sizeof print_);
        printed_ = false;
        if (key_) {
            printed_ = step.arg.size() >= sizeof quvsec_key{}.key &&
                       keyprint(step.arg.data(), sizeof quvsec_key{}.key, print_);
            if (printed_ && gApplied.have_key && gApplied.key_changes == fusedev_key_changes() &&
                std::memcmp(print_, gApplied.key_print, sizeof print_) == 0) {
                ++kept;
                explicit_bzero(print_, sizeof print_);
                return false;
            }
        } else {
            value_ = value_of(step);
            auto it = gApplied.made.find(target_);
            if (it != gApplied.made.end() && it->second == value_) {
                ++kept;
                return false;
            }
        }
        if (step.cmd == QUVMGMT_IOC_SET_IF && quvlib::if_index(gApplied.eth1_host.c_str()) == 0) {
            // Pending first, so that an interface that appears meanwhile
            // is not missed (the link watch looks at the flag).
            const bool was = gApplied.bind_pending.exchange(true);
            if (quvlib::if_index(gApplied.eth1_host.c_str()) == 0) {
                if (!was) {
                    host_info("%s (%s) is not there; binding when it appears", MODULE_IFNAME,
                              gApplied.eth1_host.c_str());
                    gApplied.bind_failure_said = false;
                }
                gApplied.made.erase(target_);
                gApplied.pending_bind = value_;
                return false;
            }
        }
        if (step.cmd == QUVMGMT_IOC_REMOVE_IF && gApplied.bind_pending.exchange(false)) {
            // Never bound: nothing to unbind.
            host_info("%s (%s): bind = off; no longer waiting for it", MODULE_IFNAME, gApplied.eth1_host.c_str());
            gApplied.made[target_] = value_;
            ++made;
            return false;
        }
        return true;
    }

    bool call(const quvlib::Step& step, size_t) override
    {
        const unsigned changes_before = fusedev_key_changes();
        const void* arg = step.arg.empty() ? nullptr : step.arg.data();
        bool open_failed;
        const int err = device_call(fds_, dev_dir_, step.device, step.cmd, arg, &open_failed);
        if (err < 0) {
            const std::string path = dev_dir_ + "/" + step.device;
            host_err("%s:%d: %s: %s on %s: %s", quvlib::printable_path(plan_.path).c_str(), step.line,
                     step.setting.c_str(), open_failed ? "open" : step.cmd_name, path.c_str(), strerror(-err));
            if (key_)
                gApplied.have_key = false; // the installed key is not known
            explicit_bzero(print_, sizeof print_);
            return false;
        }
        ++made;
        if (key_) {
            // Another key call at the same moment makes it unknown which
            // key is installed: the next reload installs the file's.
            gApplied.have_key = printed_ && fusedev_key_changes() == changes_before + 1;
            gApplied.key_changes = changes_before + 1;
            std::memcpy(gApplied.key_print, print_, sizeof print_);
            explicit_bzero(print_, sizeof print_);
            host_info("%s:%d: key installed: packet numbers begin again at 1 under it (a key used before "
                      "repeats its nonces: README, \"Security\")",
                      plan_.path.c_str(), step.line);
        } else {
            gApplied.made[target_] = std::move(value_);
        }
        if (step.cmd == QUVMGMT_IOC_SET_IF)
            gApplied.bind_pending = false;
        return true;
    }

    void close() { close_all(fds_); }

private:
    const quvlib::Plan& plan_;
    const std::string& dev_dir_;
    std::map<std::string, int> fds_;
    // The step between before and call.
    bool key_ = false;
    std::string target_;
    std::vector<u8> value_;
    u8 print_[KEYPRINT_LEN] = {};
    bool printed_ = false;
};

// Runs the plan through QuvdCaller, then sets quv0's MTU. 0, or -1 with
// the failing line said.
int apply_config(const quvlib::Plan& plan, const std::string& dev_dir, bool reload)
{
    QuvdCaller caller(plan, dev_dir);
    int rc = quvlib::run_plan(plan, caller) < plan.steps.size() ? -1 : 0;
    int& made = caller.made;
    int& kept = caller.kept;
    caller.close();
    if (rc == 0 && plan.mtu.line && plan.mtu.value != gApplied.mtu) {
        u32 now = 0;
        if (const int err = mtu_set(plan.mtu.value, &now); err < 0) {
            host_err("%s:%d: mtu: cannot set %s's MTU to %u: %s", quvlib::printable_path(plan.path).c_str(),
                     plan.mtu.line, MODULE_DEVNAME, plan.mtu.value, strerror(-err));
            rc = -1;
        } else {
            gApplied.mtu = plan.mtu.value;
            ++made;
        }
    } else if (rc == 0 && plan.mtu.line) {
        ++kept;
    }
    if (reload) {
        const std::optional<quvlib::Mac> hw =
            plan.hwaddr.line ? std::optional<quvlib::Mac>(plan.hwaddr.value) : std::nullopt;
        if (hw != gApplied.start_hwaddr && !gApplied.cmdline_hwaddr)
            host_warn("%s:%d: hwaddr: %s's address is set only as quvd starts: restart quvd for it", plan.path.c_str(),
                      plan.hwaddr.line, MODULE_DEVNAME);
        const std::optional<bool> wire = plan.wire_xdp.line ? std::optional<bool>(plan.wire_xdp.value) : std::nullopt;
        if (wire != gApplied.start_wire_xdp && !gApplied.cmdline_wire)
            host_warn("%s:%d: wire: how %s is carried is chosen only as quvd starts: restart quvd for it",
                      quvlib::printable_path(plan.path).c_str(), plan.wire_xdp.line, MODULE_IFNAME);
        if (rc == 0)
            host_info("reloaded %s: %d made, %d unchanged", plan.path.c_str(), made, kept);
        else
            host_err("reload of %s stopped there: the settings before that line were made",
                     quvlib::printable_path(plan.path).c_str());
    } else if (rc == 0 && (!plan.steps.empty() || plan.mtu.line || plan.hwaddr.line || plan.wire_xdp.line)) {
        host_info("applied %s", quvlib::printable_path(plan.path).c_str());
    }
    return rc;
}

// SIGHUP: reads the file again; a bad one changes nothing.
void reload(const Options& o)
{
    if (o.config.empty()) {
        host_info("SIGHUP: no configuration file (--config) to reload");
        return;
    }
    notify_service_manager("RELOADING=1");
    quvlib::Plan plan;
    bool missing = false;
    std::string err;
    struct stat st {};
    if (o.config_if_exists && stat(o.config.c_str(), &st) < 0 && errno == ENOENT)
        missing = true;
    if (missing)
        host_info("SIGHUP: %s does not exist: nothing to reload; the running settings stay", o.config.c_str());
    else if (!quvlib::load_config(o.config, &plan, &err))
        host_err("SIGHUP: reload refused: %s; the running settings stay", err.c_str());
    else
        (void)apply_config(plan, fusedev_dir(), true);
    notify_service_manager("READY=1");
}

// --accept-clear, through the management device as quvctl would set it,
// before the configuration (which may switch encryption on). 0 or -1, said.
int set_accept_clear(const std::string& dev_dir)
{
    const quvlib::SettingDef& accept = quvlib::setting_def(quvlib::SettingId::ACCEPT_CLEAR);
    const std::string path = dev_dir + "/" + accept.device;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    u8 on = 1;
    const int rc = fd < 0 ? -1 : ioctl(fd, accept.call.cmd, &on);
    const int err = errno;
    if (fd >= 0)
        close(fd);
    if (rc < 0) {
        host_err("--accept-clear: %s on %s: %s", fd < 0 ? "open" : accept.call.name, path.c_str(), strerror(err));
        return -1;
    }
    host_warn("clear data frames are accepted while encryption is on (--accept-clear)");
    return 0;
}

// Unloads the module and checks what it left behind; the exit status.
int unload(int status)
{
    link_watch_stop();
    fusedev_stop();
    loop_stop();
    tap_stop();
    cleanup_module();
    log_flush();
    wire_shutdown();
    std::string leak = kernel_leak_report();
    if (!leak.empty()) {
        host_err("leak at unload: the module left %s", leak.c_str());
        return EXIT_LEAK;
    }
    return status;
}

// `ip link set quv0 down` closes the driver as on a unit; an eth1 made
// again is taken again, and its carrier is quv0's.
void link_changed(const LinkChange& c)
{
    tap_link_changed(c);
    wire_link_changed(c);
    if (!c.removed)
        mtu_link_changed(c.name, c.mtu);
    if (!c.removed && gApplied.bind_pending && gApplied.eth1_host == c.name)
        pthread_kill(gApplied.main_thread, sig_link());
}

} // namespace

int main(int argc, char** argv)
{
    // The key passes through quvd's memory (the configuration's plan, the
    // module's key store): no core file may hold it.
    if (!quvlib::forbid_core_dumps())
        std::fprintf(stderr, "quvd: warning: cannot turn core dumps off: %s\n", strerror(errno));
    Options o;
    int rc = parse_options(argc, argv, o);
    if (rc)
        return rc < 0 ? 0 : rc;
    if (!host_checks())
        return 1;
    quvlib::Plan config;
    bool config_missing = false;
    if (!load_config(o, &config, &config_missing))
        return 1;

    sigset_t sigs = blocked_signals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    log_starting();
    log_init(o.use_syslog);
    if (loop_init() < 0) {
        log_start_failed();
        return 1;
    }
    if (config_missing)
        host_info("%s does not exist: running unconfigured", quvlib::printable_path(o.config).c_str());
    const auto eth1 = o.names.find(MODULE_IFNAME);
    const std::string eth1_host = eth1 != o.names.end() ? eth1->second : MODULE_IFNAME;
    gApplied.eth1_host = eth1_host;
    gApplied.main_thread = pthread_self();
    // It may appear later (a veth or an adapter made after quvd): only
    // binding needs it.
    if (quvlib::if_index(eth1_host.c_str()) == 0)
        host_warn("no host interface %s (for %s) in this network namespace: quvctl bind fails until it appears",
                  eth1_host.c_str(), MODULE_IFNAME);
    if (fusedev_mount(o.dev_dir, eth1_host) < 0) {
        log_start_failed();
        return 1;
    }
    gApplied.dev_dir = fusedev_dir();
    tap_install();
    // eth1's wire: the command line's, else the file's.
    gApplied.cmdline_wire = o.have_wire;
    bool wire_xdp = o.wire_xdp;
    if (config.wire_xdp.line) {
        gApplied.start_wire_xdp = config.wire_xdp.value;
        if (o.have_wire)
            host_info("%s:%d: wire: --wire is used instead", quvlib::printable_path(config.path).c_str(),
                      config.wire_xdp.line);
        else
            wire_xdp = config.wire_xdp.value;
    }
    wire_install(o.names, wire_xdp);
    init_module();
    loop_set_busy_poll(o.busy_poll);
    loop_start();
    // quv0's address is set as it is made: the command line's, else the
    // file's.
    gApplied.cmdline_hwaddr = o.have_hwaddr;
    if (config.hwaddr.line) {
        gApplied.start_hwaddr = config.hwaddr.value;
        if (o.have_hwaddr)
            host_info("%s:%d: hwaddr: --hwaddr is used instead", config.path.c_str(), config.hwaddr.line);
        else
            std::memcpy(o.hwaddr, config.hwaddr.value.data(), sizeof o.hwaddr);
    }
    if (((o.have_hwaddr || config.hwaddr.line) && tap_set_hwaddr(o.hwaddr) < 0) || tap_finish() < 0) {
        log_start_failed();
        return unload(1);
    }
    // Without it quvd still runs; link changes just do not reach the driver.
    (void)link_watch_start(link_changed);
    mtu_watch_start(MODULE_DEVNAME, eth1_host);
    fusedev_start();
    if (o.accept_clear && set_accept_clear(fusedev_dir()) < 0) {
        log_start_failed();
        return unload(1);
    }
    const int applied = apply_config(config, fusedev_dir(), false);
    config.clear(); // the key is the module's now
    if (applied < 0) {
        log_start_failed();
        return unload(1);
    }
    log_started();
    host_info("running: device files in %s", o.dev_dir.c_str());
    notify_service_manager("READY=1");

    int status = 0;
    sigset_t wait_for;
    sigemptyset(&wait_for);
    sigaddset(&wait_for, SIGINT);
    sigaddset(&wait_for, SIGTERM);
    sigaddset(&wait_for, SIGHUP);
    sigaddset(&wait_for, SIGUSR2);
    sigaddset(&wait_for, sig_link());
    // Between signals, the memory that the allocator holds free goes back
    // to the system now and then: a burst (a flood's halves kept for their
    // partners, a queue that filled) leaves free holes between the buffers
    // that outlive it, which malloc keeps mapped, so the resident size
    // would creep up over hours with nothing allocated.
    const timespec trim_every{30, 0};
    for (;;) {
        const int sig = sigtimedwait(&wait_for, nullptr, &trim_every);
        if (sig < 0) {
            if (errno == EAGAIN) {
                (void)malloc_trim(0);
                // In case the link watch could not start.
                if (gApplied.bind_pending)
                    (void)bind_if_there();
            }
            continue;
        }
        if (sig == SIGHUP) {
            reload(o);
            continue;
        }
        if (sig == sig_link()) {
            if (gApplied.bind_pending)
                (void)bind_if_there();
            continue;
        }
        if (sig == SIGUSR2) {
            if (tap_removed()) {
                host_err("%s was removed from the host; stopping", MODULE_DEVNAME);
            } else if (fusedev_ended()) {
                host_err("the device files at %s were unmounted; stopping", o.dev_dir.c_str());
            } else {
                continue;
            }
            status = 1;
        } else {
            host_info("%s: unloading", strsignal(sig));
        }
        break;
    }
    notify_service_manager("STOPPING=1");
    return unload(status);
}
