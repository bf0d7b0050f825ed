// Input and output for quvctl's commands: frames and messages from a hex
// argument, a file or stdin; received frames printed as a summary and a hex
// dump, as hex lines or raw; JSON strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "args.h"
#include "common.h"

namespace quvctl {

// A management record is read and written whole; the other devices carry
// frames of any length, and a read buffer shorter than the frame loses it.
constexpr size_t FRAME_BUF_LEN = 65536;

// All of fd up to its end, at most limit bytes.
Bytes read_fd(int fd, size_t limit, const std::string& what);

// The options that read_input takes.
constexpr OptSpec INPUT_OPTS[] = {{"file", true}, {"hex", false}};

// HEX positional, else --file PATH ("-" is stdin), else stdin; --hex says
// the file or stdin holds hex text. At most limit bytes.
Bytes read_input(const Ctx& ctx, const Parsed& p, size_t limit);

// A received frame's one-line summary.
using Describe = std::string (*)(std::span<const uint8_t>);

// Blocking reads until count frames arrived (0: until a signal). A signal
// during a read ends the command with 128 + the signal number.
int recv_loop(const Ctx& ctx, const Args& args, const char* dev, size_t buf_len, Describe describe);

// text as a JSON string, quoted and escaped.
std::string json_string(std::string_view text);

} // namespace quvctl
