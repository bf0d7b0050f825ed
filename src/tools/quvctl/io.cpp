// Input and output of quvctl's commands.
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "device.h"
#include "signals.h"

namespace quvctl {

// Reads to end of file and checks the limit after each chunk, so out never grows past limit by
// more than one buffer of 4096 bytes. The descriptor stays the caller's to close, also when this
// throws.
Bytes read_fd(int fd, size_t limit, const std::string& what)
{
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        // An interrupted read is repeated unless a stop signal caused it; then it falls through to
        // the failure below.
        if (r < 0 && errno == EINTR && !stop_signal())
            continue;
        if (r < 0)
            fail(what + ": " + errno_text(errno));
        if (r == 0)
            break;
        out.insert(out.end(), buf, buf + r);
        if (out.size() > limit)
            usage(what + ": longer than " + std::to_string(limit) + " bytes");
    }
    return out;
}

Bytes read_input(const Ctx& ctx, const Parsed& p, size_t limit)
{
    Bytes data;
    if (!p.pos.empty()) {
        data = parse_hex(p.pos[0], ctx.command);
    } else {
        auto file = p.get("file");
        std::string path = file && *file != "-" ? std::string(*file) : "";
        std::string name = path.empty() ? "stdin" : quvlib::printable_path(path);
        int fd = 0;
        // Data may come from a pipe (--file <(...)) as from stdin: a FIFO
        // is taken here, unlike a key or configuration file.
        if (!path.empty()) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0)
                fail(ctx.command + ": open " + name + ": " + errno_text(errno));
        }
        try {
            // Hex text takes two digits and some blanks per byte.
            data = read_fd(fd, p.has("hex") ? limit * 3 + 64 : limit, ctx.command + ": " + name);
        } catch (...) {
            if (fd != 0)
                ::close(fd);
            throw;
        }
        if (fd != 0)
            ::close(fd);
        if (p.has("hex"))
            data = parse_hex(std::string_view(reinterpret_cast<char*>(data.data()), data.size()),
                             ctx.command + ": " + name);
    }
    if (data.size() > limit)
        usage(ctx.command + ": " + std::to_string(data.size()) + " bytes is more than " + std::to_string(limit));
    return data;
}

namespace {

enum class Format { Pretty, Hex, Raw };

void print_hex_line(std::span<const uint8_t> data)
{
    for (uint8_t b : data)
        std::printf("%02x", b);
    std::printf("\n");
}

void print_hex_dump(std::span<const uint8_t> data)
{
    // Sixteen bytes a row, labelled with the offset in hex: 20 bytes give row 0000 in full and row
    // 0010 with four.
    for (size_t off = 0; off < data.size(); off += 16) {
        std::printf("  %04zx ", off);
        for (size_t i = off; i < off + 16 && i < data.size(); ++i)
            std::printf(" %02x", data[i]);
        std::printf("\n");
    }
}

const OptSpec RECV_OPTS[] = {{"count", true}, {"hex", false}, {"raw", false}};

} // namespace

int recv_loop(const Ctx& ctx, const Args& args, const char* dev, size_t buf_len, Describe describe)
{
    Parsed p = parse_args(args, RECV_OPTS, 0, 0);
    // Zero stands for no limit in the loop below; the minimum of 1 keeps a user from asking for it
    // with "--count 0".
    uint64_t count = p.has("count") ? parse_unsigned(*p.get("count"), UINT32_MAX, "--count", 1) : 0;
    Format fmt = p.has("raw") ? Format::Raw : p.has("hex") ? Format::Hex : Format::Pretty;
    if (p.has("raw") && p.has("hex"))
        usage("--hex and --raw exclude each other");

    // Comes before the open because the Device constructor already consults stop_signal() while it
    // retries a busy file.
    catch_stop_signals();
    Device d(ctx, dev, O_RDONLY);
    Bytes buf(buf_len);
    uint64_t got = 0;
    unsigned empty_reads = 0;
    while ((count == 0 || got < count) && !stop_signal()) {
        ssize_t r = d.read_frame(buf);
        if (r < 0) {
            // Saved at once, since building the message and the hint may change errno.
            int err = errno;
            if (err == EINTR && stop_signal())
                break;
            if (err == EINTR)
                continue;
            fail(ctx.command + ": read " + d.path() + ": " + errno_text(err) + hint(ctx, err, Op::Read));
        }
        if (r == 0) {
            // Another reader took the frame, or it did not fit and is lost;
            // a device that keeps answering nothing is at end of file.
            if (++empty_reads == 100)
                fail(ctx.command + ": read " + d.path() + ": the device returns no data");
            continue;
        }
        // Only an unbroken run counts towards the 100: after 99 empty reads, one frame starts the
        // count again.
        empty_reads = 0;
        std::span<const uint8_t> frame(buf.data(), static_cast<size_t>(r));
        switch (fmt) {
        case Format::Raw:
            // Raw frames follow each other with no separator or newline, so their boundaries are
            // not visible in the output.
            std::fwrite(frame.data(), 1, frame.size(), stdout);
            break;
        case Format::Hex:
            print_hex_line(frame);
            break;
        case Format::Pretty:
            std::printf("%s\n", describe(frame).c_str());
            print_hex_dump(frame);
            break;
        }
        // Output to a pipe or file is buffered in blocks; flushing per frame lets the receiving
        // end see each one as it arrives.
        std::fflush(stdout);
        ++got;
    }
    // Also taken when the signal comes just as the count is reached. The exit code is 128 plus the
    // signal number, 130 for SIGINT and 143 for SIGTERM, and throwing lets the Device close its
    // file.
    if (stop_signal()) {
        int sig = stop_signal();
        throw Failure{128 + sig, ctx.command + ": interrupted by " + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                     " after " + std::to_string(got) + (got == 1 ? " frame" : " frames")};
    }
    return 0;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned int>(static_cast<unsigned char>(c)));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace quvctl
