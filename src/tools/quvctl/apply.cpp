// apply: a configuration file (config.h), read and checked whole, then its
// device calls in the plan's order. On success it lists the lines applied,
// in file order; a call that fails (or that quvd does not answer) stops
// there, naming its line, the lines applied before it and the ones not.
// quv0's own settings (hwaddr, mtu) are quvd's: quv0 may be in another
// network namespace than quvctl, and its address is set only as quvd makes
// it. A note names each one skipped.
#include "apply.h"

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "args.h"
#include "common.h"
#include "config.h"
#include "device.h"
#include "plan.h"

namespace quvctl {

namespace {

const OptSpec APPLY_OPTS[] = {{"check", false}};

std::string lines_text(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out;
}

// "line 3" or "lines 3, 4", from the words for each line.
std::string lines_of(const std::vector<std::string>& items)
{
    if (items.empty())
        return "none";
    return (items.size() == 1 ? "line " : "lines ") + lines_text(items);
}

// Makes each call on its device, opened once; a failure (or a call quvd
// does not answer) names its line and what was applied before it.
class ApplyCaller : public quvlib::PlanCaller {
public:
    ApplyCaller(const Ctx& ctx, const quvlib::Plan& plan, const std::string& prefix)
        : ctx_(ctx), plan_(plan), prefix_(prefix)
    {
        for (const quvlib::Step& s : plan.steps)
            step_lines_.push_back(s.line);
    }

    bool call(const quvlib::Step& step, size_t i) override
    {
        const std::string where = prefix_ + plan_.path + ":" + std::to_string(step.line) + ": " + step.setting + ": ";
        const std::string outcome = apply_outcome(step_lines_, i);
        // A call that quvd does not answer is told the same way.
        label_calls(where, outcome);
        try {
            std::unique_ptr<Device>& d = open_[step.device];
            if (!d)
                d = std::make_unique<Device>(ctx_, step.device, O_RDWR);
            d->ioctl(step.cmd, step.cmd_name, step.arg.empty() ? nullptr : const_cast<uint8_t*>(step.arg.data()));
        } catch (Failure& f) {
            std::string why = f.message.rfind(prefix_, 0) == 0 ? f.message.substr(prefix_.size()) : f.message;
            f.message = where + why + outcome;
            throw;
        }
        return true;
    }

    void close_all() { open_.clear(); }

private:
    const Ctx& ctx_;
    const quvlib::Plan& plan_;
    const std::string& prefix_;
    std::vector<int> step_lines_;
    std::map<std::string, std::unique_ptr<Device>> open_;
};

} // namespace

std::string apply_outcome(const std::vector<int>& step_lines, size_t failed)
{
    // The steps of one line follow each other: only the failed line can be
    // among both the made and the unmade.
    std::set<int> done, left;
    for (size_t i = 0; i < step_lines.size(); ++i)
        (i < failed ? done : left).insert(step_lines[i]);
    const int failed_line = failed < step_lines.size() ? step_lines[failed] : -1;
    std::set<int> lines = done;
    lines.insert(left.begin(), left.end());
    std::vector<std::string> applied, not_applied;
    for (int l : lines) {
        if (l == failed_line) {
            if (done.count(l))
                applied.push_back(std::to_string(l) + " in part");
        } else {
            (done.count(l) ? applied : not_applied).push_back(std::to_string(l));
        }
    }
    if (applied.empty())
        return " (nothing was changed)";
    return " (applied: " + lines_of(applied) + "; not applied: " + lines_of(not_applied) + ")";
}

int cmd_apply(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, APPLY_OPTS, 1, 1);
    // The plan holds the key.
    (void)quvlib::forbid_core_dumps();
    quvlib::Plan plan;
    std::string err;
    if (!quvlib::load_config(std::string(p.pos[0]), &plan, &err))
        fail(ctx.command + ": " + err);
    if (p.has("check")) {
        std::printf("%s: ok\n", quvlib::printable_path(plan.path).c_str());
        return 0;
    }
    const std::string prefix = ctx.command + ": ";
    ApplyCaller caller(ctx, plan, prefix);
    quvlib::run_plan(plan, caller);
    // In file order, once per line.
    std::map<int, const quvlib::Step*> by_line;
    for (const quvlib::Step& s : plan.steps)
        by_line.emplace(s.line, &s);
    for (auto [line, s] : by_line)
        std::printf("applied %s:%d: %s = %s\n", quvlib::printable_path(plan.path).c_str(), line, s->setting.c_str(),
                    quvlib::printable(s->value).c_str());
    label_calls(prefix + plan.path + ": ", " (every line was applied)");
    caller.close_all();
    label_calls("", "");
    const std::string at = "quvctl: " + ctx.command + ": " + quvlib::printable_path(plan.path) + ":";
    if (plan.hwaddr.line)
        std::fprintf(stderr, "%s%d: hwaddr: not applied here: quvd sets quv0's address as it starts (--config)\n",
                     at.c_str(), plan.hwaddr.line);
    if (plan.wire_xdp.line)
        std::fprintf(stderr, "%s%d: wire: not applied here: quvd chooses how it carries eth1 as it starts (--config)\n",
                     at.c_str(), plan.wire_xdp.line);
    if (plan.mtu.line)
        std::fprintf(stderr,
                     "%s%d: mtu: not applied here: quvd sets quv0's MTU (--config, and again on SIGHUP), or use ip "
                     "link\n",
                     at.c_str(), plan.mtu.line);
    return 0;
}

const Command APPLY_COMMANDS[] = {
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
};

const Group APPLY_GROUP = {"", APPLY_COMMANDS};

} // namespace quvctl
