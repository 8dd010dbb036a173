// What the page's main view shows every few seconds: whether the employee is clocked in (the
// backend's list of the day's sessions, the local table only when the backend cannot be asked),
// the backend's recent sessions, and the tracking flags held in memory. Nothing here changes any
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

struct WorkSessionInfo {
    bool is_active = false;
    // The backend's clockIn text unchanged, or the local start time with "+00:00".
    std::optional<std::string> started_at;
    std::optional<std::string> current_app;
    uint64_t idle_time_seconds = 0;
    bool is_paused = false;

    bool operator==(const WorkSessionInfo&) const = default;
};

struct TrackingStatus {
    bool is_tracking = false;
    bool is_paused = false;
    std::optional<std::string> current_app;
    uint64_t idle_time_seconds = 0;

    bool operator==(const TrackingStatus&) const = default;
};

// Keys in field order, absent texts as null.
utils::json::OrderedJson to_json(const WorkSessionInfo& info);
utils::json::OrderedJson to_json(const TrackingStatus& status);

// The query of the day's sessions: "?startDate=<day>T00:00:00.000Z&endDate=<day>T23:59:59.000Z"
// for the UTC date of `now`.
std::string work_session_query(utils::clock::UtcTime now);

// Never fails.
utils::async::Task<WorkSessionInfo> get_work_session(storage::AppStateHandle state);
// The backend's answer as it came, {"sessions":[]} when it could not be had; "Not authenticated"
// without an address or a token.
utils::async::Task<Result<utils::json::Json>> get_recent_sessions(storage::AppStateHandle state);
utils::async::Task<TrackingStatus> get_tracking_status(storage::AppStateHandle state);

// get_work_session, get_recent_sessions, get_tracking_status.
CommandList session_status_commands();

}  // namespace pelorin_agent::commands
