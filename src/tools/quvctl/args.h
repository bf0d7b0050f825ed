// quvctl's argument parsing: options of a command, numbers, hardware
// addresses, hex bytes and switches. Each helper rejects what it cannot take
// whole, with a usage failure that names what it read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"

namespace quvctl {

using Mac = quvlib::Mac;

// Hex text to bytes; blanks, newlines and ':' between byte pairs are allowed.
Bytes parse_hex(std::string_view text, std::string_view what);

// A number in decimal or, after "0x", in hex; from min to max. A leading
// zero is refused rather than read as octal ("010" is neither 8 nor 10).
int64_t parse_number(std::string_view text, int64_t min, int64_t max, std::string_view what);
uint64_t parse_unsigned(std::string_view text, uint64_t max, std::string_view what, uint64_t min = 0);
int32_t parse_int32(std::string_view text, std::string_view what);

// Six pairs of hex digits separated by ':' or by '-' (one kind throughout),
// as quvd takes them.
Mac parse_mac(std::string_view text, std::string_view what);

using quvlib::mac_text;

// The one word "on" or "off".
bool parse_on_off(const Args& pos, std::string_view what);

// The seconds of --timeout, decimal with up to three places after a '.',
// from 0 to MAX_TIMEOUT_S, as milliseconds; 0 waits for ever.
constexpr uint32_t MAX_TIMEOUT_S = 1000000;
uint32_t parse_timeout(std::string_view text, std::string_view what);

// An instance's name, as quvd@NAME.service has it: one path component,
// neither "." nor "..".
bool is_instance_name(std::string_view name);

// quvctl's own options, which may stand anywhere before a "--" (commands
// take none of these names): --dev-dir DIR, -n NAME or --instance NAME
// (DIR is /run/quv/NAME), --timeout SECONDS. env_instance is QUV_INSTANCE
// (null when unset): it names the instance when neither option chose the
// directory; --dev-dir wins over both. Fills ctx and returns the other
// words, in order.
Args parse_global(std::span<char* const> argv, const char* env_instance, Ctx& ctx);

// Options of one subcommand: "--name value", "--name=value" or a flag.
struct OptSpec {
    std::string_view name;
    bool has_value;
};

struct Parsed {
    std::vector<std::pair<std::string_view, std::string_view>> opts;
    Args pos;

    std::optional<std::string_view> get(std::string_view name) const
    {
        std::optional<std::string_view> v;
        for (auto& [n, val] : opts)
            if (n == name)
                v = val; // the last one given wins
        return v;
    }
    bool has(std::string_view name) const { return get(name).has_value(); }
};

// Options anywhere among the words, then min_pos to max_pos positional words.
Parsed parse_args(const Args& args, std::span<const OptSpec> specs, size_t min_pos, size_t max_pos);

} // namespace quvctl
