// The ifreq helper: it names the interface exactly or refuses.
#include "ifreq.h"

#include <gtest/gtest.h>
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

} // namespace
