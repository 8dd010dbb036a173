// The end of a working day that the backend did not get waits in the offline queue as a
// "clock_out" row and is tried again every 30 s, clocked in or not, until it is sent or given
// up; the drain loops end at clock-out, so this loop of its own keeps it going meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::sampling::clock_out_retry {

inline constexpr std::chrono::seconds kPeriod{30};

// A pending "clock_out" row is in the queue.
Result<bool> any_waiting();

// Starts the loop on `executor` when a clock-out waits and no copy runs. `at_once`: its first
// try now (at start-up), else one period on (right after a send that failed).
void keep_trying(const boost::asio::any_io_executor& executor, bool at_once);

bool is_running();

}  // namespace pelorin_agent::sampling::clock_out_retry
