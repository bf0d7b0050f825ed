// The unit's settings, each one ioctl on quvmgmt: the interface binding,
// the traffic, encryption and compression switches, the maximum payload,
// the radio address and the debug levels.
#include <fcntl.h>

#include <iterator>
#include <string>
#include <vector>

#include "args.h"
#include "common.h"
#include "device.h"
#include "quv_ioctl.h"
#include "config.h"
#include "settings.h"

namespace quvctl {

namespace {

using quvlib::setting_def;
using quvlib::SettingId;

// One call of the setting id on its device.
void make(const Ctx& ctx, SettingId id, bool on, void* arg)
{
    const quvlib::SettingDef& d = setting_def(id);
    const quvlib::Ioctl& call = quvlib::call_for(d, on);
    Device(ctx, d.device, O_RDWR).ioctl(call.cmd, call.name, arg);
}

int set_switch(const Ctx& ctx, const Args& args, SettingId id)
{
    uint8_t value = parse_on_off(parse_args(args, {}, 1, 1).pos, ctx.command) ? 1 : 0;
    make(ctx, id, true, &value);
    return 0;
}

} // namespace

int cmd_bind(const Ctx& ctx, const Args& args) { return setting_command(ctx, args, SettingId::BIND); }

int cmd_unbind(const Ctx& ctx, const Args& args) { return setting_command(ctx, args, SettingId::UNBIND); }

int cmd_traffic(const Ctx& ctx, const Args& args)
{
    bool on = parse_on_off(parse_args(args, {}, 1, 1).pos, "traffic");
    make(ctx, SettingId::TRAFFIC, on, nullptr);
    return 0;
}

int cmd_encrypt(const Ctx& ctx, const Args& args) { return set_switch(ctx, args, SettingId::ENCRYPT); }

int cmd_accept_clear(const Ctx& ctx, const Args& args) { return set_switch(ctx, args, SettingId::ACCEPT_CLEAR); }

int cmd_compress(const Ctx& ctx, const Args& args) { return set_switch(ctx, args, SettingId::COMPRESS); }

int cmd_max_payload(const Ctx& ctx, const Args& args)
{
    std::string_view text = parse_args(args, {}, 1, 1).pos[0];
    if (std::string why = quvlib::max_payload_problem(text); !why.empty())
        usage("max-payload: " + why);
    auto value = static_cast<uint32_t>(*quvlib::parse_number(text, 0, UINT32_MAX));
    make(ctx, SettingId::MAX_PAYLOAD, true, &value);
    return 0;
}

int cmd_radio_addr(const Ctx& ctx, const Args& args)
{
    Mac mac = parse_mac(parse_args(args, {}, 1, 1).pos[0], "radio-addr");
    make(ctx, SettingId::RADIO_ADDR, true, mac.data());
    return 0;
}

// The configuration reader's debug-level module names are the module's, by index.
static_assert(std::size(quvlib::DEBUG_MODULES) == QUV_DBG_MOD_FRAMEPROC + 1);

int cmd_debug(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, {}, 2, 2);
    int32_t level = parse_int32(p.pos[1], "debug level");
    std::vector<int32_t> modules;
    if (p.pos[0] == "all") {
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(quvlib::DEBUG_MODULES)); ++i)
            modules.push_back(i);
    } else {
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(quvlib::DEBUG_MODULES)); ++i)
            if (p.pos[0] == quvlib::DEBUG_MODULES[i] || p.pos[0] == std::to_string(i))
                modules.push_back(i);
    }
    if (modules.empty())
        usage("debug: unknown module '" + quvlib::printable(p.pos[0]) +
              "': say core, mgmt, sec, hmb, epdb, frameproc (or 0 to 5) or all");
    const quvlib::SettingDef& d = setting_def(SettingId::DEBUG);
    Device dev(ctx, d.device, O_RDWR);
    for (int32_t m : modules) {
        quv_debug_level arg{m, level};
        dev.ioctl(d.call.cmd, d.call.name, &arg);
    }
    return 0;
}

} // namespace quvctl
