// What every test shares, whatever it runs on: byte strings and Ethernet
// addresses, and waiting for what another thread makes true.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

// Waits until cond holds or the time is up; false when it is up.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
