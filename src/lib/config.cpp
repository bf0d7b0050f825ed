// The unit configuration file: reading, checking and the plan of device
// calls (see config.h), and the number, address and key-file parsing that
// quvctl's commands share with it.

#include "config.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "quv/quv_ioctl.h"
#include "setting_table.h"

namespace quvlib {

namespace {

// Far beyond any real configuration; a larger file is not one.
constexpr size_t MAX_FILE_LEN = 64 * 1024;
// A key file holds 32 hex digits and a few blanks.
constexpr size_t MAX_KEY_TEXT = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Opens a regular file for reading, or gives -1 with errno set, or with
// *kind set when the file is no regular one. The path is looked at before
// the open, so that a device is never opened (opening one can act: a tape
// rewinds, a serial line raises its modem lines) and a FIFO's open does
// not wait for a writer; O_NONBLOCK and O_NOFOLLOW hold for a file put in
// its place in between, and fstat checks what was opened.
int open_regular(const std::string& path, bool follow, struct stat* st, const char** kind)
{
    *kind = nullptr;
    struct stat before {};
    if ((follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0)
        return -1;
    if (!S_ISREG(before.st_mode)) {
        *kind = file_kind(before.st_mode);
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ELOOP && !follow)
            *kind = file_kind(S_IFLNK);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        ::close(fd);
        *kind = file_kind(st->st_mode);
        return -1;
    }
    // Reads of a regular file do not wait anyway; the descriptor is handed
    // on as an ordinary one.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The whole of a small regular file, the configuration file; false with
// *err set.
bool read_small_file(const std::string& path, size_t limit, std::string* out, std::string* err)
{
    const std::string shown = printable_path(path);
    struct stat st {};
    const char* kind = nullptr;
    // Configuration files are often links into a managed tree (an /etc
    // kept by a configuration tool): the link is followed, and the checks
    // are the file's.
    int fd = open_regular(path, true, &st, &kind);
    if (fd < 0) {
        *err = shown + ": " + (kind ? std::string(kind) + ", not a regular file" : std::strerror(errno));
        return false;
    }
    std::string why = config_file_problem(st);
    if (!why.empty()) {
        ::close(fd);
        *err = "refused: the configuration file " + shown + " " + why;
        return false;
    }
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *err = shown + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (r == 0)
            break;
        out->append(buf, static_cast<size_t>(r));
        if (out->size() > limit) {
            ::close(fd);
            *err = shown + ": longer than " + std::to_string(limit) + " bytes: not a configuration file";
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Reads the key from a key file whose path the configuration gave. The
// text is wiped before it goes.
bool read_key_file(const std::string& path, uint8_t (&key)[16], std::string* err)
{
    int fd = open_key_file(path, err);
    if (fd < 0)
        return false;
    uint8_t text[MAX_KEY_TEXT];
    size_t len = 0;
    bool ok = true;
    while (len < sizeof text) {
        ssize_t r = ::read(fd, text + len, sizeof text - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *err = "read " + printable_path(path) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (r == 0)
            break;
        len += static_cast<size_t>(r);
    }
    ::close(fd);
    if (ok && (len == sizeof text || !parse_key_text(text, len, key))) {
        *err = printable_path(path) + ": the key must be exactly 32 hex digits (16 bytes)";
        ok = false;
    }
    explicit_bzero(text, sizeof text);
    return ok;
}

// What one line may set, and how its value reads.
enum class Kind { Switch, Mac, HwAddr, Payload, Mtu, Path, Level, Wire };

struct Known {
    std::string_view section;
    std::string_view name;
    Kind kind;
};

constexpr Known KNOWN[] = {
    {"tunnel", "bind", Kind::Switch},
    {"tunnel", "radio-addr", Kind::Mac},
    {"tunnel", "max-payload", Kind::Payload},
    {"tunnel", "key-file", Kind::Path},
    {"tunnel", "encrypt", Kind::Switch},
    {"tunnel", "compress", Kind::Switch},
    {"tunnel", "traffic", Kind::Switch},
    {"tunnel", "accept-clear", Kind::Switch},
    {"tunnel", "hwaddr", Kind::HwAddr},
    {"tunnel", "mtu", Kind::Mtu},
    {"tunnel", "wire", Kind::Wire},
    {"debug", "all", Kind::Level},
    {"debug", "core", Kind::Level},
    {"debug", "mgmt", Kind::Level},
    {"debug", "sec", Kind::Level},
    {"debug", "hmb", Kind::Level},
    {"debug", "epdb", Kind::Level},
    {"debug", "frameproc", Kind::Level},
};

// The names a section takes, for a message.
std::string names_of(std::string_view section)
{
    std::string out;
    for (const Known& k : KNOWN)
        if (k.section == section)
            out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

} // namespace

static_assert(MIN_MAX_PAYLOAD == QUV_SPLIT_MIN_PART2);

std::string max_payload_problem(std::string_view value)
{
    std::string why, out = "'";
    out.append(value);
    if (parse_number(value, MIN_MAX_PAYLOAD, UINT32_MAX, &why))
        return "";
    // A number below the least: say why that is refused.
    if (why.empty() && parse_number(value, 0, MIN_MAX_PAYLOAD - 1)) {
        why = " (the second part of a split frame carries at least ";
        why += std::to_string(MIN_MAX_PAYLOAD);
        why += " bytes)";
    }
    out += "' is not a number from ";
    out += std::to_string(MIN_MAX_PAYLOAD);
    out += " to ";
    out += std::to_string(UINT32_MAX);
    out += why;
    return out;
}

namespace {

// Why a value does not read as its kind ("" when it does). (Built by
// appending: GCC 12 warns falsely about chains of + on strings here.)
std::string check_value(Kind kind, std::string_view value)
{
    std::string why, out = "'";
    out.append(printable(value));
    switch (kind) {
    case Kind::Switch:
        if (parse_switch(value))
            return "";
        return "say on or off, not " + out + "'";
    case Kind::Wire:
        if (value == "packet" || value == "xdp")
            return "";
        return "say packet or xdp, not " + out + "'";
    case Kind::Mac:
        if (parse_mac(value))
            return "";
        out +=
            "' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like 02:00:00:00:00:01";
        return out;
    case Kind::HwAddr:
        if (const std::optional<Mac> mac = parse_mac(value)) {
            why = hwaddr_problem(*mac);
            if (why.empty())
                return "";
            out += "' is ";
            out += why;
            out += "; quv0 needs a unicast one";
            return out;
        }
        out +=
            "' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like 02:00:00:00:00:01";
        return out;
    case Kind::Mtu:
        if (parse_number(value, MIN_MTU, MAX_MTU, &why))
            return "";
        out += "' is not a number from ";
        out += std::to_string(MIN_MTU);
        out += " to ";
        out += std::to_string(MAX_MTU);
        out += why;
        return out;
    case Kind::Payload:
        return max_payload_problem(value);
    case Kind::Level:
        if (parse_number(value, INT32_MIN, INT32_MAX, &why))
            return "";
        out += "' is not a number from ";
        out += std::to_string(INT32_MIN);
        out += " to ";
        out += std::to_string(INT32_MAX);
        out += why;
        return out;
    case Kind::Path:
        return "";
    }
    return "";
}

struct Setting {
    std::string value;
    int line;
};

} // namespace

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<int64_t> parse_number(std::string_view text, int64_t min, int64_t max, std::string* why)
{
    std::string s(text);
    if (why)
        why->clear();
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    bool hex = s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0;
    if (hex)
        i += 2;
    if (i == s.size())
        return std::nullopt;
    if (!hex && s[i] == '0' && i + 1 < s.size()) {
        if (why)
            *why = " (decimal without a leading zero, or hex after 0x)";
        return std::nullopt;
    }
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d = hex_value(s[i]);
        if (d < 0 || (!hex && d > 9))
            return std::nullopt;
        if (v > (UINT64_MAX - static_cast<unsigned>(d)) / (hex ? 16 : 10))
            return std::nullopt;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    if (v > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    int64_t n = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

std::optional<Mac> parse_mac(std::string_view text)
{
    Mac mac{};
    bool ok = text.size() == 17 && (text[2] == ':' || text[2] == '-');
    for (size_t i = 0; ok && i < 6; ++i) {
        int hi = hex_value(text[i * 3]), lo = hex_value(text[i * 3 + 1]);
        bool sep_ok = i == 5 || text[i * 3 + 2] == text[2];
        ok = hi >= 0 && lo >= 0 && sep_ok;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok)
        return std::nullopt;
    return mac;
}

std::string mac_text(const uint8_t* m)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

std::string hwaddr_problem(const Mac& mac)
{
    if (mac[0] & 1)
        return "a multicast address";
    if (!(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]))
        return "the all-zero address";
    return "";
}

// A key that others can read is no secret; one that others can write or
// own is not the user's key.
std::string key_file_problem(const struct stat& st)
{
    if (st.st_uid != geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) + "): chown it to yourself, chmod 600 it";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "can be written by other users: chmod 600 it";
    if (st.st_mode & (S_IRGRP | S_IROTH))
        return "can be read by other users: chmod 600 it";
    return "";
}

bool parse_key_text(const uint8_t* text, size_t len, uint8_t (&key)[16])
{
    uint8_t out[16]{};
    size_t digits = 0;
    bool ok = true;
    for (size_t i = 0; i < len && ok; ++i) {
        char c = static_cast<char>(text[i]);
        if (is_blank(c))
            continue;
        int v = hex_value(c);
        ok = v >= 0 && digits < 2 * sizeof out;
        if (ok) {
            out[digits / 2] = static_cast<uint8_t>(out[digits / 2] << 4 | v);
            ++digits;
        }
    }
    ok = ok && digits == 2 * sizeof out;
    if (ok)
        std::memcpy(key, out, sizeof out);
    explicit_bzero(out, sizeof out);
    return ok;
}

int open_key_file(const std::string& path, std::string* err)
{
    const std::string shown = printable_path(path);
    struct stat st {};
    const char* kind = nullptr;
    // A link is not followed: the key is read from the file the user
    // checked, not from wherever a link in a shared directory leads.
    int fd = open_regular(path, false, &st, &kind);
    if (fd < 0 && kind && std::strcmp(kind, file_kind(S_IFLNK)) == 0) {
        *err = shown + " is a symbolic link, not a regular file: give the key file itself";
        return -1;
    }
    if (fd < 0 && kind) {
        *err = shown + " is " + kind + ", not a regular file";
        return -1;
    }
    if (fd < 0) {
        *err = "open " + shown + ": " + std::strerror(errno);
        return -1;
    }
    std::string why = key_file_problem(st);
    if (!why.empty()) {
        ::close(fd);
        *err = "refused: the key file " + shown + " " + why;
        return -1;
    }
    return fd;
}

// One who may write the file may turn encryption off or install a key of
// their own: only its owner, root or the caller, may.
std::string config_file_problem(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) + "): chown it to yourself";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "can be written by other users: chmod go-w it";
    return "";
}

bool forbid_core_dumps()
{
    const rlimit none{0, 0};
    bool ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return setrlimit(RLIMIT_CORE, &none) == 0 && ok;
}

const char* file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    }
    return "a special file";
}

namespace {

// The length of the UTF-8 character at s[i] (its first byte 0x80 or above)
// when it is valid and not a C1 control, else 0: shortest form only, no
// surrogate halves, nothing above U+10FFFF.
size_t printable_utf8(std::string_view s, size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || n > s.size() - i)
        return 0;
    uint32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3f);
    }
    constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < LEAST[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
        return 0;
    return n;
}

} // namespace

std::string printable(std::string_view text, size_t max)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = c >= 0x80 ? printable_utf8(text, i) : 1;
        const size_t take = n ? n : 1;
        if (take > max - i)
            break;
        if (n == 0 || c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out.append(text.substr(i, n));
        }
        i += take;
    }
    if (i < text.size())
        out += "...";
    return out;
}

