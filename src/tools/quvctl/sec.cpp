// The security device, quvsec: the group key (key set, key clear) and
// EAPoL frames both ways.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "common.h"
#include "config.h"
#include "device.h"
#include "io.h"
#include "quv/quv_ioctl.h"
#include "setting_table.h"
#include "signals.h"

namespace quvctl {

namespace {

// Two 6-byte addresses and the 2-byte type: destination at 0, source at 6, type at 12.
constexpr size_t ETH_HEADER_LEN = 14;
constexpr uint16_t EAPOL_ETHERTYPE = 0x888E;

// A buffer that holds key material and is wiped however its scope ends.
template <size_t N>
struct Secret {
    // Starts as zeros, so bytes that are never filled in hold no old stack content.
    uint8_t b[N]{};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // explicit_bzero is used because a plain memset on a dying object may be optimised away.
    // Copying is deleted above so that there is no second buffer to wipe.
    ~Secret() { explicit_bzero(b, N); }
};

// Turns terminal echo off while a key is typed, and back on afterwards.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd)
    {
        // If the settings can't be read, active_ stays false and the destructor leaves the
        // terminal alone.
        if (tcgetattr(fd_, &saved_) != 0)
            return;
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the prompt
        // do not become part of the key.
        active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
    }
    ~NoEcho()
    {
        if (active_)
            tcsetattr(fd_, TCSAFLUSH, &saved_);
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Reads the key text into text (at most its size less one), from a file or
// from stdin; on a terminal with a prompt and without echo. The text never
// appears in a message.
size_t read_key_text(const Ctx& ctx, std::optional<std::string_view> file, Secret<256>& text)
{
    int fd = 0;
    std::string name = "stdin";
    if (file && *file != "-") {
        name = quvlib::printable_path(*file);
        std::string err;
        fd = quvlib::open_key_file(std::string(*file), &err);
        if (fd < 0)
            fail(ctx.command + ": " + err);
    }
    bool tty = isatty(fd);
    std::optional<NoEcho> no_echo;
    if (tty) {
        std::fprintf(stderr, "Key (32 hex digits): ");
        no_echo.emplace(fd);
    }
    size_t len = 0;
    int err = 0;
    while (len < sizeof text.b) {
        ssize_t r = ::read(fd, text.b + len, sizeof text.b - len);
        if (r < 0 && errno == EINTR && !stop_signal())
            continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0)
            break;
        len += static_cast<size_t>(r);
        if (tty && text.b[len - 1] == '\n')
            break; // one line from a terminal
    }
    no_echo.reset();
    if (tty)
        std::fprintf(stderr, "\n");
    if (fd != 0)
        ::close(fd);
    if (err == EINTR)
        throw Failure{128 + stop_signal(), ctx.command + ": interrupted"};
    if (err)
        fail(ctx.command + ": read " + name + ": " + errno_text(err));
    if (len == sizeof text.b)
        usage(ctx.command + ": the key input from " + name + " is too long: give 32 hex digits");
    return len;
}

const OptSpec KEY_SET_OPTS[] = {{"file", true}};

std::string describe_eapol(std::span<const uint8_t> f)
{
    std::string s = "EAPoL frame: " + std::to_string(f.size()) + " bytes";
    if (f.size() >= ETH_HEADER_LEN) {
        char type[8];
        std::snprintf(type, sizeof type, "0x%04x", static_cast<unsigned int>(f[12] << 8 | f[13]));
        s += ", dst " + mac_text(&f[0]) + ", src " + mac_text(&f[6]) + ", type " + type;
    }
    return s;
}

const OptSpec EAPOL_SEND_OPTS[] = {{"file", true}, {"hex", false}, {"dst", true}, {"src", true}, {"frame", false}};

} // namespace

int cmd_key_set(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, KEY_SET_OPTS, 0, 0);
    // Key material must not end up in a core file.
    (void)quvlib::forbid_core_dumps();
    catch_stop_signals();

