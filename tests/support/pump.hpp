// Drives a test's io_context while real I/O (the fake backend on its own thread) completes.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace pelorin_agent::testing {

// Runs the io_context in short slices until `done` holds or about two seconds have passed.
template <class Done>
bool pump_until(boost::asio::io_context& io, Done done) {
    for (int i = 0; i < 400 && !done(); ++i) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Runs it for about a tenth of a second, for things that must not happen.
inline void pump_a_while(boost::asio::io_context& io) {
    for (int i = 0; i < 20; ++i) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pelorin_agent::testing
