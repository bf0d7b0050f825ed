// quvctl: the command-line agent of the quv control devices.
//
// Talks to the module only through the four device files (quvmgmt, quvsec,
// quvhmb, quvepdb under --dev-dir, or /run/quv/NAME for the instance -n
// NAME, which must be a quvd mount) with read, write and ioctl, as any
// agent on the unit would. Each subcommand opens the device it needs, does
// one thing and closes it again; receive commands keep their own
// descriptor. An open that finds a device's two files taken is tried again
// for two seconds: another call holds it for a moment. Every command runs
// in a child process that this one waits for, so that Ctrl-C ends it at
// once even when quvd is stopped, and so that a call quvd does not answer
// ends after --timeout (signals.cpp).
//
// Exit codes: 0 done, 1 the device or the system refused, 2 bad usage,
// 3 quvd did not answer within the timeout, 128 + signal number when a
// signal ended the command (130 for SIGINT).
//
// This file holds the table of commands, their help and the dispatch; each
// group of commands has its file (common.h lists them), beside the shared
// parts: args.cpp (parsing), device.cpp (the device files), signals.cpp
// (stop signals, the supervising process) and io.cpp (input and output).
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "args.h"
#include "config.h"
#include "signals.h"

namespace quvctl {

namespace {

struct Command {
    std::string_view name; // one or two words
    std::string_view synopsis;
    std::string_view summary;
    std::string_view details;
    CommandFn run;
};

constexpr std::string_view INPUT_HELP = "The data come from HEX on the command line, else from --file PATH, else\n"
                                        "from stdin (--file - too); with --hex the file or stdin holds hex text\n"
                                        "(blanks, newlines and ':' between bytes are allowed), else raw bytes.\n";

constexpr std::string_view RECV_HELP = "Waits for frames with blocking reads on its own descriptor and prints each:\n"
                                       "a one-line summary and a hex dump, one hex line with --hex, or the bytes\n"
                                       "themselves with --raw. --count N (1 or more) stops after N frames; without\n"
                                       "it the command runs until SIGINT or SIGTERM, which end it at once with exit\n"
                                       "code 130 or 143. Frames that arrive while no file has the device open are\n"
                                       "not kept for a later reader.\n";

const Command COMMANDS[] = {
    {"bind", "", "bind the tunnel to the Ethernet interface eth1",
     "Registers the tunnel's packet tap on eth1 (QUVMGMT_IOC_SET_IF).\n", cmd_bind},
    {"unbind", "", "stop receiving on eth1",
     "Removes the packet tap (QUVMGMT_IOC_REMOVE_IF); frames still go out on eth1.\n", cmd_unbind},
    {"traffic", "on|off", "switch tunnel data traffic on or off",
     "While traffic is off only EAPoL frames pass the virtual device; management\n"
     "and HMB frames always pass.\n",
     cmd_traffic},
    {"encrypt", "on|off", "switch CCMP protection of data frames",
     "With encryption on, data frames (except EAPoL) are protected with the key\n"
     "installed by 'key set'; without a key nothing is sent. Received data frames\n"
     "in clear are then refused, except EAPoL (see accept-clear).\n",
     cmd_encrypt},
    {"accept-clear", "on|off", "with encryption on, still take data frames in clear",
     "For a change of the encryption setting with a peer that still sends in\n"
     "clear: with encryption on, clear data frames from the wire are delivered\n"
     "as with it off. Off at start; whoever can send on eth1 can then reach quv0.\n",
     cmd_accept_clear},
    {"compress", "on|off", "switch LZO compression of data frames",
     "Frames are compressed when that makes them shorter.\n", cmd_compress},
    {"max-payload", "N", "set the payload length above which a frame is split",
     "A frame whose payload (after compression and protection) is longer than N\n"
     "bytes goes out in two parts: the second carries the excess, but at least\n"
     "64 bytes, the first the rest. So N is from 64 to 4294967295; from\n"
     "2147483648 (0x80000000) on nothing is split. HMB frames are never split.\n"
     "The start-up value is 1492; quvd lowers quv0's MTU when its full-size frames\n"
     "would no longer fit the interface.\n",
     cmd_max_payload},
    {"radio-addr", "MAC", "set the radio's hardware address",
     "HMB frames go to this address; received management messages must be\n"
     "addressed to it or to ff:ff:ff:ff:ff:ff.\n",
     cmd_radio_addr},
    {"debug", "MODULE LEVEL", "set a module's debug level",
     "MODULE is core, mgmt, sec, hmb, epdb or frameproc, or its index 0 to 5, or\n"
     "all; LEVEL a signed number (3 errors, 6 set-up details, 7 tracing).\n",
     cmd_debug},
    {"key set", "[--file PATH]", "install a new group key",
     "Reads the key, 32 hex digits, from PATH or from stdin (on a terminal\n"
     "without echo). The key never goes on the command line and is never shown.\n"
     "The key in use becomes the previous key, still accepted on receive.\n",
     cmd_key_set},
    {"key clear", "", "remove the group key", "The key in use becomes the previous key.\n", cmd_key_clear},
    {"status", "[--json]", "show the unit's settings and counters",
     "Reads the module's status back (DIR/status): the bound interface, quv0's\n"
     "address and MTU, the radio address, the switches, the maximum payload, the\n"
     "debug levels, both keys (whether installed, the last packet number sent and\n"
     "its wraps; never the key), quv0's counters both ways, the CCMP, LZO and\n"
     "fragment counters, the endpoint count and each device's open files and\n"
     "waiting frames. --json gives the same as one JSON object.\n",
     cmd_status},
    {"apply", "[--check] FILE", "set the unit up from a configuration file",
     "Reads FILE and the key file it names, checks every line, and only then\n"
     "makes the settings, in this order: traffic off (when the file turns it\n"
     "off), debug levels, max-payload, radio-addr, the key, encrypt, compress,\n"
     "bind, traffic on. The first bad line stops it with its number and reason\n"
     "before anything is changed. Then it prints each line it applied, in file\n"
     "order (\"applied FILE:LINE: NAME = VALUE\"); a setting that fails stops it\n"
     "with its line, the lines applied before it and the ones not applied.\n"
     "--check only reads and checks, and prints \"FILE: ok\". See quvctl(8) for\n"
     "the format.\n",
     cmd_apply},
    {"endpoints", "[--json]", "show the endpoint table",
     "Lists the hardware addresses learned from received traffic, the IPv4\n"
     "address last seen from each and the seconds left before it expires.\n",
     cmd_endpoints},
    {"mgmt send", "--type N [--dst MAC] [--src MAC] [--to MAC] [--hex] [--file PATH] [HEX]",
     "send a management message",
     "Sends one 204-byte management record; shorter data are padded with zeros.\n"
     "--type, which must be given, sets the discovery type (1 request, sent to\n"
     "ff:ff:ff:ff:ff:ff; 2 to 6 reply kinds, sent to --dst); --dst, --src and\n"
     "--to (the address that the receiver requires: ff:ff:ff:ff:ff:ff or its\n"
     "radio address) then set those fields.\n",
     cmd_mgmt_send},
    {"mgmt recv", "[--count N] [--hex|--raw]", "receive management messages", RECV_HELP, cmd_mgmt_recv},
    {"hmb send", "[--hex] [--file PATH] [HEX]", "send an HMB frame",
     "Sends the bytes as one HMB frame to the radio address (padded to 42 bytes).\n", cmd_hmb_send},
    {"hmb recv", "[--count N] [--hex|--raw]", "receive HMB frames", RECV_HELP, cmd_hmb_recv},
    {"hmb test", "N [HEX]", "send the HMB test frame",
     "Sends the 106-byte test frame with the 16-bit number N and up to 20 bytes\n"
     "of content (HEX, padded with zeros).\n",
     cmd_hmb_test},
    {"eapol send", "--dst MAC --src MAC [--hex] [--file PATH] [HEX] | --frame ...", "send an EAPoL frame",
     "Sends one Ethernet frame of type 0x888e with the given addresses and the\n"
     "data as its body; with --frame the data are the whole Ethernet frame.\n"
     "EAPoL frames pass even while traffic is off.\n",
     cmd_eapol_send},
    {"eapol recv", "[--count N] [--hex|--raw]", "receive EAPoL frames addressed to this unit", RECV_HELP,
     cmd_eapol_recv},
};

void print_command_help(const Command& c)
{
    std::printf("usage: quvctl [OPTIONS] %.*s%s%.*s\n\n%.*s.\n\n%.*s", static_cast<int>(c.name.size()), c.name.data(),
                c.synopsis.empty() ? "" : " ", static_cast<int>(c.synopsis.size()), c.synopsis.data(),
                static_cast<int>(c.summary.size()), c.summary.data(), static_cast<int>(c.details.size()),
                c.details.data());
    bool takes_input = c.run == cmd_mgmt_send || c.run == cmd_hmb_send || c.run == cmd_eapol_send;
    if (takes_input)
        std::printf("\n%.*s", static_cast<int>(INPUT_HELP.size()), INPUT_HELP.data());
}

void print_help(FILE* out, std::string_view group = {})
{
    std::fprintf(out, "usage: quvctl [-n NAME | --dev-dir DIR] [--timeout SECONDS] COMMAND [ARGS]\n\n"
                      "Drives the quv tunnel through its device files in DIR (default /run/quv).\n\n"
                      "Options (anywhere before a \"--\"):\n"
                      "  -n NAME, --instance NAME       the instance quvd@NAME: DIR is /run/quv/NAME\n"
                      "                                 (also from QUV_INSTANCE=NAME)\n"
                      "  --dev-dir DIR                  the device directory (wins over -n)\n"
                      "  --timeout SECONDS              how long a call waits for quvd (default 5;\n"
                      "                                 0 waits for ever)\n\n"
                      "Commands:\n");
    for (const auto& c : COMMANDS) {
        if (!group.empty() && c.name.substr(0, group.size() + 1) != std::string(group) + " ")
            continue;
        std::string head(c.name);
        if (!c.synopsis.empty()) {
            head += ' ';
            head += c.synopsis;
        }
        if (head.size() > 30)
            head = std::string(c.name) + " ...";
        std::fprintf(out, "  %-30s %.*s\n", head.c_str(), static_cast<int>(c.summary.size()), c.summary.data());
    }
    std::fprintf(out, "\n'quvctl COMMAND --help' tells more about a command.\n"
                      "Exit codes: 0 done, 1 failed, 2 bad usage, 3 quvd did not answer within\n"
                      "the timeout, 128+N ended by signal N.\n");
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// A word that starts two-word commands ("key", "mgmt", "hmb", "eapol").
bool is_group(std::string_view word)
{
    for (const auto& k : COMMANDS)
        if (k.name.size() > word.size() && k.name.substr(0, word.size()) == word && k.name[word.size()] == ' ')
            return true;
    return false;
}

// The command whose name is the longest match of the leading words.
const Command* find_command(const Args& words, size_t& used)
{
    for (size_t n : {size_t{2}, size_t{1}}) {
        if (words.size() < n)
            continue;
        std::string name(words[0]);
        if (n == 2)
            name += " " + std::string(words[1]);
        for (const auto& c : COMMANDS)
            if (c.name == name) {
                used = n;
                return &c;
            }
    }
    return nullptr;
}

int run(int argc, char** argv)
{
    Ctx ctx;
    Args args =
        parse_global({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)}, std::getenv("QUV_INSTANCE"), ctx);
    set_call_timeout(ctx.timeout_ms);
    if (args.empty()) {
        print_help(stderr);
        return EXIT_USAGE;
    }
    if (args[0] == "--version") {
        std::printf("quvctl (quv) %s\n", QUV_VERSION);
        return 0;
    }
    if (is_help(args[0]) || args[0] == "help") {
        size_t used = 0;
        Args rest(args.begin() + 1, args.end());
        if (const Command* c = rest.empty() ? nullptr : find_command(rest, used)) {
            print_command_help(*c);
        } else if (!rest.empty() && is_group(rest[0])) {
            print_help(stdout, rest[0]);
        } else {
            print_help(stdout);
        }
        return 0;
    }
    if (args[0].size() > 1 && args[0][0] == '-')
        usage("unknown option " + quvlib::printable(args[0]) + " (see quvctl --help)");
    size_t used = 0;
    const Command* c = find_command(args, used);
    if (!c) {
        // "quvctl key" alone: show the group's commands; "quvctl key --help"
        // asked for them.
        if (is_group(args[0])) {
            bool help = args.size() > 1 && is_help(args[1]);
            if (!help)
                std::fprintf(stderr, "quvctl: say which '%.*s' command\n", static_cast<int>(args[0].size()),
                             args[0].data());
            print_help(help ? stdout : stderr, args[0]);
            return help ? 0 : EXIT_USAGE;
        }
        std::fprintf(stderr, "quvctl: unknown command '%s' (see quvctl --help)\n", quvlib::printable(args[0]).c_str());
        return EXIT_USAGE;
    }
    Args rest(args.begin() + static_cast<long>(used), args.end());
    for (auto a : rest)
        if (is_help(a)) {
            print_command_help(*c);
            return 0;
        }
    ctx.command = std::string(c->name);
    try {
        return c->run(ctx, rest);
    } catch (Failure& f) {
        if (f.code == EXIT_USAGE && f.message.find(ctx.command) != 0)
            f.message = ctx.command + ": " + f.message;
        if (f.code == EXIT_USAGE)
            f.message += " (see quvctl " + ctx.command + " --help)";
        throw;
    }
}

} // namespace

} // namespace quvctl

int main(int argc, char** argv)
{
    int status = quvctl::supervise_command();
    if (status >= 0)
        return status;
    try {
        return quvctl::run(argc, argv);
    } catch (const quvctl::Failure& f) {
        std::fflush(stdout);
        // Each message shows what it quotes with quvlib::printable; a
        // path or name that came in by another way is made safe here.
        std::fprintf(stderr, "quvctl: %s\n", quvlib::printable(f.message, std::string::npos).c_str());
        return f.code;
    }
}
