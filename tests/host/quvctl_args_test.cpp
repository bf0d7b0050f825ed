// quvctl's own options (the device directory from --dev-dir, -n NAME or
// QUV_INSTANCE; --timeout), what apply reports of a plan that stopped, and
// the two-level dispatch of groups and their verbs with its help.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apply.h"
#include "args.h"
#include "common.h"

namespace {

using quvctl::Ctx;
using quvctl::Failure;

struct Global {
    Ctx ctx;
    std::vector<std::string> rest;
};

// words as a command line after the program's name.
Global global(std::vector<std::string> words, const char* env = nullptr)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    Global g;
    for (std::string_view a : quvctl::parse_global(argv, env, g.ctx))
        g.rest.emplace_back(a);
    return g;
}

// The usage failure that words give, or "" when they give none.
std::string refusal(std::vector<std::string> words, const char* env = nullptr)
{
    try {
        global(std::move(words), env);
    } catch (const Failure& f) {
        EXPECT_EQ(f.code, quvctl::EXIT_USAGE) << f.message;
        return f.message;
    }
    return "";
}

using Words = std::vector<std::string>;

// Which directory each way of naming it gives, and which name the messages
// use: --dev-dir wins over -n, and either over QUV_INSTANCE.
TEST(QuvctlGlobal, DeviceDirectory)
{
    struct Case {
        Words words;
        const char* env;
        const char* dir;
        const char* instance;
        bool given;
    };
    const Case cases[] = {
        {{"status"}, nullptr, "/run/quv", "", false},
        {{"status"}, "", "/run/quv", "", false}, // set but empty: not set
        {{"--dev-dir", "/tmp/d", "status"}, nullptr, "/tmp/d", "", true},
        {{"status", "--dev-dir=/tmp/d"}, nullptr, "/tmp/d", "", true},
        {{"-n", "enp3s0", "status"}, nullptr, "/run/quv/enp3s0", "enp3s0", false},
        {{"-nenp3s0", "status"}, nullptr, "/run/quv/enp3s0", "enp3s0", false},
        {{"--instance", "a", "status"}, nullptr, "/run/quv/a", "a", false},
        {{"status", "--instance=a"}, nullptr, "/run/quv/a", "a", false},
        {{"status"}, "b", "/run/quv/b", "b", false},
        {{"-n", "a", "status"}, "b", "/run/quv/a", "a", false},
        {{"--dev-dir", "/tmp/d", "-n", "a", "status"}, "b", "/tmp/d", "", true},
        {{"--dev-dir", "/tmp/d", "status"}, "b", "/tmp/d", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words) + " QUV_INSTANCE=" + (c.env ? c.env : "(unset)"));
        Global g = global(c.words, c.env);
        EXPECT_EQ(g.ctx.dev_dir, c.dir);
        EXPECT_EQ(g.ctx.instance, c.instance);
        EXPECT_EQ(g.ctx.dev_dir_given, c.given);
        EXPECT_EQ(g.rest, Words{"status"});
    }
}

// The command's own words stay in order; after "--" nothing is an option.
TEST(QuvctlGlobal, OtherWordsStay)
{
    Global g = global({"mgmt", "-n", "a", "send", "--type", "1", "--timeout", "2", "--", "--dev-dir", "x"});
    EXPECT_EQ(g.rest, (Words{"mgmt", "send", "--type", "1", "--", "--dev-dir", "x"}));
    EXPECT_EQ(g.ctx.dev_dir, "/run/quv/a");
    EXPECT_EQ(g.ctx.timeout_ms, 2000u);
    // Options that only start like ours are the command's.
    g = global({"status", "--dev-dirs", "--instancex", "--timeouts"});
    EXPECT_EQ(g.rest, (Words{"status", "--dev-dirs", "--instancex", "--timeouts"}));
    EXPECT_EQ(g.ctx.dev_dir, "/run/quv");
}

// A name that is not one path component could reach outside /run/quv.
TEST(QuvctlGlobal, BadNamesAreRefused)
{
    const std::string tail = "' is not an instance name: give the NAME of quvd@NAME, whose device files are in "
                             "/run/quv/NAME";
    EXPECT_EQ(refusal({"-n", "a/b", "status"}), "-n: 'a/b" + tail);
    EXPECT_EQ(refusal({"--instance=..", "status"}), "--instance: '.." + tail);
    EXPECT_EQ(refusal({"--instance=", "status"}), "--instance: '" + tail);
    EXPECT_EQ(refusal({"status"}, "."), "QUV_INSTANCE: '." + tail);
    EXPECT_EQ(refusal({"status"}, "../etc"), "QUV_INSTANCE: '../etc" + tail);
    EXPECT_EQ(refusal({"status", "-n"}), "-n needs a value");
    EXPECT_EQ(refusal({"status", "--dev-dir"}), "--dev-dir needs a value");
    EXPECT_EQ(refusal({"--dev-dir=", "status"}), "--dev-dir needs a directory");
    EXPECT_EQ(refusal({"status", "--timeout"}), "--timeout needs a value");
    // QUV_INSTANCE does not matter when --dev-dir names the directory; a bad
    // -n does.
    EXPECT_EQ(refusal({"--dev-dir", "/tmp/d", "status"}, "a/b"), "");
    EXPECT_EQ(refusal({"--dev-dir", "/tmp/d", "-n", "a/b", "status"}), "-n: 'a/b" + tail);
}

