// The endpoint table, read whole from quvepdb, as a table or as JSON.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "common.h"
#include "device.h"
#include "io.h"
#include "quv/quv_ioctl.h"

namespace quvctl {

namespace {

// Room for the whole endpoint table: 2048 entries and the 256 all-zero
// records that close the buckets.
constexpr size_t EPDB_RECORDS = 2048 + 256;

std::string ipv4_text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." + std::to_string(a >> 8 & 0xff) + "." +
           std::to_string(a & 0xff);
}

const OptSpec ENDPOINTS_OPTS[] = {{"json", false}};

} // namespace

int cmd_endpoints(const Ctx& ctx, const Args& args)
{
    Parsed p = parse_args(args, ENDPOINTS_OPTS, 0, 0);
    std::vector<quvepdb_entry> recs(EPDB_RECORDS);
    Device d(ctx, QUV_DEV_EPDB, O_RDONLY);
    size_t r = d.read_now({reinterpret_cast<uint8_t*>(recs.data()), recs.size() * sizeof(quvepdb_entry)});
    recs.resize(r / sizeof(quvepdb_entry));

    // An all-zero record closes each bucket; it is not an endpoint.
    constexpr quvepdb_entry ZERO{};
    std::erase_if(recs, [&](const quvepdb_entry& e) { return std::memcmp(&e, &ZERO, sizeof e) == 0; });

    if (p.has("json")) {
        std::printf("[");
        for (size_t i = 0; i < recs.size(); ++i) {
            const auto& e = recs[i];
            std::string ip = e.ipv4 ? json_string(ipv4_text(e.ipv4)) : "null";
            std::printf("%s\n  {\"mac\": \"%s\", \"ipv4\": %s, \"seconds_left\": %u}", i ? "," : "",
                        mac_text(e.mac).c_str(), ip.c_str(), e.seconds_left);
        }
        std::printf("%s]\n", recs.empty() ? "" : "\n");
        return 0;
    }
    std::printf("%-17s  %-15s  %s\n", "MAC", "IPv4", "SECONDS LEFT");
    for (const auto& e : recs)
        std::printf("%-17s  %-15s  %u\n", mac_text(e.mac).c_str(), e.ipv4 ? ipv4_text(e.ipv4).c_str() : "-",
                    e.seconds_left);
    return 0;
}

const Command ENDPOINTS_COMMANDS[] = {
    {"endpoints", "[--json]", "show the endpoint table",
     "Lists the hardware addresses learned from received traffic, the IPv4\n"
     "address last seen from each and the seconds left before it expires.\n",
     cmd_endpoints},
};

const Group ENDPOINTS_GROUP = {"", ENDPOINTS_COMMANDS};

} // namespace quvctl
