// A heartbeat sent at once on request, whatever the clock-in state or the services' flags. It
// is sent once: a failure is the caller's answer, and nothing is queued for later.
#pragma once

#include <cstdint>

#include "commands/dispatcher.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// Today's figures of a heartbeat sent while a work session is open.
struct TodayFigures {
    int64_t active_seconds = 0;
    int64_t idle_seconds = 0;
};

// Today's stored totals with the idle stretch in progress moved from active to idle: the
// stretch of `idle_now_seconds` when the user is idle now, no longer than the running session
// (`session_seconds`) nor than the active total.
TodayFigures today_figures(int64_t stored_active, int64_t stored_idle, bool idle_now,
                           uint64_t idle_now_seconds, int64_t session_seconds);

// "Heartbeat sent", or "Not authenticated", "Network error sending heartbeat", "Failed to send
// heartbeat".
utils::async::Task<Result<std::string>> send_heartbeat(storage::AppStateHandle state);

// send_heartbeat.
CommandList manual_heartbeat_commands();

}  // namespace pelorin_agent::commands
