// Management messages on quvmgmt, both ways.
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "args.h"
#include "common.h"
#include "device.h"
#include "io.h"
#include "quv/quv_ioctl.h"

namespace quvctl {

namespace {

// recv_loop calls this through its Describe pointer for the summary line of a received record, so
// it must cope with whatever length a read delivered.
std::string describe_mgmt(std::span<const uint8_t> m)
{
    // Without this length check the cast below would read fields past the end of a short record.
    if (m.size() < sizeof(quvmgmt_msg))
        return "management message: " + std::to_string(m.size()) + " bytes (short)";
    // The type is stored high byte first, so bytes 0x01 0x02 print as 1 << 8 | 2 = 258 on a host
    // of either byte order.
    auto* msg = reinterpret_cast<const quvmgmt_msg*>(m.data());
    return "management message: type " + std::to_string(msg->type[0] << 8 | msg->type[1]) + ", dst " +
           mac_text(msg->dst) + ", src " + mac_text(msg->src) + ", to " + mac_text(msg->required);
}

const OptSpec MGMT_SEND_OPTS[] = {{"file", true}, {"hex", false}, {"type", true},
                                  {"dst", true},  {"src", true},  {"to", true}};

} // namespace

int cmd_mgmt_send(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, MGMT_SEND_OPTS, 0, 1);
    // The type decides where the module sends the message (1 broadcast, 2
    // to 6 to the destination); short data would leave it 0, for which the
    // module logs an unknown type and sends to 00:00:00:00:00:00.
    if (!p.has("type"))
        usage("give --type N (the discovery type: 1 request, 2 to 6 reply kinds)");
    Bytes data = read_input(ctx, p, QUVMGMT_MSG_LEN);
    // The module takes exactly one whole record from every write.
    quvmgmt_msg msg{};
    if (!data.empty())
        std::memcpy(&msg, data.data(), data.size());
    auto type = parse_unsigned(*p.get("type"), UINT16_MAX, "--type");
    msg.type[0] = static_cast<uint8_t>(type >> 8);
    msg.type[1] = static_cast<uint8_t>(type);
    struct {
        const char* opt;
        uint8_t* field;
    } const fields[] = {{"dst", msg.dst}, {"src", msg.src}, {"to", msg.required}};
    for (auto& f : fields)
        if (auto v = p.get(f.opt)) {
            Mac mac = parse_mac(*v, std::string("--") + f.opt);
            std::memcpy(f.field, mac.data(), mac.size());
        }
    Device(ctx, QUV_DEV_MGMT, O_WRONLY).write_frame({reinterpret_cast<const uint8_t*>(&msg), sizeof msg});
    return 0;
}

int cmd_mgmt_recv(const Ctx& ctx, const Args& args)
{
    return recv_loop(ctx, args, QUV_DEV_MGMT, QUVMGMT_MSG_LEN, describe_mgmt);
}

const Command MGMT_COMMANDS[] = {
    {"send", "--type N [--dst MAC] [--src MAC] [--to MAC] [--hex] [--file PATH] [HEX]", "send a management message",
     "Sends one 204-byte management record; shorter data are padded with zeros.\n"
     "--type, which must be given, sets the discovery type (1 request, sent to\n"
     "ff:ff:ff:ff:ff:ff; 2 to 6 reply kinds, sent to --dst); --dst, --src and\n"
     "--to (the address that the receiver requires: ff:ff:ff:ff:ff:ff or its\n"
     "radio address) then set those fields.\n",
     cmd_mgmt_send, true},
    {"recv", "[--count N] [--hex|--raw]", "receive management messages", RECV_HELP, cmd_mgmt_recv},
};

const Group MGMT_GROUP = {"mgmt", MGMT_COMMANDS};

} // namespace quvctl
