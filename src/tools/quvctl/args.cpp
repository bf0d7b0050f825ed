// Argument parsing for quvctl's commands.
#include "args.h"

namespace quvctl {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

Bytes parse_hex(std::string_view text, std::string_view what)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (is_space(c) || c == ':') {
            if (high >= 0)
                usage(std::string(what) + ": a hex byte is cut in two");
            continue;
        }
        int v = quvlib::hex_value(c);
        if (v < 0)
            usage(std::string(what) + ": not a hex digit: '" + quvlib::printable(std::string_view(&c, 1)) + "'");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        usage(std::string(what) + ": odd number of hex digits");
    return out;
}

int64_t parse_number(std::string_view text, int64_t min, int64_t max, std::string_view what)
{
    std::string why;
    std::optional<int64_t> n = quvlib::parse_number(text, min, max, &why);
    if (!n)
        usage(std::string(what) + ": '" + quvlib::printable(text) + "' is not a number from " + std::to_string(min) +
              " to " + std::to_string(max) + why);
    return *n;
}

uint64_t parse_unsigned(std::string_view text, uint64_t max, std::string_view what, uint64_t min)
{
    // Goes through the signed parser, so min and max must fit in int64_t: a larger max would turn
    // negative in the cast. With min at zero or above the result can't be negative, and the cast
    // back keeps its value.
    return static_cast<uint64_t>(parse_number(text, static_cast<int64_t>(min), static_cast<int64_t>(max), what));
}

int32_t parse_int32(std::string_view text, std::string_view what)
{
    return static_cast<int32_t>(parse_number(text, INT32_MIN, INT32_MAX, what));
}

Mac parse_mac(std::string_view text, std::string_view what)
{
    std::optional<Mac> mac = quvlib::parse_mac(text);
    if (!mac)
        usage(std::string(what) + ": '" + quvlib::printable(text) +
              "' is not a hardware address: give six pairs of hex digits separated by ':' or '-', like "
              "02:00:00:00:00:01");
    return *mac;
}

bool parse_on_off(const Args& pos, std::string_view what)
{
    if (pos.size() == 1 && pos[0] == "on")
        return true;
    if (pos.size() == 1 && pos[0] == "off")
        return false;
    usage(std::string(what) + ": say on or off");
}

uint32_t parse_timeout(std::string_view text, std::string_view what)
{
    auto refuse = [&]() -> uint32_t {
        usage(std::string(what) + ": '" + std::string(text) + "' is not a number of seconds from 0 to " +
              std::to_string(MAX_TIMEOUT_S) + " (up to three decimals after a '.'; 0 waits for ever)");
    };
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 7 || (whole.size() > 1 && whole[0] == '0'))
        return refuse();
    if (dot != std::string_view::npos && (frac.empty() || frac.size() > 3))
        return refuse();
    uint64_t ms = 0;
    for (char c : whole) {
        if (c < '0' || c > '9')
            return refuse();
        ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ms > MAX_TIMEOUT_S)
        return refuse();
    uint64_t scale = 1000;
    ms *= scale;
    for (char c : frac) {
        if (c < '0' || c > '9')
            return refuse();
        scale /= 10;
        ms += scale * static_cast<uint64_t>(c - '0');
    }
    if (ms > uint64_t{MAX_TIMEOUT_S} * 1000)
        return refuse();
    return static_cast<uint32_t>(ms);
}

bool is_instance_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Args parse_global(std::span<char* const> argv, const char* env_instance, Ctx& ctx)
{
    Args rest;
    std::optional<std::string> dev_dir, instance;
    std::string instance_from;
    // "--name VALUE" or "--name=VALUE" (and "-n VALUE" or "-nVALUE" for the
    // instance); the value, or nothing when argv[i] is another word.
    auto value_of = [&](size_t& i, std::string_view long_name,
                        std::string_view short_name = {}) -> std::optional<std::string_view> {
        std::string_view a = argv[i];
        for (std::string_view name : {long_name, short_name}) {
            if (name.empty() || a.substr(0, name.size()) != name)
                continue;
            if (a.size() == name.size()) {
                if (i + 1 >= argv.size())
                    usage(std::string(name) + " needs a value");
                return std::string_view(argv[++i]);
            }
            if (name == long_name && a[name.size()] == '=')
                return a.substr(name.size() + 1);
            if (name == short_name)
                return a.substr(name.size());
        }
        return std::nullopt;
    };
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            for (; i < argv.size(); ++i)
                rest.emplace_back(argv[i]);
            break;
        }
        if (auto v = value_of(i, "--dev-dir")) {
            if (v->empty())
                usage("--dev-dir needs a directory");
            dev_dir = std::string(*v);
        } else if (auto n = value_of(i, "--instance", "-n")) {
            instance = std::string(*n);
            instance_from = a.substr(0, 2) == "-n" ? "-n" : "--instance";
        } else if (auto t = value_of(i, "--timeout")) {
            ctx.timeout_ms = parse_timeout(*t, "--timeout");
        } else {
            rest.push_back(a);
        }
    }
    // QUV_INSTANCE only counts when no option names the directory.
    if (!instance && !dev_dir && env_instance && *env_instance) {
        instance = std::string(env_instance);
        instance_from = "QUV_INSTANCE";
    }
    if (instance && !is_instance_name(*instance))
        usage(instance_from + ": '" + *instance + "' is not an instance name: give the NAME of quvd@NAME, whose " +
              "device files are in " + DEFAULT_DEV_DIR + "/NAME");
    if (dev_dir) {
        ctx.dev_dir = *dev_dir;
        ctx.dev_dir_given = true;
    } else if (instance) {
        ctx.dev_dir = std::string(DEFAULT_DEV_DIR) + "/" + *instance;
        ctx.instance = *instance;
    }
    return rest;
}

Parsed parse_args(const Args& args, std::span<const OptSpec> specs, size_t min_pos, size_t max_pos)
{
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
            if (s.name == name)
                spec = &s;
        if (!spec)
            usage("unknown option --" + quvlib::printable(name));
        if (spec->has_value && !inline_value) {
            if (i + 1 >= args.size())
                usage("--" + std::string(name) + " needs a value");
            value = args[++i];
        } else if (!spec->has_value && inline_value) {
            usage("--" + std::string(name) + " takes no value");
        }
        p.opts.emplace_back(spec->name, value);
    }
    if (p.pos.size() < min_pos)
        usage("too few arguments");
    if (p.pos.size() > max_pos)
        usage("unexpected argument '" + quvlib::printable(p.pos[max_pos]) + "'");
    return p;
}

} // namespace quvctl
