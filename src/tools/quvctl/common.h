// quvctl's shared types: the failure that every error becomes, the call's
// context and the commands that the table in quvctl.cpp dispatches to, one
// file per group (settings.cpp, sec.cpp, hmb.cpp, mgmt.cpp, epdb.cpp,
// status.cpp, apply.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devdir.h"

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

// settings.cpp: the unit's settings on quvmgmt.
int cmd_bind(const Ctx& ctx, const Args& args);
int cmd_unbind(const Ctx& ctx, const Args& args);
int cmd_traffic(const Ctx& ctx, const Args& args);
int cmd_encrypt(const Ctx& ctx, const Args& args);
int cmd_compress(const Ctx& ctx, const Args& args);
int cmd_accept_clear(const Ctx& ctx, const Args& args);
int cmd_max_payload(const Ctx& ctx, const Args& args);
int cmd_radio_addr(const Ctx& ctx, const Args& args);
int cmd_debug(const Ctx& ctx, const Args& args);
// sec.cpp: the group key and EAPoL frames on quvsec.
int cmd_key_set(const Ctx& ctx, const Args& args);
int cmd_key_clear(const Ctx& ctx, const Args& args);
int cmd_eapol_send(const Ctx& ctx, const Args& args);
int cmd_eapol_recv(const Ctx& ctx, const Args& args);
// hmb.cpp: HMB frames on quvhmb.
int cmd_hmb_send(const Ctx& ctx, const Args& args);
int cmd_hmb_recv(const Ctx& ctx, const Args& args);
int cmd_hmb_test(const Ctx& ctx, const Args& args);
// mgmt.cpp: management messages on quvmgmt.
int cmd_mgmt_send(const Ctx& ctx, const Args& args);
int cmd_mgmt_recv(const Ctx& ctx, const Args& args);
// epdb.cpp: the endpoint table on quvepdb.
int cmd_endpoints(const Ctx& ctx, const Args& args);
// status.cpp: the status entry.
int cmd_status(const Ctx& ctx, const Args& args);
// apply.cpp: a configuration file.
int cmd_apply(const Ctx& ctx, const Args& args);

} // namespace quvctl