TEST(QuvctlGlobal, Timeout)
{
    EXPECT_EQ(global({"status"}).ctx.timeout_ms, quvctl::DEFAULT_TIMEOUT_MS);
    EXPECT_EQ(quvctl::DEFAULT_TIMEOUT_MS, 5000u);
    struct Case {
        const char* text;
        uint32_t ms;
    };
    const Case good[] = {{"0", 0},
                         {"5", 5000},
                         {"0.5", 500},
                         {"1.25", 1250},
                         {"2.001", 2001},
                         {"10.0", 10000},
                         {"1000000", 1000000000},
                         {"999999.999", 999999999}};
    for (const Case& c : good)
        EXPECT_EQ(quvctl::parse_timeout(c.text, "--timeout"), c.ms) << c.text;
    // Negative, octal-looking, exponents, hex, more than milliseconds, too
    // long, empty parts.
    for (const char* bad : {"", "-1", "05", "1.", ".5", "1.2345", "1e3", "0x10", "1000000.001", "1000001", "abc", "1,5",
                            "12345678", " 1"}) {
        try {
            quvctl::parse_timeout(bad, "--timeout");
            ADD_FAILURE() << "'" << bad << "' was taken";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code, quvctl::EXIT_USAGE);
            EXPECT_EQ(f.message, std::string("--timeout: '") + bad +
                                     "' is not a number of seconds from 0 to 1000000 (up to three decimals after a "
                                     "'.'; 0 waits for ever)");
        }
    }
}

// What apply says when its plan stopped at a step: the lines made before
// it and those not made, each in file order, whatever the plan's order.
TEST(QuvctlApply, OutcomeNamesTheLines)
{
    struct Case {
        const char* name;
        std::vector<int> lines; // of each step, in the plan's order
        size_t failed;
        const char* note;
    };
    // The plan's order is not the file's: traffic off (line 9), the debug
    // levels (line 12, six steps for "all"), max-payload (4), bind (2).
    const std::vector<int> plan = {9, 12, 12, 12, 12, 12, 12, 4, 2};
    const Case cases[] = {
        {"the first step", plan, 0, " (nothing was changed)"},
        {"after one line", plan, 1, " (applied: line 9; not applied: lines 2, 4)"},
        {"within a line of several steps", plan, 3, " (applied: lines 9, 12 in part; not applied: lines 2, 4)"},
        {"after the several steps", plan, 7, " (applied: lines 9, 12; not applied: line 2)"},
        {"the last step", plan, 8, " (applied: lines 4, 9, 12; not applied: none)"},
        {"a plan of one step", {3}, 0, " (nothing was changed)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quvctl::apply_outcome(c.lines, c.failed), c.note) << c.name;
}

} // namespace

namespace {

// What the dispatch does with words after quvctl's own options: the exit
// code, stdout and stderr, or the usage failure it throws.
struct Outcome {
    int rc = -1;
    std::string out, err, failure;
};

Outcome dispatch(std::vector<std::string_view> words)
{
    Outcome o;
    Ctx ctx;
    ctx.dev_dir = "/nonexistent-quvctl-test";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        o.rc = quvctl::run_command(ctx, words, "9.9.9");
    } catch (const Failure& f) {
        o.rc = f.code;
        o.failure = f.message;
    }
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// The commands a help text lists ("  bind ...", "  key set ..."), in order.
std::vector<std::string> listed(const std::string& help)
{
    std::vector<std::string> names;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line) && line != "Commands:") {
    }
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream words(line);
        std::string name, verb;
        words >> name;
        // A group's verb is the second word.
        if ((name == "key" || name == "mgmt" || name == "hmb" || name == "eapol") && words >> verb)
            name += " " + verb;
        names.push_back(name);
    }
    return names;
}

TEST(QuvctlDispatch, TopHelpListsEveryCommandInOrder)
{
    const std::vector<std::string> all = {
        "bind",       "unbind",    "traffic",  "encrypt",   "accept-clear", "compress",   "max-payload",
        "radio-addr", "debug",     "key set",  "key clear", "status",       "apply",      "endpoints",
        "mgmt send",  "mgmt recv", "hmb send", "hmb recv",  "hmb test",     "eapol send", "eapol recv"};
    for (auto words : {std::vector<std::string_view>{"help"}, {"--help"}, {"-h"}, {"help", "bogus"}}) {
        Outcome o = dispatch(words);
        EXPECT_EQ(o.rc, 0) << words[0];
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(listed(o.out), all) << o.out;
        EXPECT_EQ(o.out.rfind("usage: quvctl [-n NAME | --dev-dir DIR] [--timeout SECONDS] COMMAND [ARGS]\n", 0), 0u);
    }
    // No words: the same help, on stderr, as bad usage.
    Outcome none = dispatch({});
    EXPECT_EQ(none.rc, quvctl::EXIT_USAGE);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(listed(none.err), all);
}

