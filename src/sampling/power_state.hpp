// What a wake from sleep calls for. No notification of the operating system is used: the
// idle-detection task infers a wake from a gap in the wall clock and calls in here.
#pragma once

#include <cstdint>

#include "utils/async.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::sampling::power_state {

// Writes its start-up line; registers nothing.
utils::async::Task<void> init_power_monitoring();

// {"idle_time_seconds":d,"reason":"system_wake","sleep_duration_seconds":d,"timestamp":now}
utils::json::Json wake_event_data(uint64_t sleep_seconds);

// Reports the wake as an "idle_end" event (live, else queued) and closes the tracker's open
// session as idle. Nothing at all for a sleep of 0 s. Failures are logged here.
utils::async::Task<void> handle_system_wake(uint64_t sleep_seconds);

}  // namespace pelorin_agent::sampling::power_state
