// Heartbeats and events stored for later sending: storing, handing out the oldest pending rows,
// and recording the outcome of each attempt. Rows are never deleted here, but for a row written
// ahead of a live send and taken back once the backend judged it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::storage::offline_queue {

// Rows handed out per fetch.
inline constexpr int kFetchLimit = 10;

// A pending row of heartbeat_queue.
struct QueuedHeartbeat {
    int64_t id = 0;
    utils::json::Json heartbeat_data;
    utils::clock::UtcTime timestamp;
    int32_t retry_count = 0;
    int32_t max_retries = 0;
};

// A pending row of event_queue.
struct QueuedEvent {
    int64_t id = 0;
    std::string event_type;
    utils::json::Json event_data;
    utils::clock::UtcTime timestamp;
    int32_t retry_count = 0;
    int32_t max_retries = 0;
};

// "QueuedEvent { id: 1, event_type: "app_focus", event_data: {...}, timestamp: ...,
// retry_count: 0, max_retries: 3 }"; the type is written as a JSON string, so control
// characters come out escaped.
std::string debug_text(const QueuedEvent& event);

// Store a value with the current UTC time; every other column keeps its default.
Status queue_heartbeat(const utils::json::Json& heartbeat);
Status queue_event(std::string_view event_type, const utils::json::Json& data);
// The same with the time the event was made, for an event that goes out with its own time;
// answers the new row's id.
Result<int64_t> queue_event_at(std::string_view event_type, const utils::json::Json& data,
                               utils::clock::UtcTime made_at);

// At most kFetchLimit pending rows, oldest timestamp first. A pending row that cannot be read
// is set aside (its retry count raised to its maximum, a warning naming its id) and the
// readable rows are handed out.
Result<std::vector<QueuedHeartbeat>> get_pending_heartbeats();
Result<std::vector<QueuedEvent>> get_pending_events();
// The same, of the "clock_out" rows alone.
Result<std::vector<QueuedEvent>> get_pending_clock_outs();

// Marking an id that does not exist succeeds and changes nothing.
Status mark_heartbeat_processed(int64_t id);
Status mark_heartbeat_failed(int64_t id);
Status mark_event_processed(int64_t id);
Status mark_event_failed(int64_t id);
// Takes back a pending row written ahead of a live send that the backend then judged: the
// row never went through the queue.
Status withdraw_event(int64_t id);
// Gives the row up: it is never selected again (and stays in the table).
Status give_up_event(int64_t id);

}  // namespace pelorin_agent::storage::offline_queue
