// The top table of groups, as iproute2's ip has it: a word names a group
// ("key", then its verb) or a command of one word ("bind"); the help lists
// them in the table's order. Each group's commands, with their synopses and
// help, are in the group's own file.
#include <cstdio>
#include <string>
#include <string_view>

#include "args.h"
#include "common.h"
#include "config.h"

namespace quvctl {

namespace {

const Group* const GROUPS[] = {
    &SETTINGS_GROUP, &KEY_GROUP, &STATUS_GROUP, &APPLY_GROUP, &ENDPOINTS_GROUP, &MGMT_GROUP, &HMB_GROUP, &EAPOL_GROUP,
};

constexpr std::string_view INPUT_HELP = "The data come from HEX on the command line, else from --file PATH, else\n"
                                        "from stdin (--file - too); with --hex the file or stdin holds hex text\n"
                                        "(blanks, newlines and ':' between bytes are allowed), else raw bytes.\n";

// A command found, with its group.
struct Found {
    const Group* group = nullptr;
    const Command* command = nullptr;
    size_t used = 0; // the words that named it

    // "key set", "bind": as messages and the help name it.
    std::string name() const
    {
        return group->name.empty() ? std::string(command->name)
                                   : std::string(group->name) + " " + std::string(command->name);
    }
};

const Group* find_group(std::string_view word)
{
    for (const Group* g : GROUPS)
        if (!g->name.empty() && g->name == word)
            return g;
    return nullptr;
}

// The command the leading words name: a group's word and its verb, or a
// command of one word.
Found find_command(const Args& words)
{
    if (words.empty())
        return {};
    if (const Group* g = find_group(words[0])) {
        if (words.size() >= 2)
            for (const Command& c : g->commands)
                if (c.name == words[1])
                    return {g, &c, 2};
        return {};
    }
    for (const Group* g : GROUPS)
        if (g->name.empty())
            for (const Command& c : g->commands)
                if (c.name == words[0])
                    return {g, &c, 1};
    return {};
}

void print_command_help(const Found& f)
{
    const Command& c = *f.command;
    const std::string name = f.name();
    std::printf("usage: quvctl [OPTIONS] %s%s%.*s\n\n%.*s.\n\n%.*s", name.c_str(), c.synopsis.empty() ? "" : " ",
                static_cast<int>(c.synopsis.size()), c.synopsis.data(), static_cast<int>(c.summary.size()),
                c.summary.data(), static_cast<int>(c.details.size()), c.details.data());
    if (c.takes_input)
        std::printf("\n%.*s", static_cast<int>(INPUT_HELP.size()), INPUT_HELP.data());
}

// Every command, or those of one group.
void print_help(FILE* out, const Group* only = nullptr)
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
    for (const Group* g : GROUPS) {
        if (only && g != only)
            continue;
        for (const Command& c : g->commands) {
            const std::string name = Found{g, &c}.name();
            std::string head = name;
            if (!c.synopsis.empty()) {
                head += ' ';
                head += c.synopsis;
            }
            if (head.size() > 30)
                head = name + " ...";
            std::fprintf(out, "  %-30s %.*s\n", head.c_str(), static_cast<int>(c.summary.size()), c.summary.data());
        }
    }
    std::fprintf(out, "\n'quvctl COMMAND --help' tells more about a command.\n"
                      "Exit codes: 0 done, 1 failed, 2 bad usage, 3 quvd did not answer within\n"
                      "the timeout, 128+N ended by signal N.\n");
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

} // namespace

int run_command(Ctx& ctx, const Args& args, const char* version)
{
    if (args.empty()) {
        print_help(stderr);
        return EXIT_USAGE;
    }
    if (args[0] == "--version") {
        std::printf("quvctl (quv) %s\n", version);
        return 0;
    }
    if (is_help(args[0]) || args[0] == "help") {
        Args rest(args.begin() + 1, args.end());
        if (Found f = find_command(rest); f.command)
            print_command_help(f);
        else if (const Group* g = rest.empty() ? nullptr : find_group(rest[0]))
            print_help(stdout, g);
        else
            print_help(stdout);
        return 0;
    }
    if (args[0].size() > 1 && args[0][0] == '-')
        usage("unknown option " + quvlib::printable(args[0]) + " (see quvctl --help)");
    const Found f = find_command(args);
    if (!f.command) {
        // "quvctl key" alone: show the group's commands; "quvctl key --help"
        // asked for them.
        if (const Group* g = find_group(args[0])) {
            bool help = args.size() > 1 && is_help(args[1]);
            if (!help)
                std::fprintf(stderr, "quvctl: say which '%.*s' command\n", static_cast<int>(args[0].size()),
                             args[0].data());
            print_help(help ? stdout : stderr, g);
            return help ? 0 : EXIT_USAGE;
        }
        std::fprintf(stderr, "quvctl: unknown command '%s' (see quvctl --help)\n", quvlib::printable(args[0]).c_str());
        return EXIT_USAGE;
    }
    Args rest(args.begin() + static_cast<long>(f.used), args.end());
    for (auto a : rest)
        if (is_help(a)) {
            print_command_help(f);
            return 0;
        }
    ctx.command = f.name();
    try {
        return f.command->run(ctx, rest);
    } catch (Failure& e) {
        if (e.code == EXIT_USAGE && e.message.find(ctx.command) != 0)
            e.message = ctx.command + ": " + e.message;
        if (e.code == EXIT_USAGE)
            e.message += " (see quvctl " + ctx.command + " --help)";
        throw;
    }
}

} // namespace quvctl
