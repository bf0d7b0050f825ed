// The unit's settings, each one ioctl on quvmgmt: the interface binding,
// the traffic, encryption and compression switches, the maximum payload,
// the radio address and the debug levels.
#include <fcntl.h>

#include <iterator>
#include <string>
#include <vector>

#include "args.h"
#include "common.h"
#include "config.h"
#include "device.h"
#include "quv/quv_ioctl.h"
#include "setting_table.h"

namespace quvctl {

namespace {

using quvlib::setting_def;
using quvlib::SettingId;

// One call of the setting id on its device.
void make(const Ctx& ctx, SettingId id, bool on, void* arg)
{
    const quvlib::SettingDef& d = setting_def(id);
    const quvlib::Ioctl& call = quvlib::call_for(d, on);
    Device(ctx, d.device, O_RDWR).ioctl(call, arg);
}

// A setting whose call's record is its value, once the value reads.
void make_value(const Ctx& ctx, SettingId id, std::string_view value)
{
    Bytes arg = setting_def(id).encode(value);
    make(ctx, id, true, arg.data());
}

int set_switch(const Ctx& ctx, const Args& args, SettingId id)
{
    const Args pos = parse_args(args, {}, 1, 1).pos;
    parse_on_off(pos, ctx.command);
    make_value(ctx, id, pos[0]);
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
    make_value(ctx, SettingId::MAX_PAYLOAD, text);
    return 0;
}

int cmd_radio_addr(const Ctx& ctx, const Args& args)
{
    std::string_view text = parse_args(args, {}, 1, 1).pos[0];
    parse_mac(text, "radio-addr");
    make_value(ctx, SettingId::RADIO_ADDR, text);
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
        dev.ioctl(d.call, &arg);
    }
    return 0;
}

// The setting commands are words of their own, each with its synopsis and
// help line from the table of settings.
const Command SETTING_COMMANDS[] = {
    from_table(quvlib::SettingId::BIND, "Registers the tunnel's packet tap on eth1 (QUVMGMT_IOC_SET_IF).\n", cmd_bind),
    from_table(quvlib::SettingId::UNBIND,
               "Removes the packet tap (QUVMGMT_IOC_REMOVE_IF); frames still go out on eth1.\n", cmd_unbind),
    from_table(quvlib::SettingId::TRAFFIC,
               "While traffic is off only EAPoL frames pass the virtual device; management\n"
               "and HMB frames always pass.\n",
               cmd_traffic),
    from_table(quvlib::SettingId::ENCRYPT,
               "With encryption on, data frames (except EAPoL) are protected with the key\n"
               "installed by 'key set'; without a key nothing is sent. Received data frames\n"
               "in clear are then refused, except EAPoL (see accept-clear).\n",
               cmd_encrypt),
    from_table(quvlib::SettingId::ACCEPT_CLEAR,
               "For a change of the encryption setting with a peer that still sends in\n"
               "clear: with encryption on, clear data frames from the wire are delivered\n"
               "as with it off. Off at start; whoever can send on eth1 can then reach quv0.\n",
               cmd_accept_clear),
    from_table(quvlib::SettingId::COMPRESS, "Frames are compressed when that makes them shorter.\n", cmd_compress),
    from_table(quvlib::SettingId::MAX_PAYLOAD,
               "A frame whose payload (after compression and protection) is longer than N\n"
               "bytes goes out in two parts: the second carries the excess, but at least\n"
               "64 bytes, the first the rest. So N is from 64 to 4294967295; from\n"
               "2147483648 (0x80000000) on nothing is split. HMB frames are never split.\n"
               "The start-up value is 1492; quvd lowers quv0's MTU when its full-size frames\n"
               "would no longer fit the interface.\n",
               cmd_max_payload),
    from_table(quvlib::SettingId::RADIO_ADDR,
               "HMB frames go to this address; received management messages must be\n"
               "addressed to it or to ff:ff:ff:ff:ff:ff.\n",
               cmd_radio_addr),
    from_table(quvlib::SettingId::DEBUG,
               "MODULE is core, mgmt, sec, hmb, epdb or frameproc, or its index 0 to 5, or\n"
               "all; LEVEL a signed number (3 errors, 6 set-up details, 7 tracing).\n",
               cmd_debug),
};

const Group SETTINGS_GROUP = {"", SETTING_COMMANDS};

} // namespace quvctl
