// The heartbeat service: while the user works, tells the backend every 30 s that the agent is
// alive and what the user is doing; a heartbeat that cannot go out waits in the offline queue.
#pragma once

#include <optional>

#include "sampling/app_focus.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::sampling::heartbeat {

// What one heartbeat reports.
struct HeartbeatFacts {
    std::optional<app_focus::AppInfo> current_app;
    bool idle = false;
    utils::clock::UtcTime time{};
    utils::clock::UtcTime session_start{};
    bool paused = false;
};

// {"currentApp","is_paused","session_start_time","status","timestamp",
//  "total_session_time_seconds"}, keys sorted.
utils::json::Json make_heartbeat_payload(const HeartbeatFacts& facts);

// One pass: builds the heartbeat, sends it live, else stores it in the heartbeat queue. Fails
// only when storing fails.
utils::async::Task<Status> send_heartbeat();

// The loop (period 30 s, 10 s with PELORIN_DEV_SHORT_INTERVALS) on the Heartbeat slot, which
// the caller has claimed. Returns when the services are stopped.
utils::async::Task<void> start_heartbeat_service();

}  // namespace pelorin_agent::sampling::heartbeat