TEST(QuvctlDispatch, GroupHelpListsItsVerbs)
{
    struct Case {
        std::vector<std::string_view> words;
        std::vector<std::string> verbs;
    } cases[] = {
        {{"help", "key"}, {"key set", "key clear"}},         {{"key", "--help"}, {"key set", "key clear"}},
        {{"key", "-h"}, {"key set", "key clear"}},           {{"help", "key", "bogus"}, {"key set", "key clear"}},
        {{"--help", "mgmt"}, {"mgmt send", "mgmt recv"}},    {{"help", "hmb"}, {"hmb send", "hmb recv", "hmb test"}},
        {{"eapol", "--help"}, {"eapol send", "eapol recv"}},
    };
    for (const Case& c : cases) {
        Outcome o = dispatch(c.words);
        EXPECT_EQ(o.rc, 0) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(listed(o.out), c.verbs) << o.out;
    }
}

TEST(QuvctlDispatch, CommandHelpAtEachLevel)
{
    // A command of one word and a group's verb, asked in each way.
    for (auto words : {std::vector<std::string_view>{"help", "bind"},
                       {"bind", "--help"},
                       {"--help", "bind", "x"},
                       {"bind", "x", "-h"}}) {
        Outcome o = dispatch(words);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.out, "usage: quvctl [OPTIONS] bind\n\nbind the tunnel to the Ethernet interface eth1.\n\n"
                         "Registers the tunnel's packet tap on eth1 (QUVMGMT_IOC_SET_IF).\n");
    }
    for (auto words : {std::vector<std::string_view>{"help", "key", "clear"}, {"key", "clear", "--help"}}) {
        Outcome o = dispatch(words);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.out, "usage: quvctl [OPTIONS] key clear\n\nremove the group key.\n\n"
                         "The key in use becomes the previous key.\n");
    }
    // Only the commands that take data say where the data come from.
    for (std::string_view group : {"mgmt", "hmb", "eapol"}) {
        Outcome send = dispatch({group, "send", "--help"});
        EXPECT_NE(send.out.find("\nThe data come from HEX on the command line"), std::string::npos) << group;
        Outcome recv = dispatch({group, "recv", "--help"});
        EXPECT_EQ(recv.out.find("The data come from"), std::string::npos) << group;
    }
    EXPECT_EQ(dispatch({"hmb", "test", "--help"}).out.find("The data come from"), std::string::npos);
    EXPECT_EQ(dispatch({"key", "set", "--help"}).out.find("The data come from"), std::string::npos);
}

TEST(QuvctlDispatch, UnknownWordsAreRefused)
{
    // An unknown first word, group or command alike.
    Outcome o = dispatch({"bogus"});
    EXPECT_EQ(o.rc, quvctl::EXIT_USAGE);
    EXPECT_EQ(o.err, "quvctl: unknown command 'bogus' (see quvctl --help)\n");
    EXPECT_EQ(o.out, "");
    // A verb of a group as a word of its own is no command.
    EXPECT_EQ(dispatch({"send"}).err, "quvctl: unknown command 'send' (see quvctl --help)\n");
    EXPECT_EQ(dispatch({"bogus\x1b"}).err, "quvctl: unknown command 'bogus\\x1b' (see quvctl --help)\n");
    // A group without a verb, or with one it does not have: its verbs, on
    // stderr.
    for (auto words :
         {std::vector<std::string_view>{"key"}, {"key", "bogus"}, {"key", "send"}, {"key", "bogus", "--help"}}) {
        Outcome g = dispatch(words);
        EXPECT_EQ(g.rc, quvctl::EXIT_USAGE);
        EXPECT_EQ(g.out, "");
        EXPECT_EQ(g.err.rfind("quvctl: say which 'key' command\nusage: quvctl", 0), 0u) << g.err;
        EXPECT_EQ(listed(g.err.substr(g.err.find('\n') + 1)), (std::vector<std::string>{"key set", "key clear"}));
    }
    // An option before any command.
    Outcome opt = dispatch({"--bogus"});
    EXPECT_EQ(opt.rc, quvctl::EXIT_USAGE);
    EXPECT_EQ(opt.failure, "unknown option --bogus (see quvctl --help)");
    // A command's usage failure names the command and its help.
    Outcome bad = dispatch({"traffic", "maybe"});
    EXPECT_EQ(bad.rc, quvctl::EXIT_USAGE);
    EXPECT_EQ(bad.failure, "traffic: say on or off (see quvctl traffic --help)");
    Outcome verb = dispatch({"hmb", "test"});
    EXPECT_EQ(verb.failure, "hmb test: too few arguments (see quvctl hmb test --help)");
    Outcome version = dispatch({"--version"});
    EXPECT_EQ(version.out, "quvctl (quv) 9.9.9\n");
}

} // namespace
