// The interface calls: they name the interface exactly or refuse, and the
// named ones answer as the system's own calls do.
#include "ifreq.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

namespace {

TEST(Ifreq, ReadsTheLoopbackMtu)
{
    ifreq ifr{};
    ASSERT_EQ(quvlib::ifreq_ioctl("lo", SIOCGIFMTU, ifr), 0);
    EXPECT_STREQ(ifr.ifr_name, "lo");
    EXPECT_GT(ifr.ifr_mtu, 0);
}

TEST(Ifreq, RefusesANameItWouldHaveToShorten)
{
    ifreq ifr{};
    // The longest name an interface can have is asked for; one longer is
    // refused: "lo" and more would otherwise reach the call as a shorter name.
    const std::string longest(IFNAMSIZ - 1, 'x');
    EXPECT_EQ(quvlib::ifreq_ioctl(longest.c_str(), SIOCGIFMTU, ifr), -ENODEV);
    const std::string too_long = "lo" + std::string(IFNAMSIZ, 'x');
    EXPECT_EQ(quvlib::ifreq_ioctl(too_long.c_str(), SIOCGIFMTU, ifr), -ENAMETOOLONG);
    EXPECT_EQ(quvlib::ifreq_ioctl("no-such-if0", SIOCGIFMTU, ifr), -ENODEV);
}

TEST(Ifreq, NamedCallsAnswerForTheLoopback)
{
    EXPECT_EQ(quvlib::if_index("lo"), if_nametoindex("lo"));
    EXPECT_EQ(quvlib::if_index("no-such-if0"), 0u);
    EXPECT_EQ(quvlib::if_index(std::string(IFNAMSIZ, 'x').c_str()), 0u);

    ifreq ifr{};
    ASSERT_EQ(quvlib::ifreq_ioctl("lo", SIOCGIFMTU, ifr), 0);
    uint32_t mtu = 0;
    ASSERT_EQ(quvlib::if_get_mtu("lo", &mtu), 0);
    EXPECT_EQ(mtu, static_cast<uint32_t>(ifr.ifr_mtu));
    EXPECT_EQ(quvlib::if_get_mtu("no-such-if0", &mtu), -ENODEV);
    EXPECT_EQ(quvlib::if_set_mtu("no-such-if0", 1500), -ENODEV);

    ifr = ifreq{};
    ASSERT_EQ(quvlib::ifreq_ioctl("lo", SIOCGIFFLAGS, ifr), 0);
    bool up = false, carrier = false;
    ASSERT_EQ(quvlib::if_link_state("lo", &up, &carrier), 0);
    EXPECT_EQ(up, (ifr.ifr_flags & IFF_UP) != 0);
    EXPECT_EQ(quvlib::if_link_state("no-such-if0", &up, &carrier), -ENODEV);
    EXPECT_FALSE(up);
    EXPECT_FALSE(carrier);

    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(quvlib::if_hwaddr("lo", mac), 0);
    for (uint8_t b : mac)
        EXPECT_EQ(b, 0); // the loopback has an all-zero address
}

} // namespace
