// status: the status file as quvd serves it (DIR/status, "name value"
// lines: the module's status entry and quvd's part), formatted for a person
// or as JSON. The three views share their names: a JSON field's path joined
// by "_" is the file's name for it, and the text shows the same words.
// Names the file does not give are "?" in the one and null in the other.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "common.h"
#include "config.h"
#include "devdir.h"
#include "device.h"
#include "io.h"
#include "quv/quv_ioctl.h"
#include "signals.h"

namespace quvctl {

namespace {

using StatusLines = std::map<std::string, std::string>;

// Opens, reads and closes the file in separate steps, then splits its text into a name-to-value
// map. Nothing is interpreted here: values stay as text, and a name the file lacks is simply
// absent from the map, which StatusView and json_value rely on.
StatusLines read_status(const Ctx& ctx)
{
    check_dev_dir(ctx);
    const std::string path = ctx.dev_dir + "/" + quvlib::DEVDIR_STATUS;
    int fd, err;
    {
        QuvdCall call(no_answer_message(ctx, "open " + path));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        // Saved while call is still alive, since its destructor runs at the end of this block and
        // may change errno before the message below is built.
        err = errno;
    }
    // Nothing after this tests fd again, so the code below relies on fail not returning.
    if (fd < 0)
        fail(ctx.command + ": open " + path + ": " + errno_text(err) + hint(ctx, err, Op::Open));
    // Each of the calls waits for quvd: a close hands it the file's flush.
    auto close_fd = [&] {
        QuvdCall call(no_answer_message(ctx, "close " + path));
        ::close(fd);
    };
    std::string text;
    try {
        // Declared inside the try, so it is gone before either close_fd below makes a QuvdCall of
        // its own; the two never overlap.
        QuvdCall call(no_answer_message(ctx, "read " + path));
        Bytes raw = read_fd(fd, 1 << 20, ctx.command + ": read " + path);
        text.assign(raw.begin(), raw.end());
    } catch (...) {
        // The descriptor has no owning object, so a failed read must close it here before the
        // error goes on. The normal path closes it after the block, so each path closes it once.
        close_fd();
        throw;
    }
    close_fd();
    StatusLines lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts. pos then becomes text.size() + 1, which ends
        // the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        // The split is at the first space, so a value may hold spaces itself: "hint a b" gives
        // "hint" and "a b". A line with no space is skipped, and emplace keeps the first of two
        // lines with the same name.
        if (sp != std::string::npos)
            lines.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return lines;
}

// Lookup over the parsed lines, shared by both output forms. It holds a reference, so the map must
// outlive the view.
struct StatusView {
    const StatusLines& s;

