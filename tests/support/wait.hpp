// Waits for a condition that other threads or processes bring about, bounded generously: a
// test's result must not depend on how busy the machine is.
#pragma once

#include <chrono>
#include <thread>

namespace pelorin_agent::testing {

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace pelorin_agent::testing
