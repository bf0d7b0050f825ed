// The link watch's reading of netlink messages: a link made, changed or
// removed, its flags (up, carrier), name and MTU, and messages cut short.
// The messages are built here byte by byte from rtnetlink(7)'s layout.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "link.h"

namespace {

// link_msg() builds one message in a byte vector, with put_attr() appending its attributes, and
// parse() runs link_parse() over the bytes. record() turns each reported change into a Seen, so
// the tests compare whole results at once. The results pass through the global gSeen, which
// parse() clears first, so one run's changes never show up in the next.
constexpr unsigned LOWER_UP = 1u << 16; // IFF_LOWER_UP

void put_attr(std::vector<uint8_t>& m, unsigned short type, const void* data, size_t len)
{
    rtattr ra{};
    // The length field leaves out the padding, while the buffer grows by the padded size: "eth1"
    // with its NUL is 5 bytes, so rta_len is 9 and the attribute takes 12.
    ra.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    ra.rta_type = type;
    const size_t at = m.size();
    m.resize(at + RTA_SPACE(len));
    std::memcpy(m.data() + at, &ra, sizeof ra);
    std::memcpy(m.data() + at + RTA_LENGTH(0), data, len);
}

// One link message: header, ifinfomsg, IFLA_IFNAME and IFLA_MTU.
std::vector<uint8_t> link_msg(unsigned short type, int index, unsigned flags, const char* name, uint32_t mtu)
{
    std::vector<uint8_t> m(NLMSG_LENGTH(sizeof(ifinfomsg)));
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    std::memcpy(m.data() + NLMSG_HDRLEN, &ifi, sizeof ifi);
    m.resize(NLMSG_ALIGN(m.size()));
    put_attr(m, IFLA_IFNAME, name, std::strlen(name) + 1);
    // An MTU of 0 leaves the attribute out, and the tests then expect the parser to report 0.
    if (mtu)
        put_attr(m, IFLA_MTU, &mtu, sizeof mtu);
    nlmsghdr h{};
    // The header goes in last, since the total is known only now: 32 + 12 + 8 = 52 bytes for
    // "eth1" with an MTU. The padded attributes keep it a multiple of 4, so messages can be joined
    // end to end.
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = type;
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

struct Seen {
    int ifindex;
    std::string name;
    bool up, carrier;
    unsigned mtu;
    bool removed;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> gSeen;

void record(const LinkChange& c) { gSeen.push_back({c.ifindex, c.name, c.up, c.carrier, c.mtu, c.removed}); }

std::vector<Seen> parse(const std::vector<uint8_t>& buf)
{
    gSeen.clear();
    link_parse(buf.data(), buf.size(), record);
    return gSeen;
}

TEST(LinkParse, FlagsNameMtuAndRemoval)
{
    // Carrier is expected only when IFF_UP and LOWER_UP are both set; the removal case shows that
    // IFF_RUNNING is not needed for it.
    const struct {
        const char* fault;
        unsigned short type;
        unsigned flags;
        Seen want;
    } cases[] = {
        {"carrier not seen", RTM_NEWLINK, IFF_UP | IFF_RUNNING | LOWER_UP, {7, "eth1", true, true, 1500, false}},
        {"a link without carrier taken as up", RTM_NEWLINK, IFF_UP, {7, "eth1", true, false, 1500, false}},
        {"carrier of a link set down", RTM_NEWLINK, LOWER_UP, {7, "eth1", false, false, 1500, false}},
        {"removal missed", RTM_DELLINK, IFF_UP | LOWER_UP, {7, "eth1", true, true, 1500, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(link_msg(c.type, 7, c.flags, "eth1", 1500)), std::vector<Seen>{c.want}) << c.fault;
}

TEST(LinkParse, SeveralMessagesAndOthersSkipped)
{
    std::vector<uint8_t> buf = link_msg(RTM_NEWLINK, 3, IFF_UP | LOWER_UP, "quv0", 1466);
    // This has a link message's body under another type, so only the type can rule it out, and the
    // removal behind it must still be reached.
    std::vector<uint8_t> addr = link_msg(RTM_NEWADDR, 3, 0, "quv0", 0);
    std::vector<uint8_t> del = link_msg(RTM_DELLINK, 3, 0, "quv0", 0);
    buf.insert(buf.end(), addr.begin(), addr.end());
    buf.insert(buf.end(), del.begin(), del.end());
    EXPECT_EQ(parse(buf),
              (std::vector<Seen>{{3, "quv0", true, true, 1466, false}, {3, "quv0", false, false, 0, true}}));
}

TEST(LinkParse, CutMessagesStayInTheBuffer)
{
    const std::vector<uint8_t> whole = link_msg(RTM_NEWLINK, 5, IFF_UP, "eth1", 9000);
    // From 16 bytes on, the header is whole and still claims 52, more than the buffer holds; even
    // a message short of its last MTU byte must yield nothing.
    for (size_t len = 0; len < whole.size(); len++) {
        // A copy of exactly len bytes: any read past it shows under ASan.
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(len));
        const std::vector<Seen> got = parse(cut);
        EXPECT_TRUE(got.empty()) << "a message cut at " << len << " of " << whole.size() << " bytes was taken";
    }
}

} // namespace
