// Drives a test's io_context while real I/O (the fake backend on its own thread) completes.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace pelorin_agent::testing {

// Runs the io_context in short slices until `done` holds, for at most `limit`: a ceiling that
// only a fault reaches, however busy the machine.
template <class Done>
bool pump_until(boost::asio::io_context& io, Done done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs it for about a tenth of a second, for things that must not happen.
inline void pump_a_while(boost::asio::io_context& io) {
    for (int i = 0; i < 20; ++i) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pelorin_agent::testing
