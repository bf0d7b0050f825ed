// quvctl's shared types: the failure that every error becomes, the call's
// context, and the commands and their groups, one file per group
// (settings.cpp, sec.cpp, hmb.cpp, mgmt.cpp, epdb.cpp, status.cpp,
// apply.cpp), which dispatch.cpp's top table lists.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devdir.h"
#include "setting_table.h"

namespace quvctl {

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string_view>;

constexpr int EXIT_FAIL = 1;
constexpr int EXIT_USAGE = 2;
// A call on a device file or the status file had no answer from quvd
// within the timeout (a stopped or hung quvd).
constexpr int EXIT_NO_ANSWER = 3;

// Every failure travels to main as one of these, so that destructors (file
// descriptors, wiped key buffers) run on every path.
struct Failure {
    int code;
    std::string message;
};

[[noreturn]] inline void fail(std::string message) { throw Failure{EXIT_FAIL, std::move(message)}; }
[[noreturn]] inline void usage(std::string message) { throw Failure{EXIT_USAGE, std::move(message)}; }

inline std::string errno_text(int err) { return std::strerror(err); }

// Where quvd instances keep their device directories: quvd's default, and
// BASE/NAME for the instance NAME of the service unit (quvd@NAME).
using quvlib::DEFAULT_DEV_DIR;

// How long a call waits for quvd's answer unless --timeout says otherwise.
constexpr uint32_t DEFAULT_TIMEOUT_MS = 5000;

struct Ctx {
    std::string dev_dir = DEFAULT_DEV_DIR;
    std::string instance;                     // NAME when -n NAME or QUV_INSTANCE chose dev_dir
    bool dev_dir_given = false;               // --dev-dir chose it
    uint32_t timeout_ms = DEFAULT_TIMEOUT_MS; // 0: wait for ever
    std::string command;                      // "mgmt recv", for messages
};

// Each command takes the words after its name and returns the exit code;
// it throws a Failure for anything else.
using CommandFn = int (*)(const Ctx&, const Args&);

// A command as its group's file lists it, with its help beside its code.
struct Command {
    std::string_view name; // the verb ("send"), or the word of a command of no group
    std::string_view synopsis;
    std::string_view summary;
    std::string_view details;
    CommandFn run;
    // Its data come from HEX, --file or stdin: its help tells how.
    bool takes_input = false;
};

// A group of commands: "key" for "key set" and "key clear". A group
// without a name holds commands of one word ("bind", "status").
struct Group {
    std::string_view name;
    std::span<const Command> commands;
};

// A setting command's entry: its word (the verb after a group's name),
// synopsis and help line from the table of settings.
constexpr Command from_table(quvlib::SettingId id, std::string_view details, CommandFn run)
{
    const quvlib::SettingDef& d = quvlib::setting_def(id);
    return {d.name.substr(d.name.rfind(' ') + 1), d.synopsis, d.summary, details, run};
}

// The help of the commands that wait for frames.
constexpr std::string_view RECV_HELP = "Waits for frames with blocking reads on its own descriptor and prints each:\n"
                                       "a one-line summary and a hex dump, one hex line with --hex, or the bytes\n"
                                       "themselves with --raw. --count N (1 or more) stops after N frames; without\n"
                                       "it the command runs until SIGINT or SIGTERM, which end it at once with exit\n"
                                       "code 130 or 143. Frames that arrive while no file has the device open are\n"
                                       "not kept for a later reader.\n";

// The groups, one per file: settings.cpp (the unit's settings on quvmgmt),
// sec.cpp (the group key and EAPoL frames on quvsec), status.cpp, apply.cpp
// (a configuration file), epdb.cpp (the endpoint table on quvepdb),
// mgmt.cpp (management messages), hmb.cpp (HMB frames on quvhmb).
extern const Group SETTINGS_GROUP;
extern const Group KEY_GROUP;
extern const Group STATUS_GROUP;
extern const Group APPLY_GROUP;
extern const Group ENDPOINTS_GROUP;
extern const Group MGMT_GROUP;
extern const Group HMB_GROUP;
extern const Group EAPOL_GROUP;

// dispatch.cpp: the top table of groups, the help and the dispatch of the
// words after quvctl's own options (parse_global): the exit code, or a
// Failure. version is what --version prints after "quvctl (quv) ".
int run_command(Ctx& ctx, const Args& args, const char* version);

} // namespace quvctl
