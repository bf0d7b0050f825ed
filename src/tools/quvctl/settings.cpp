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

namespace quvctl {

int cmd_bind(const Ctx& ctx, const Args& args)
{
    return ioctl_command(ctx, args, QUV_DEV_MGMT, QUVMGMT_IOC_SET_IF, "QUVMGMT_IOC_SET_IF");
}

int cmd_unbind(const Ctx& ctx, const Args& args)
{
    return ioctl_command(ctx, args, QUV_DEV_MGMT, QUVMGMT_IOC_REMOVE_IF, "QUVMGMT_IOC_REMOVE_IF");
}

int cmd_traffic(const Ctx& ctx, const Args& args)
{
    bool on = parse_on_off(parse_args(args, {}, 1, 1).pos, "traffic");
    Device d(ctx, QUV_DEV_MGMT, O_RDWR);
    if (on)
        d.ioctl(QUVMGMT_IOC_TRAFFIC_ON, "QUVMGMT_IOC_TRAFFIC_ON");
    else
        d.ioctl(QUVMGMT_IOC_TRAFFIC_OFF, "QUVMGMT_IOC_TRAFFIC_OFF");
    return 0;
}

namespace {

int set_switch(const Ctx& ctx, const Args& args, unsigned long cmd, const char* cmd_name)
{
    uint8_t value = parse_on_off(parse_args(args, {}, 1, 1).pos, ctx.command) ? 1 : 0;
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(cmd, cmd_name, &value);
    return 0;
}

} // namespace

int cmd_encrypt(const Ctx& ctx, const Args& args)
{
    return set_switch(ctx, args, QUVMGMT_IOC_SET_ENCRYPT, "QUVMGMT_IOC_SET_ENCRYPT");
}

int cmd_accept_clear(const Ctx& ctx, const Args& args)
{
    return set_switch(ctx, args, QUVMGMT_IOC_SET_ACCEPT_CLEAR, "QUVMGMT_IOC_SET_ACCEPT_CLEAR");
}

int cmd_compress(const Ctx& ctx, const Args& args)
{
    return set_switch(ctx, args, QUVMGMT_IOC_SET_COMPRESS, "QUVMGMT_IOC_SET_COMPRESS");
}

int cmd_max_payload(const Ctx& ctx, const Args& args)
{
    std::string_view text = parse_args(args, {}, 1, 1).pos[0];
    if (std::string why = quvlib::max_payload_problem(text); !why.empty())
        usage("max-payload: " + why);
    auto value = static_cast<uint32_t>(*quvlib::parse_number(text, 0, UINT32_MAX));
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(QUVMGMT_IOC_SET_MAX_PYLD, "QUVMGMT_IOC_SET_MAX_PYLD", &value);
    return 0;
}

int cmd_radio_addr(const Ctx& ctx, const Args& args)
{
    Mac mac = parse_mac(parse_args(args, {}, 1, 1).pos[0], "radio-addr");
    Device(ctx, QUV_DEV_MGMT, O_RDWR).ioctl(QUVMGMT_IOC_SET_SEQADDR, "QUVMGMT_IOC_SET_SEQADDR", mac.data());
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
    Device d(ctx, QUV_DEV_MGMT, O_RDWR);
    for (int32_t m : modules) {
        quv_debug_level arg{m, level};
        d.ioctl(RADIODRVR_IOC_SET_DEBUG_LEVEL, "RADIODRVR_IOC_SET_DEBUG_LEVEL", &arg);
    }
    return 0;
}

} // namespace quvctl
