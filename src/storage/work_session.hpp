// Working time as rows of work_sessions: clock-in opens one, clock-out closes every open one.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::storage::work_session {

// An open row of work_sessions as read.
struct WorkSession {
    int64_t id = 0;
    utils::clock::UtcTime started_at;
    std::optional<utils::clock::UtcTime> ended_at;
    bool is_active = false;
};

// Closes whatever is still open, then opens a session starting now; returns its id. The two
// statements are not one transaction.
Result<int64_t> start_session();

// Closes every open session; with none open, a warning and success.
Status end_session();

// Closes session `id` when it is still open; true when it was.
Result<bool> end_session(int64_t id);

// The open session that started last, or none.
Result<std::optional<WorkSession>> get_current_session();

Result<bool> is_session_active();

// Start of the open session that started last; the current time when none is open.
Result<utils::clock::UtcTime> get_session_start_time();

// (active seconds, idle seconds) of the current UTC date; active never below 0.
Result<std::pair<int64_t, int64_t>> get_today_totals();

}  // namespace pelorin_agent::storage::work_session
