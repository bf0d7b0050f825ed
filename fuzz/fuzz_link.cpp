// Fuzzes quvd's reading of netlink link messages (link_parse): the input is
// what one receive on the route socket brought. Besides the sanitizers'
// checks (every read inside the buffer, which is exactly the input's size),
// the links it reports must be those that a walk with the netlink and
// route attribute macros of <linux/netlink.h> and <linux/rtnetlink.h>
// finds: each RTM_NEWLINK and RTM_DELLINK message whole inside the buffer,
// in order, with its index, its up flag, its carrier (up and
// IFF_LOWER_UP), whether it is a removal, the text of its IFLA_IFNAME attribute (at most
// IFNAMSIZ - 1 bytes, up to its first NUL; empty without one) and the
// value of its IFLA_MTU attribute (0 without one, or with one shorter than
// 32 bits), the last of each where a message repeats them; a walk ends at
// the first message or attribute whose length does not fit.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link.h"

namespace {

// IFF_LOWER_UP of <linux/if.h>, which clashes with <net/if.h>.
constexpr unsigned LOWER_UP = 1u << 16;

struct Link {
    int index;
    std::string name;
    bool up;
    bool carrier;
    unsigned mtu;
    bool removed;
    bool operator==(const Link&) const = default;
};

std::vector<Link> gSeen;

[[noreturn]] void wrong(const char* what)
{
    std::fprintf(stderr, "QUV-FUZZ: %s\n", what);
    std::abort();
}

void seen(const LinkChange& c)
{
    if (!c.name || strnlen(c.name, IFNAMSIZ) == IFNAMSIZ)
        wrong("a link name without its end inside IFNAMSIZ");
    gSeen.push_back({c.ifindex, c.name, c.up, c.carrier, c.mtu, c.removed});
}

// The links the macros find in buf[0..len) (len fits an int: libFuzzer's
// -max_len keeps inputs small).
// NLMSG_OK compares the message's unsigned length with the signed one left.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
std::vector<Link> walk(const std::uint8_t* buf, int len)
{
    std::vector<Link> out;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if ((h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            continue;
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        std::string name;
        unsigned mtu = 0;
        int alen = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
            const size_t payload = RTA_PAYLOAD(a);
            if (a->rta_type == IFLA_IFNAME) {
                const size_t n = payload < IFNAMSIZ - 1 ? payload : IFNAMSIZ - 1;
                const char* text = static_cast<const char*>(RTA_DATA(a));
                name.assign(text, strnlen(text, n));
            } else if (a->rta_type == IFLA_MTU && payload >= sizeof(std::uint32_t)) {
                std::uint32_t v;
                std::memcpy(&v, RTA_DATA(a), sizeof v);
                mtu = v;
            }
        }
        const bool up = (ifi->ifi_flags & IFF_UP) != 0;
        out.push_back(
            {ifi->ifi_index, name, up, up && (ifi->ifi_flags & LOWER_UP) != 0, mtu, h->nlmsg_type == RTM_DELLINK});
    }
    return out;
}
#pragma clang diagnostic pop

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, aligned as a receive buffer is.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    gSeen.clear();
    link_parse(buf.get(), size, seen);
    if (gSeen != walk(buf.get(), static_cast<int>(size)))
        wrong("the links read differ from those the netlink macros find");
    return 0;
}
