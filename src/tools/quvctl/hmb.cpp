// The HMB device, quvhmb: HMB frames both ways and the test frame.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "args.h"
#include "common.h"
#include "device.h"
#include "io.h"
#include "quv/quv_ioctl.h"

namespace quvctl {

namespace {

// Taken from the struct's own field, so the length check in cmd_hmb_test follows the buffer that
// it protects.
constexpr size_t HMB_TEST_CONTENT_LEN = sizeof(quvhmb_test_pkt::content);
// The largest HMB payload that fits, with the 22-byte tunnel header, into
// one frame on a link with the usual MTU of 1500.
constexpr size_t HMB_MAX_ON_STD_LINK = 1500 - 8;

std::string describe_hmb(std::span<const uint8_t> f) { return "HMB frame: " + std::to_string(f.size()) + " bytes"; }

} // namespace

int cmd_hmb_send(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, INPUT_OPTS, 0, 1);
    Bytes data = read_input(ctx, p, FRAME_BUF_LEN);
    // Refused before the device is opened; write_frame would accept a zero result for empty data,
    // and the command would seem to have sent something.
    if (data.empty())
        usage(ctx.command + ": nothing to send");
    // Only a warning, the frame is still written: 1492 bytes pass silently, 1493 print the
    // message.
    if (data.size() > HMB_MAX_ON_STD_LINK)
        std::fprintf(stderr,
                     "quvctl: %s: warning: HMB frames are never split, and %zu bytes do not fit one frame on a "
                     "1500-byte link\n",
                     ctx.command.c_str(), data.size());
    Device(ctx, QUV_DEV_HMB, O_WRONLY).write_frame(data);
    return 0;
}

int cmd_hmb_recv(const Ctx& ctx, const Args& args)
{
    return recv_loop(ctx, args, QUV_DEV_HMB, FRAME_BUF_LEN, describe_hmb);
}

int cmd_hmb_test(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, {}, 1, 2);
    quvhmb_test_pkt pkt{};
    pkt.number = static_cast<uint16_t>(parse_unsigned(p.pos[0], UINT16_MAX, "hmb test number"));
    if (p.pos.size() == 2) {
        Bytes content = parse_hex(p.pos[1], "hmb test content");
        if (content.size() > HMB_TEST_CONTENT_LEN)
            usage("hmb test: the content is at most 20 bytes");
        if (!content.empty())
            std::memcpy(pkt.content, content.data(), content.size());
    }
    int r = Device(ctx, QUV_DEV_HMB, O_RDWR).ioctl(QUVLIB_IOCTL(QUVHMB_IOC_HMB_TEST_PKT), &pkt);
    if (r != QUVHMB_TEST_PKT_LEN)
        fail(ctx.command + ": the module sent no test frame (result " + std::to_string(r) + ", out of frame buffers?)");
    return 0;
}

const Command HMB_COMMANDS[] = {
    {"send", "[--hex] [--file PATH] [HEX]", "send an HMB frame",
     "Sends the bytes as one HMB frame to the radio address (padded to 42 bytes).\n", cmd_hmb_send, true},
    {"recv", "[--count N] [--hex|--raw]", "receive HMB frames", RECV_HELP, cmd_hmb_recv},
    {"test", "N [HEX]", "send the HMB test frame",
     "Sends the 106-byte test frame with the 16-bit number N and up to 20 bytes\n"
     "of content (HEX, padded with zeros).\n",
     cmd_hmb_test},
};

const Group HMB_GROUP = {"hmb", HMB_COMMANDS};

} // namespace quvctl
