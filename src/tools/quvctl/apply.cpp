// apply: a configuration file (quvconf.h), read and checked whole, then its
// device calls in order. A call that fails stops there, naming its line.
// quv0's own settings (hwaddr, mtu) are quvd's: quv0 may be in another
// network namespace than quvctl, and its address is set only as quvd makes
// it. A note names each one skipped.
#include <fcntl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "args.h"
#include "common.h"
#include "device.h"
#include "quvconf.h"

namespace quvctl {

namespace {

const OptSpec APPLY_OPTS[] = {{"check", false}};

} // namespace

int cmd_apply(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, APPLY_OPTS, 1, 1);
    // The plan holds the key.
    (void)quvconf::forbidCoreDumps();
    quvconf::Plan plan;
    std::string err;
    if (!quvconf::load(std::string(p.pos[0]), &plan, &err))
        fail(ctx.command + ": " + err);
    if (p.has("check"))
        return 0;
    std::map<std::string, std::unique_ptr<Device>> open;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        quvconf::Step& step = plan.steps[i];
        try {
            std::unique_ptr<Device>& d = open[step.device];
            if (!d)
                d = std::make_unique<Device>(ctx, step.device, O_RDWR);
            d->ioctl(step.cmd, step.cmdName, step.arg.empty() ? nullptr : step.arg.data());
        } catch (Failure& f) {
            const std::string prefix = ctx.command + ": ";
            std::string why = f.message.rfind(prefix, 0) == 0 ? f.message.substr(prefix.size()) : f.message;
            f.message = prefix + plan.path + ":" + std::to_string(step.line) + ": " + step.setting + ": " + why +
                        (i ? " (the settings before it were applied)" : " (nothing was changed)");
            throw;
        }
    }
    const std::string at = "quvctl: " + ctx.command + ": " + plan.path + ":";
    if (plan.hwaddr.line)
        std::fprintf(stderr, "%s%d: hwaddr: not applied here: quvd sets quv0's address as it starts (--config)\n",
                     at.c_str(), plan.hwaddr.line);
    if (plan.mtu.line)
        std::fprintf(stderr,
                     "%s%d: mtu: not applied here: quvd sets quv0's MTU (--config, and again on SIGHUP), or use ip "
                     "link\n",
                     at.c_str(), plan.mtu.line);
    return 0;
}

} // namespace quvctl