void Plan::clear()
{
    for (Step& s : steps)
        if (!s.arg.empty())
            explicit_bzero(s.arg.data(), s.arg.size());
    steps.clear();
    hwaddr = {};
    mtu = {};
    wire_xdp = {};
}

bool load_config(const std::string& path, Plan* plan, std::string* err)
{
    plan->path = path;
    plan->clear();
    std::string text;
    if (!read_small_file(path, MAX_FILE_LEN, &text, err))
        return false;
    auto refuse = [&](int line, const std::string& why) {
        *err = printable_path(path) + ":" + std::to_string(line) + ": " + why;
        return false;
    };

    // Every line is read and checked before anything else happens.
    std::map<std::string, Setting> set; // "section.name"
    std::string section;
    int line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        ++line_no;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.find('\0') != std::string_view::npos)
            return refuse(line_no, "a NUL byte: not a text file");
        if (line[0] == '[') {
            if (line.back() != ']')
                return refuse(line_no, "a section header ends with ']'");
            std::string name(trim(line.substr(1, line.size() - 2)));
            if (name != "tunnel" && name != "debug")
                return refuse(line_no, "unknown section [" + printable(name) + "] (there are [tunnel] and [debug])");
            section = name;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return refuse(line_no, "'" + printable(line) + "' is not a setting: write NAME = VALUE");
        std::string name(trim(line.substr(0, eq)));
        std::string value(trim(line.substr(eq + 1)));
        if (section.empty())
            return refuse(line_no, printable(name) + ": a setting before the first section ([tunnel] or [debug])");
        const Known* known = nullptr;
        for (const Known& k : KNOWN)
            if (k.section == section && k.name == name)
                known = &k;
        if (!known)
            return refuse(line_no, "unknown setting '" + printable(name) + "' in [" + section + "] (there are " +
                                       names_of(section) + ")");
        if (value.empty())
            return refuse(line_no, name + ": no value");
        std::string why = check_value(known->kind, value);
        if (!why.empty())
            return refuse(line_no, name + ": " + why);
        auto [it, fresh] = set.emplace(section + "." + name, Setting{value, line_no});
        if (!fresh)
            return refuse(line_no, name + " is set twice (first on line " + std::to_string(it->second.line) + ")");
    }

    auto get = [&](const char* key) -> const Setting* {
        auto it = set.find(key);
        return it == set.end() ? nullptr : &it->second;
    };
    auto add = [&](const Setting* s, std::string setting, SettingId id, bool on = true, std::vector<uint8_t> arg = {}) {
        const SettingDef& d = setting_def(id);
        const Ioctl& call = call_for(d, on);
        plan->steps.push_back(
            Step{s->line, std::move(setting), d.device, call.cmd, call.name, std::move(arg), s->value});
    };
    auto number = [](const Setting* s) { return *parse_number(s->value, INT64_MIN, INT64_MAX); };
    auto on = [](const Setting* s) { return *parse_switch(s->value); };
    // A call whose record is the value, encoded as the table says.
    auto add_value = [&](const Setting* s, const char* setting, SettingId id) {
        add(s, setting, id, true, setting_def(id).encode(s->value));
    };

    // The key is read before any call, so that a key file that cannot be
    // used changes nothing either.
    quvsec_key key{};
    const Setting* key_file = get("tunnel.key-file");
    if (key_file) {
        std::string key_path = key_file->value;
        size_t slash = path.find_last_of('/');
        if (key_path[0] != '/' && slash != std::string::npos)
            key_path = path.substr(0, slash + 1) + key_path;
        std::string why;
        if (!read_key_file(key_path, key.key, &why))
            return refuse(key_file->line, "key-file: " + why);
    }

    // A sound order: data stop first when traffic goes off; the debug
    // levels before the rest, so that the rest is logged as asked; the key
    // before encryption, so that no frame waits for one; binding, and data
    // last when traffic goes on.
    const Setting* traffic = get("tunnel.traffic");
    if (traffic && !on(traffic))
        add(traffic, "traffic", SettingId::TRAFFIC, false);
    if (const Setting* all = get("debug.all"))
        for (int32_t m = 0; m < static_cast<int32_t>(std::size(DEBUG_MODULES)); ++m)
            add(all, "debug all", SettingId::DEBUG, true,
                bytes_of(quv_debug_level{m, static_cast<int32_t>(number(all))}));
    for (int32_t m = 0; m < static_cast<int32_t>(std::size(DEBUG_MODULES)); ++m)
        if (const Setting* s = get(("debug." + std::string(DEBUG_MODULES[m])).c_str()))
            add(s, "debug " + std::string(DEBUG_MODULES[m]), SettingId::DEBUG, true,
                bytes_of(quv_debug_level{m, static_cast<int32_t>(number(s))}));
    if (const Setting* s = get("tunnel.max-payload"))
        add_value(s, "max-payload", SettingId::MAX_PAYLOAD);
    if (const Setting* s = get("tunnel.radio-addr"))
        add_value(s, "radio-addr", SettingId::RADIO_ADDR);
    if (key_file)
        add(key_file, "key-file", SettingId::KEY_SET, true, bytes_of(key));
    // Before encryption, so that a peer still sending in clear is not cut
    // off between the two.
    if (const Setting* s = get("tunnel.accept-clear"))
        add_value(s, "accept-clear", SettingId::ACCEPT_CLEAR);
    explicit_bzero(&key, sizeof key);
    if (const Setting* s = get("tunnel.encrypt"))
        add_value(s, "encrypt", SettingId::ENCRYPT);
    if (const Setting* s = get("tunnel.compress"))
        add_value(s, "compress", SettingId::COMPRESS);
    if (const Setting* s = get("tunnel.bind"))
        add(s, "bind", SettingId::BIND, on(s));
    if (traffic && on(traffic))
        add(traffic, "traffic", SettingId::TRAFFIC, true);
    if (const Setting* s = get("tunnel.hwaddr"))
        plan->hwaddr = {s->line, *parse_mac(s->value)};
    if (const Setting* s = get("tunnel.mtu"))
        plan->mtu = {s->line, static_cast<uint32_t>(number(s))};
    if (const Setting* s = get("tunnel.wire"))
        plan->wire_xdp = {s->line, s->value == "xdp"};
    return true;
}

} // namespace quvlib
