// quvd: runs the quv module on a Linux host. Start-up checks what the host
// must offer (and reads and checks the configuration file, when given),
// mounts the device files, loads the module (which registers quv0, given a
// TAP here), applies the configuration through the device files, tells the
// service manager it is ready and serves until SIGINT or SIGTERM; then it
// unloads the module, checks that the module left nothing behind and exits.
//
// Order of shutdown, so that nothing calls into a half-unloaded module:
// the link watch and the device files first (blocked reads end with EINTR),
// then the poll loop (no frame, no tick any more), then the TAPs' driver
// side, then cleanup_module, then the real interfaces.
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "fusedev.h"
#include "kernel/host.h"
#include "link.h"
#include "log.h"
#include "packet.h"
#include "loop.h"
#include "mtu.h"
#include "notify.h"
#include "quvconf.h"
#include "tap.h"

namespace {

constexpr const char* DEFAULT_DEV_DIR = "/run/quv";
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
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: quvd [OPTION]...\n"
                 "Runs the quv tunnel module on this host: quv0 as a TAP device, eth1 through\n"
                 "a packet socket, and the control devices as files under the device directory.\n"
                 "Runs in the foreground until SIGINT or SIGTERM; must run as root.\n"
                 "\n"
                 "  --interface eth1=NAME  use the host interface NAME where the module asks for\n"
                 "                         eth1 (default: the interface named eth1)\n"
                 "  --hwaddr MAC           hardware address of quv0 (default: the module's own)\n"
                 "  --dev-dir DIR          where the device files quvmgmt, quvsec, quvhmb and\n"
                 "                         quvepdb appear (default: %s); it must be empty,\n"
                 "                         and is made (and removed at exit) when missing\n"
                 "  --config FILE          apply the configuration FILE (as quvctl apply does)\n"
                 "                         once the device files are up; a bad FILE is refused\n"
                 "                         before anything starts\n"
                 "  --config-if-exists FILE  the same, and a FILE that does not exist is skipped\n"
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
        {"foreground", no_argument, nullptr, OPT_FOREGROUND},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case OPT_INTERFACE: {
            std::string v = optarg;
            size_t eq = v.find('=');
            std::string from = eq == std::string::npos ? "" : v.substr(0, eq);
            std::string to = eq == std::string::npos ? "" : v.substr(eq + 1);
            if (from.empty() || to.empty()) {
                std::fprintf(stderr, "quvd: --interface wants NAME=HOSTNAME (e.g. eth1=enp3s0), got '%s'\n", optarg);
                return EXIT_USAGE;
            }
            // The module binds eth1 and nothing else: any other mapping
            // would never be used.
            if (from != MODULE_IFNAME) {
                std::fprintf(stderr, "quvd: --interface: the module uses only %s, never '%s'\n", MODULE_IFNAME,
                             from.c_str());
                return EXIT_USAGE;
            }
            if (to.size() >= IFNAMSIZ) {
                std::fprintf(stderr, "quvd: --interface: host interface name '%s' is longer than %d characters\n",
                             to.c_str(), IFNAMSIZ - 1);
                return EXIT_USAGE;
            }
            if (!valid_ifname(to)) {
                std::fprintf(stderr, "quvd: --interface: '%s' is not an interface name\n", to.c_str());
                return EXIT_USAGE;
            }
            o.names[from] = to;
            break;
        }
        case OPT_HWADDR: {
            const std::optional<quvconf::Mac> mac = quvconf::parseMac(optarg);
            if (!mac) {
                std::fprintf(stderr,
                             "quvd: --hwaddr wants six pairs of hex digits separated by ':' or '-', like "
                             "02:00:00:00:00:01, got '%s'\n",
                             optarg);
                return EXIT_USAGE;
            }
            std::memcpy(o.hwaddr, mac->data(), sizeof o.hwaddr);
            if (o.hwaddr[0] & 1) {
                std::fprintf(stderr, "quvd: --hwaddr %s is a multicast address; quv0 needs a unicast one\n", optarg);
                return EXIT_USAGE;
            }
            if (!(o.hwaddr[0] | o.hwaddr[1] | o.hwaddr[2] | o.hwaddr[3] | o.hwaddr[4] | o.hwaddr[5])) {
                std::fprintf(stderr, "quvd: --hwaddr %s is the all-zero address; quv0 needs a unicast one\n", optarg);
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
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "quvd: unexpected argument '%s'\n", argv[optind]);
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
    return s;
}

// Reads and checks the configuration file before anything starts: false
// (with the reason said) when it cannot be used. A file that
// --config-if-exists names and that does not exist leaves an empty plan.
bool load_config(const Options& o, quvconf::Plan* plan)
{
    if (o.config.empty())
        return true;
    struct stat st {};
    if (o.config_if_exists && stat(o.config.c_str(), &st) < 0 && errno == ENOENT)
        return true;
    std::string err;
    if (!quvconf::load(o.config, plan, &err)) {
        std::fprintf(stderr, "quvd: configuration: %s\n", err.c_str());
        return false;
    }
    return true;
}

// Makes the plan's calls on the device files, as quvctl apply does (and
// so through the same files, with the same effects). 0, or -1 with the
// failing line said.
int apply_config(const quvconf::Plan& plan, const std::string& dev_dir)
{
    std::map<std::string, int> fds;
    int rc = 0;
    for (const quvconf::Step& step : plan.steps) {
        int& fd = fds.emplace(step.device, -1).first->second;
        const std::string path = dev_dir + "/" + step.device;
        if (fd < 0)
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* arg = step.arg.empty() ? nullptr : const_cast<u8*>(step.arg.data());
        if (fd < 0 || ioctl(fd, step.cmd, arg) < 0) {
            host_err("%s:%d: %s: %s on %s: %s", plan.path.c_str(), step.line, step.setting.c_str(),
                     fd < 0 ? "open" : step.cmdName, path.c_str(), strerror(errno));
            rc = -1;
            break;
        }
    }
    for (auto& [name, fd] : fds)
        if (fd >= 0)
            close(fd);
    if (rc == 0 && !plan.steps.empty())
        host_info("applied %s", plan.path.c_str());
    return rc;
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
    packet_shutdown();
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
    packet_link_changed(c);
    if (!c.removed)
        mtu_link_changed(c.name, c.mtu);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int rc = parse_options(argc, argv, o);
    if (rc)
        return rc < 0 ? 0 : rc;
    if (!host_checks())
        return 1;
    quvconf::Plan config;
    if (!load_config(o, &config))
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
    const auto eth1 = o.names.find(MODULE_IFNAME);
    const std::string eth1_host = eth1 != o.names.end() ? eth1->second : MODULE_IFNAME;
    // It may appear later (a veth or an adapter made after quvd): only
    // binding needs it.
    if (if_nametoindex(eth1_host.c_str()) == 0)
        host_warn("no host interface %s (for %s) in this network namespace: quvctl bind fails until it appears",
                  eth1_host.c_str(), MODULE_IFNAME);
    if (fusedev_mount(o.dev_dir, eth1_host) < 0) {
        log_start_failed();
        return 1;
    }
    tap_install();
    packet_install(o.names);
    init_module();
    loop_start();
    if ((o.have_hwaddr && tap_set_hwaddr(o.hwaddr) < 0) || tap_finish() < 0) {
        log_start_failed();
        return unload(1);
    }
    // Without it quvd still runs; link changes just do not reach the driver.
    (void)link_watch_start(link_changed);
    mtu_watch_start(MODULE_DEVNAME, eth1_host);
    fusedev_start();
    const int applied = apply_config(config, o.dev_dir);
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
    // Between signals, the memory that the allocator holds free goes back
    // to the system now and then: a burst (a flood's halves kept for their
    // partners, a queue that filled) leaves free holes between the buffers
    // that outlive it, which malloc keeps mapped, so the resident size
    // would creep up over hours with nothing allocated.
    const timespec trim_every{30, 0};
    for (;;) {
        const int sig = sigtimedwait(&wait_for, nullptr, &trim_every);
        if (sig < 0) {
            if (errno == EAGAIN)
                (void)malloc_trim(0);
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