    // Null means the file has no such line, which differs from a line with an empty value. The
    // pointer goes into the map and is good as long as the map is.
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
    // A missing or empty value is not a number, and neither is a word such as "never"; callers
    // then fall back to null in JSON or to the word itself in the text.
    bool is_number(const std::string& name) const
    {
        const std::string* v = get(name);
        return v && !v->empty() && v->find_first_not_of("-0123456789") == std::string::npos;
    }
};

// Used by both views, so a device added here appears in each. The names become parts of the field
// paths, so a '.' in one would open a further group in the JSON.
constexpr const char* STATUS_DEVICES[] = {QUV_DEV_MGMT, QUV_DEV_SEC, QUV_DEV_HMB, QUV_DEV_EPDB};

// How a status line's value reads in JSON.
enum class Kind {
    Str,     // a string; "-" is null
    Num,     // a number
    On,      // "on": true, "off": false
    Yes,     // "yes": true, "no": false
    Seconds, // a number, "never": null
};

// One field of the JSON object: its path (groups and field, by '.'), which
// joined by '_' is the status file's name for it.
struct Field {
    std::string path;
    Kind kind;
};

// Every field, in the order shown. Devices and debug levels come from
// their lists.
std::vector<Field> status_fields()
{
    // The order here is the order of the JSON members; a group stands where its first field does.
    // The text view does not use this list, so a new field has to be added there as well.
    std::vector<Field> f = {
        {"format", Kind::Num},         {"version", Kind::Str},        {"cipher", Kind::Str},
        {"interface.name", Kind::Str}, {"interface.host", Kind::Str}, {"interface.state", Kind::Str},
        {"interface.link", Kind::Str}, {"quv0.name", Kind::Str},      {"quv0.address", Kind::Str},
        {"quv0.mtu", Kind::Num},       {"quv0.link", Kind::Str},      {"quv0.carrier", Kind::On},
    };
    for (const char* dir : {"rx", "tx"})
        for (const char* c : {"packets", "bytes", "dropped", "errors"})
            f.push_back({std::string("quv0.") + dir + "." + c, Kind::Num});
    f.insert(f.end(), {{"radio_addr", Kind::Str},
                       {"traffic", Kind::On},
                       {"encrypt", Kind::On},
                       {"compress", Kind::On},
                       {"accept_clear", Kind::On},
                       {"max_payload", Kind::Num}});
    for (std::string_view m : quvlib::DEBUG_MODULES)
        f.push_back({"debug." + std::string(m), Kind::Num});
    for (const char* k : {"current", "previous"}) {
        const std::string p = std::string("keys.") + k + ".";
        f.insert(f.end(), {{p + "installed", Kind::Yes},
                           {p + "index", Kind::Num},
                           {p + "tx_pn", Kind::Num},
                           {p + "tx_pn_wraps", Kind::Num}});
    }
    for (const char* c :
         {"ccmp.protected",   "ccmp.checked",      "ccmp.previous_key", "ccmp.check_failed", "ccmp.clear_refused",
          "lzo.compressed",   "lzo.uncompressed",  "lzo.decompressed",  "lzo.failed",        "fragments.sent",
          "fragments.joined", "fragments.expired", "fragments.dropped", "fragments.stale",   "wire.rx.frames",
          "wire.rx.bytes",    "wire.rx.dropped",   "wire.tx.frames",    "wire.tx.bytes",     "wire.tx.refused"})
        f.push_back({c, Kind::Num});
    f.insert(f.end(), {{"wire.last_rx_seconds", Kind::Seconds}, {"endpoints", Kind::Num}});
    // Both fields are listed for each device, even one without a queue; json_value drops the
    // "queued" field when the file has no line for it.
    for (const char* d : STATUS_DEVICES) {
        f.push_back({std::string("devices.") + d + ".open", Kind::Num});
        f.push_back({std::string("devices.") + d + ".queued", Kind::Num});
    }
    f.push_back({"hint", Kind::Str});
    return f;
}

// "quv0.rx.bytes" becomes "quv0_rx_bytes". Underscores already in a path stay, as in
// "wire.last_rx_seconds", so the path cannot be recovered from the file's name; that is why the
// fields are listed by path.
std::string line_name(const std::string& path)
{
    std::string n = path;
    for (char& c : n)
        if (c == '.')
            c = '_';
    return n;
}

// The JSON value of a field; empty to leave it out (a device's queue where
// the device has none).
std::string json_value(const StatusView& v, const Field& f)
{
    const std::string name = line_name(f.path);
    const std::string* val = v.get(name);
    // The 7 is the length of ".queued". The size test keeps the subtraction from wrapping below
    // zero.
    if (!val && f.path.rfind("devices.", 0) == 0 && f.path.size() > 7 &&
        f.path.compare(f.path.size() - 7, 7, ".queued") == 0)
        return "";
    // Other missing names stay in the object as null, so a reader of the JSON finds the same
    // members whatever the file leaves out.
    if (!val)
        return "null";
    switch (f.kind) {
    case Kind::Str:
        return *val == "-" ? "null" : json_string(*val);
    case Kind::Num:
        // The digits are copied as they stand, not converted, so a large counter loses no
        // precision.
        return v.is_number(name) ? *val : "null";
    case Kind::On:
        // A word other than these two becomes null rather than being taken for false.
        return *val == "on" ? "true" : *val == "off" ? "false" : "null";
    case Kind::Yes:
        return *val == "yes" ? "true" : *val == "no" ? "false" : "null";
    case Kind::Seconds:
        return v.is_number(name) ? *val : "null";
    }
    return "null";
}

// The fields as one JSON object: the top level one member a line, groups
// on one line each.
void print_status_json(const StatusView& v)
{
    struct Node {
        std::string name;
        std::string value;          // a leaf's
        std::vector<Node> children; // a group's
    };
    Node root;
    for (const Field& f : status_fields()) {
        const std::string value = json_value(v, f);
        // Skipped before any node is made; a node with an empty value would leave a member with
        // nothing after its colon.
        if (value.empty())
            continue;
        Node* at = &root;
        // Walks the path one part at a time, making the groups it lacks. For "quv0.rx.bytes" the
        // dots at 4 and 7 give "quv0", "rx" and "bytes"; finding no further dot ends the walk,
        // with at on the leaf.
        for (size_t pos = 0;;) {
            const size_t dot = f.path.find('.', pos);
            const std::string part = f.path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            Node* child = nullptr;
            for (Node& c : at->children)
                if (c.name == part)
                    child = &c;
            if (!child) {
                // push_back may move the children, so child is taken from back() afterwards. at
                // itself stays valid, because it lies in its parent's vector, which does not grow
                // here.
                at->children.push_back({part, "", {}});
                child = &at->children.back();
            }
            at = child;
            if (dot == std::string::npos)
                break;
            pos = dot + 1;
        }
        // render ignores the value of a node with children, so no field's path may also be the
        // group of another.
        at->value = value;
    }
    // A lambda cannot name itself, so it is handed itself as self to go down into nested groups.
    auto render = [](auto& self, const Node& n) -> std::string {
        if (n.children.empty())
            return n.value;
        std::string out = "{";
        // out starts as "{", so a size above 1 means a member is already there and a comma is due.
        for (const Node& c : n.children)
            out += (out.size() > 1 ? ", " : "") + json_string(c.name) + ": " + self(self, c);
        return out + "}";
    };
    std::string out = "{\n";
    for (size_t i = 0; i < root.children.size(); i++)
        out += "  " + json_string(root.children[i].name) + ": " + render(render, root.children[i]) +
               (i + 1 < root.children.size() ? ",\n" : "\n");
    std::printf("%s}\n", out.c_str());
}

// Names are written out here in the file's own form. A missing one shows as "?", so the rows stay
// in place whatever the file holds.
void print_status_text(const StatusView& v)
{
    // Labels are padded to 14 columns; a longer one is not cut but pushes its value to the right.
    auto row = [](const std::string& label, const std::string& value) {
        std::printf("  %-14s %s\n", label.c_str(), value.c_str());
    };
    auto key = [&](const std::string& k) {
        // A missing line reads as "?" and so also counts as no key installed.
        if (v.text(k + "_installed") != "yes")
            return std::string("none");
        std::string s =
            "installed, index " + v.text(k + "_index") + ", last packet number sent " + v.text(k + "_tx_pn");
        const std::string wraps = v.text(k + "_tx_pn_wraps");
        // The packet number is part of the CCM nonce, so once it wraps under the same key, earlier
        // nonces come round again, which CCM does not allow. A count of "1" gives "wrapped 1
        // time", "2" gives "wrapped 2 times".
        if (wraps != "0")
            s += ", wrapped " + wraps + (wraps == "1" ? " time" : " times") + ": nonces repeat, install a new key";
        return s;
    };
    auto traffic = [&](const std::string& dir) {
        return v.text("quv0_" + dir + "_packets") + " packets, " + v.text("quv0_" + dir + "_bytes") + " bytes, " +
               v.text("quv0_" + dir + "_dropped") + " dropped, " + v.text("quv0_" + dir + "_errors") + " errors";
    };
    std::printf("quv unit (%s), status format %s, cipher %s\n", v.text("version").c_str(), v.text("format").c_str(),
                v.text("cipher").c_str());
    std::string iface = v.text("interface_name");
    // The host's name is added when the file gives one and an interface is bound ("-" stands for
    // none), as in "eth1 (host eth0)".
    if (const std::string* host = v.get("interface_host"); host && iface != "-")
        iface += " (host " + *host + ")";
    row("interface", iface + ", " + v.text("interface_state") + ", link " + v.text("interface_link"));
    row(v.text("quv0_name"), v.text("quv0_address") + ", MTU " + v.text("quv0_mtu") + ", link " + v.text("quv0_link") +
                                 ", carrier " + v.text("quv0_carrier"));
    row("radio_addr", v.text("radio_addr"));
    row("traffic", v.text("traffic"));
    row("encrypt", v.text("encrypt"));
    row("compress", v.text("compress"));
    row("accept_clear", v.text("accept_clear"));
    row("max_payload", v.text("max_payload"));
    std::string levels;
    for (std::string_view m : quvlib::DEBUG_MODULES)
        levels += (levels.empty() ? "" : ", ") + std::string(m) + " " + v.text("debug_" + std::string(m));
    row("debug", levels);
    std::printf("keys\n");
    row("current", key("keys_current"));
    row("previous", key("keys_previous"));
    std::printf("counters\n");
    row("quv0 rx", traffic("rx"));
    row("quv0 tx", traffic("tx"));
    row("ccmp", v.text("ccmp_protected") + " protected; " + v.text("ccmp_checked") + " checked (" +
                    v.text("ccmp_previous_key") + " under the previous key), " + v.text("ccmp_check_failed") +
                    " check failed; " + v.text("ccmp_clear_refused") + " clear refused");
    row("lzo", v.text("lzo_compressed") + " compressed, " + v.text("lzo_uncompressed") + " uncompressed; " +
                   v.text("lzo_decompressed") + " decompressed, " + v.text("lzo_failed") + " failed");
    row("fragments", v.text("fragments_sent") + " sent, " + v.text("fragments_joined") + " joined, " +
                         v.text("fragments_expired") + " expired, " + v.text("fragments_dropped") + " dropped (" +
                         v.text("fragments_stale") + " stale)");
    row("endpoints", v.text("endpoints"));
    std::printf("wire\n");
    row("rx", v.text("wire_rx_frames") + " frames, " + v.text("wire_rx_bytes") + " bytes, " +
                  v.text("wire_rx_dropped") + " dropped");
    row("tx", v.text("wire_tx_frames") + " frames, " + v.text("wire_tx_bytes") + " bytes, " +
                  v.text("wire_tx_refused") + " refused");
    const std::string last = v.text("wire_last_rx_seconds");
    // "12" becomes "12 s ago", while "never" or the "?" of a missing line is shown as it is.
    row("last_rx", v.is_number("wire_last_rx_seconds") ? last + " s ago" : last);
    std::printf("devices\n");
    for (const char* d : STATUS_DEVICES) {
        const std::string p = std::string("devices_") + d;
        std::string use = v.text(p + "_open") + " open";
        // Asked through get, since text would show "? queued" for a device that has no queue.
        if (v.get(p + "_queued"))
            use += ", " + v.text(p + "_queued") + " queued";
        row(d, use);
    }
    if (const std::string* hint = v.get("hint"))
        std::printf("hint: %s\n", hint->c_str());
}

const OptSpec STATUS_OPTS[] = {{"json", false}};

} // namespace

// The exit status is 0 once the file has been read: names it lacks show up in the output, not in
// the result.
int cmd_status(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, STATUS_OPTS, 0, 0);
    StatusLines lines = read_status(ctx);
    // v refers to lines, so lines has to be a named local that lives until the printing is done.
    StatusView v{lines};
    if (p.has("json"))
        print_status_json(v);
    else
        print_status_text(v);
    return 0;
}

const Command STATUS_COMMANDS[] = {
    {"status", "[--json]", "show the unit's settings and counters",
     "Reads the module's status back (DIR/status): the bound interface, quv0's\n"
     "address and MTU, the radio address, the switches, the maximum payload, the\n"
     "debug levels, both keys (whether installed, the last packet number sent and\n"
     "its wraps; never the key), quv0's counters both ways, the CCMP, LZO and\n"
     "fragment counters, the endpoint count and each device's open files and\n"
     "waiting frames. --json gives the same as one JSON object.\n",
     cmd_status},
};

const Group STATUS_GROUP = {"", STATUS_COMMANDS};

} // namespace quvctl
