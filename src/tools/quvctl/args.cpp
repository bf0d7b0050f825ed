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
        int v = quvconf::hexValue(c);
        if (v < 0)
            usage(std::string(what) + ": not a hex digit: '" + quvconf::printable(std::string_view(&c, 1)) + "'");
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
    std::optional<int64_t> n = quvconf::parseNumber(text, min, max, &why);
    if (!n)
        usage(std::string(what) + ": '" + quvconf::printable(text) + "' is not a number from " + std::to_string(min) +
              " to " + std::to_string(max) + why);
    return *n;
}

uint64_t parse_unsigned(std::string_view text, uint64_t max, std::string_view what, uint64_t min)
{
    return static_cast<uint64_t>(parse_number(text, static_cast<int64_t>(min), static_cast<int64_t>(max), what));
}

int32_t parse_int32(std::string_view text, std::string_view what)
{
    return static_cast<int32_t>(parse_number(text, INT32_MIN, INT32_MAX, what));
}

Mac parse_mac(std::string_view text, std::string_view what)
{
    std::optional<Mac> mac = quvconf::parseMac(text);
    if (!mac)
        usage(std::string(what) + ": '" + quvconf::printable(text) +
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
            usage("unknown option --" + quvconf::printable(name));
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
        usage("unexpected argument '" + quvconf::printable(p.pos[max_pos]) + "'");
    return p;
}

} // namespace quvctl
