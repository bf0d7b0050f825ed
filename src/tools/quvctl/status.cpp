// status: the module's status entry as quvd serves it (DIR/status, "name
// value" lines), formatted for a person or as JSON. Names the module does
// not give are left out of the one and null in the other.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "args.h"
#include "common.h"
#include "device.h"
#include "io.h"
#include "quv_ioctl.h"
#include "quvconf.h"
#include "signals.h"

namespace quvctl {

namespace {

using StatusLines = std::map<std::string, std::string>;

StatusLines read_status(const Ctx& ctx)
{
    check_dev_dir(ctx);
    const std::string path = ctx.dev_dir + "/status";
    int fd, err;
    {
        QuvdCall call(no_answer_message(ctx, "open " + path));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        err = errno;
    }
    if (fd < 0)
        fail(ctx.command + ": open " + path + ": " + errno_text(err) + hint(ctx, err, Op::Open));
    // Each of the calls waits for quvd: a close hands it the file's flush.
    auto close_fd = [&] {
        QuvdCall call(no_answer_message(ctx, "close " + path));
        ::close(fd);
    };
    std::string text;
    try {
        QuvdCall call(no_answer_message(ctx, "read " + path));
        Bytes raw = read_fd(fd, 1 << 20, ctx.command + ": read " + path);
        text.assign(raw.begin(), raw.end());
    } catch (...) {
        close_fd();
        throw;
    }
    close_fd();
    StatusLines lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            lines.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return lines;
}

struct StatusView {
    const StatusLines& s;

    const std::string* get(const std::string& name) const
    {
        auto it = s.find(name);
        return it == s.end() ? nullptr : &it->second;
    }
    std::string text(const std::string& name) const
    {
        const std::string* v = get(name);
        return v ? *v : "?";
    }
    bool is_number(const std::string& name) const
    {
        const std::string* v = get(name);
        return v && !v->empty() && v->find_first_not_of("-0123456789") == std::string::npos;
    }
    // JSON values.
    std::string num(const std::string& name) const { return is_number(name) ? *get(name) : "null"; }
    std::string flag(const std::string& name, const char* yes) const
    {
        const std::string* v = get(name);
        return !v ? "null" : *v == yes ? "true" : "false";
    }
    std::string str(const std::string& name) const
    {
        const std::string* v = get(name);
        if (!v || *v == "-")
            return "null";
        return json_string(*v);
    }
};

constexpr const char* STATUS_DEVICES[] = {QUV_DEV_MGMT, QUV_DEV_SEC, QUV_DEV_HMB, QUV_DEV_EPDB};

void print_status_json(const StatusView& v)
{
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
        devices +=
            (devices.size() > 1 ? ", \"" : "\"") + std::string(d) + "\": {\"open\": " + v.num(std::string(d) + "_open");
        if (v.get(std::string(d) + "_queued"))
            devices += ", \"queued\": " + v.num(std::string(d) + "_queued");
        devices += "}";
    }
    devices += "}";
    const std::string rxtx[] = {
        counts("quv0_rx_", {{"packets", "packets"}, {"bytes", "bytes"}, {"dropped", "dropped"}, {"errors", "errors"}}),
        counts("quv0_tx_", {{"packets", "packets"}, {"bytes", "bytes"}, {"dropped", "dropped"}, {"errors", "errors"}})};
    std::printf(
        "{\n"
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
        counts("ccmp_", {{"protected", "tx_protected"},
                         {"checked", "rx_checked"},
                         {"previous_key", "rx_previous_key"},
                         {"check_failed", "rx_check_failed"}})
            .c_str(),
        counts("lzo_", {{"compressed", "tx_compressed"},
                        {"uncompressed", "tx_uncompressed"},
                        {"decompressed", "rx_decompressed"},
                        {"failed", "rx_failed"}})
            .c_str(),
        counts("frag_", {{"sent", "sent"}, {"joined", "joined"}, {"expired", "expired"}, {"dropped", "dropped"}})
            .c_str(),
        v.num("endpoints").c_str(), devices.c_str());
}

void print_status_text(const StatusView& v)
{
    auto row = [](const char* label, const std::string& value) { std::printf("  %-14s %s\n", label, value.c_str()); };
    auto key = [&](const std::string& k) {
        if (v.text(k + "_installed") != "yes")
            return std::string("none");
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
    if (const std::string* host = v.get("host_interface"); host && iface != "-")
        iface += " (host " + *host + ")";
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
        if (v.get(std::string(d) + "_queued"))
            use += ", " + v.text(std::string(d) + "_queued") + " waiting";
        row(d, use);
    }
}

const OptSpec STATUS_OPTS[] = {{"json", false}};

} // namespace

int cmd_status(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, STATUS_OPTS, 0, 0);
    StatusLines lines = read_status(ctx);
    StatusView v{lines};
    if (p.has("json"))
        print_status_json(v);
    else
        print_status_text(v);
    return 0;
}

} // namespace quvctl