    Secret<256> text;
    size_t len = read_key_text(ctx, p.get("file"), text);
    Secret<sizeof(quvsec_key)> rec;
    auto* key = reinterpret_cast<quvsec_key*>(rec.b);
    if (!quvlib::parse_key_text(text.b, len, key->key))
        usage(ctx.command + ": the key must be exactly 32 hex digits (16 bytes)");
    const quvlib::SettingDef& d = quvlib::setting_def(quvlib::SettingId::KEY_SET);
    Device(ctx, d.device, O_RDWR).ioctl(d.call, rec.b);
    return 0;
}

int cmd_key_clear(const Ctx& ctx, const Args& args) { return setting_command(ctx, args, quvlib::SettingId::KEY_CLEAR); }

int cmd_eapol_send(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, EAPOL_SEND_OPTS, 0, 1);
    Bytes frame;
    if (p.has("frame")) {
        if (p.has("dst") || p.has("src"))
            usage(ctx.command + ": --frame takes the addresses from the frame itself");
        frame = read_input(ctx, p, FRAME_BUF_LEN);
        // Must precede the type test, which reads bytes 12 and 13.
        if (frame.size() < ETH_HEADER_LEN)
            usage(ctx.command + ": a frame starts with a 14-byte Ethernet header");
        // Another type is only warned about and still sent. Bytes 0x08 0x00 give 0x0800, which
        // differs from 0x888E.
        if ((frame[12] << 8 | frame[13]) != EAPOL_ETHERTYPE)
            std::fprintf(stderr,
                         "quvctl: %s: warning: type 0x%02x%02x is not EAPoL; it goes out only while traffic is on\n",
                         ctx.command.c_str(), frame[12], frame[13]);
    } else {
        if (!p.has("dst") || !p.has("src"))
            usage(ctx.command + ": give --dst MAC and --src MAC (or --frame)");
        // Both addresses are parsed before any input is read, so a mistyped one is reported
        // without waiting on stdin.
        Mac dst = parse_mac(*p.get("dst"), "--dst"), src = parse_mac(*p.get("src"), "--src");
        // The header's 14 bytes are taken off the limit, leaving 65522 for the body, so the
        // finished frame stays within FRAME_BUF_LEN.
        Bytes body = read_input(ctx, p, FRAME_BUF_LEN - ETH_HEADER_LEN);
        frame.assign(dst.begin(), dst.end());
        frame.insert(frame.end(), src.begin(), src.end());
        // Network byte order, high byte first: 0x88, then 0x8e.
        frame.push_back(EAPOL_ETHERTYPE >> 8);
        frame.push_back(EAPOL_ETHERTYPE & 0xff);
        frame.insert(frame.end(), body.begin(), body.end());
    }
    // Both ways of building the frame end in this one write of the whole frame.
    Device(ctx, QUV_DEV_SEC, O_WRONLY).write_frame(frame);
    return 0;
}

int cmd_eapol_recv(const Ctx& ctx, const Args& args)
{
    return recv_loop(ctx, args, QUV_DEV_SEC, FRAME_BUF_LEN, describe_eapol);
}

const Command KEY_COMMANDS[] = {
    from_table(quvlib::SettingId::KEY_SET,
               "Reads the key, 32 hex digits, from PATH or from stdin (on a terminal\n"
               "without echo). The key never goes on the command line and is never shown.\n"
               "The key in use becomes the previous key, still accepted on receive.\n",
               cmd_key_set),
    from_table(quvlib::SettingId::KEY_CLEAR, "The key in use becomes the previous key.\n", cmd_key_clear),
};

const Group KEY_GROUP = {"key", KEY_COMMANDS};

const Command EAPOL_COMMANDS[] = {
    {"send", "--dst MAC --src MAC [--hex] [--file PATH] [HEX] | --frame ...", "send an EAPoL frame",
     "Sends one Ethernet frame of type 0x888e with the given addresses and the\n"
     "data as its body; with --frame the data are the whole Ethernet frame.\n"
     "EAPoL frames pass even while traffic is off.\n",
     cmd_eapol_send, true},
    {"recv", "[--count N] [--hex|--raw]", "receive EAPoL frames addressed to this unit", RECV_HELP, cmd_eapol_recv},
};

const Group EAPOL_GROUP = {"eapol", EAPOL_COMMANDS};

} // namespace quvctl
