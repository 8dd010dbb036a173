// Runs a test's io_context until the service loops rest: every live loop asleep on the fake
// clock again, its pass and the requests it made finished. Checks that a pass did not do
// something look after this, not after a fixed time.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "sampling/sampling.hpp"
#include "support/fake_clock.hpp"
#include "support/pump.hpp"

namespace pelorin_agent::testing {

inline constexpr sampling::Loop kAllLoops[] = {
    sampling::Loop::AppFocus,   sampling::Loop::Heartbeat,       sampling::Loop::IdleDetection,
    sampling::Loop::JobPolling, sampling::Loop::QueueProcessing, sampling::Loop::Sync};

inline size_t live_loops() {
    size_t n = 0;
    for (sampling::Loop loop : kAllLoops) n += sampling::is_loop_alive(loop);
    return n;
}

// Work already posted (a start call, a wake) runs first, so a loop about to wake is not taken
// for one at rest.
inline bool settle_loops(boost::asio::io_context& io, FakeClock& clock) {
    if (io.stopped()) io.restart();
    io.poll();
    return pump_until(io, [&] { return clock.sleeping() >= live_loops(); });
}

}  // namespace pelorin_agent::testing
