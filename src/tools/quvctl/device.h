// Device access for quvctl: the device directory must be a quvd mount; a
// device file opened busy is tried again for a moment, and when it stays
// busy the message names who holds it; every failed call becomes a message
// that names the command, the file and, where the user can do something
// about it, a hint.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "common.h"
#include "setting_table.h"

namespace quvctl {

enum class Op { Open, Ioctl, Write, Read };

// Hints for the errors a user can do something about.
std::string hint(const Ctx& ctx, int err, Op op);

// Before the first call: DIR must be the mount of a quvd, or the calls
// would go to plain files (or nowhere) and seem to work. When it is not but
// quvd instances are mounted right below it (/run/quv/NAME), the message
// names them.
void check_dev_dir(const Ctx& ctx);

// The message that a call on quvd's files gives when quvd does not answer
// within the timeout: "COMMAND: WHAT: quvd does not answer (stopped?) after
// 5 s". label_calls replaces "COMMAND: " with prefix and adds note at the
// end, for the calls from then on (apply names the line and what it did).
std::string no_answer_message(const Ctx& ctx, const std::string& what);
void label_calls(std::string prefix, std::string note);

// A command that takes no arguments and is the setting's one call without
// an argument.
int setting_command(const Ctx& ctx, const Args& args, quvlib::SettingId id);

class Device {
public:
    Device(const Ctx& ctx, const char* name, int flags);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // An ioctl whose negative result becomes a message naming the command.
    int ioctl(unsigned long cmd, const char* cmd_name, void* arg = nullptr);
    int ioctl(const quvlib::Ioctl& call, void* arg = nullptr) { return ioctl(call.cmd, call.name, arg); }

    // One write is one frame or message for the module.
    void write_frame(std::span<const uint8_t> data);

    // One read is at most one frame; -1 with errno EINTR after a signal.
    // It waits for a frame as long as it takes.
    ssize_t read_frame(std::span<uint8_t> buf);

    // A read that quvd answers at once (the endpoint table), within the
    // timeout; a failure becomes a message.
    size_t read_now(std::span<uint8_t> buf);

    const std::string& path() const { return path_; }
    const Ctx& ctx() const { return ctx_; }

private:
    const Ctx& ctx_;
    std::string path_;
    int fd_ = -1;
};

} // namespace quvctl
