// The unit configuration file that `quvctl apply FILE` and `quvd --config
// FILE` take, and the parsing that quvctl's commands share with it.
//
// A file is read and checked whole, the key file it names included, into a
// plan: the device calls that set the unit up, in the order they are made.
// Nothing reaches a device before the plan is complete; whoever carries the
// plan out makes the calls on the device files. The format (the example
// configuration, dist/example.conf, tells each line):
//
//   # a comment: a line whose first non-blank is '#' or ';'
//   [tunnel]
//   bind = on
//   radio-addr = 02:00:00:00:aa:01
//   max-payload = 1492
//   key-file = eth1.key
//   encrypt = on
//   compress = on
//   traffic = on
//   hwaddr = 02:00:00:00:99:01
//   mtu = 1400
//   wire = xdp
//   [debug]
//   all = 3
//   frameproc = 6
//
// Each setting is optional and may be given once; what a file does not set
// stays as it is. A relative key-file is taken from the configuration
// file's directory; the key file holds the key (32 hex digits), never the
// configuration file. In [debug], "all" comes before the named modules.
// hwaddr and mtu are quv0's, the host's device, and wire is how quvd
// carries eth1 (packet or xdp, as quvd --wire): no device call sets them,
// so the plan carries them beside its steps for quvd to make.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quv/quv_ioctl.h"

namespace quvlib {

using Mac = std::array<uint8_t, 6>;

// A number in decimal or, after "0x", in hex, from min to max; a leading
// zero is refused rather than read as octal. Without a value, *why (when
// given) says what was wrong beyond "not a number in range": empty, or a
// parenthesised hint.
std::optional<int64_t> parse_number(std::string_view text, int64_t min, int64_t max, std::string* why = nullptr);
// The value of one hex digit, or -1.
int hex_value(char c);
// Six pairs of hex digits separated by ':' or by '-' (one kind throughout).
std::optional<Mac> parse_mac(std::string_view text);
std::string mac_text(const uint8_t* m);
// Why mac cannot be quv0's address ("" when it can): "a multicast address"
// or "the all-zero address".
std::string hwaddr_problem(const Mac& mac);
// quv0's MTU in a file: from IPv4's smallest to the largest a TAP takes.
constexpr int64_t MIN_MTU = 68;
constexpr int64_t MAX_MTU = 65535;

// The maximum payload (max-payload): a frame whose payload is longer is
// split in two, the second part carrying the excess but at least 64 bytes
// (QUV_SPLIT_MIN_PART2), so a smaller maximum is refused; from 2^31
// (QUV_SPLIT_NEVER_FROM) on nothing is split. The value is the uint32 of
// QUVMGMT_IOC_SET_MAX_PYLD. Empty when value reads as one, else why not
// ("'10' is not a number from 64 to 4294967295 (...)").
constexpr int64_t MIN_MAX_PAYLOAD = 64;
std::string max_payload_problem(std::string_view value);

// The debug-level modules by index, as quvctl names them.
constexpr std::string_view DEBUG_MODULES[QUV_DBG_MOD_COUNT] = QUV_DBG_MOD_NAMES;

// Input quoted in a message (a line, a value, an argument, a path), made
// safe to show on a terminal or in a log: bytes below 0x20 and 0x7f, and
// bytes of 0x80 and above that are not valid UTF-8 or encode a C1 control
// (U+0080 to U+009F), become \xNN (lowercase hex); other UTF-8 passes as it
// is, and so does '\'. Beyond max bytes of text the rest is cut and "..."
// stands for it (a UTF-8 character is never cut in two). Shown text shows
// as it is again: a message made of shown parts can be passed through
// printable(message, std::string::npos) whole at its sink.
constexpr size_t QUOTE_MAX = 80;
constexpr size_t PATH_LEN_MAX = 4096; // PATH_MAX: a longer one never opens
std::string printable(std::string_view text, size_t max = QUOTE_MAX);
inline std::string printable_path(std::string_view path) { return printable(path, PATH_LEN_MAX); }

// What a file that is not a regular one is, for a message: "a FIFO", "a
// directory", "a character device", "a symbolic link", ...
const char* file_kind(mode_t mode);

// The key file: why it may not be used ("" when it may) after fstat; its
// key text parsed (exactly 32 hex digits, blanks and line ends allowed).
std::string key_file_problem(const struct stat& st);
bool parse_key_text(const uint8_t* text, size_t len, uint8_t (&key)[16]);
// Opens a key file for reading and checks it, never following a symbolic
// link as its last component and never waiting on a FIFO: the descriptor,
// or -1 with *err set ("open PATH: ...", "PATH is a FIFO, not a regular
// file", "refused: the key file PATH ...").
int open_key_file(const std::string& path, std::string* err);

// The configuration file: why it may not be used ("" when it may) after
// fstat. Others than its owner may read it (it holds no key), but not
// write it, and its owner is root or the caller.
std::string config_file_problem(const struct stat& st);

// Stops the process from leaving a core file (the key passes through its
// memory) and from being traced by other processes of its user. Call it
// before any key is read; false when the system refused.
bool forbid_core_dumps();

// One device call of a plan: an ioctl on a device file.
struct Step {
    int line;            // of the setting in the file
    std::string setting; // as the file names it: "encrypt", "debug frameproc"
    const char* device;  // the device file's name
    unsigned long cmd;
    const char* cmd_name;
    std::vector<uint8_t> arg; // the argument record; empty for none
    std::string value = {};   // as the file gives it: "on", "unit.key"
};

// A setting of quv0 itself; line 0 when the file does not set it.
template <typename T>
struct HostSetting {
    int line = 0;
    T value{};
};

// The calls a file makes, in order. Holds the key until it goes.
struct Plan {
    std::string path;
    std::vector<Step> steps;
    HostSetting<Mac> hwaddr; // takes effect only as quv0 is made
    HostSetting<uint32_t> mtu;
    HostSetting<bool> wire_xdp; // wire = xdp; taken only as quvd starts
    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() { clear(); }
    // Wipes the key and forgets every step and host setting.
    void clear();
};

// Reads and checks the file at path and the key file it names. false with
// *err set to "PATH:LINE: reason" (or "PATH: reason", or "refused: the
// configuration file PATH ...") at the first fault, input in it shown with
// printable(). The file is opened as open_key_file opens a key file, but a
// symbolic link is followed (the checks hold for the file it leads to).
bool load_config(const std::string& path, Plan* plan, std::string* err);

} // namespace quvlib
