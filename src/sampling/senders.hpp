// Delivery of heartbeats and events to the backend, one request per call. The callers decide
// what a failure means (queue the item, count a retry). Only a status outside 200..299 is an
// error of kind Refused, carrying that status; any other error (signed out, no address, no
// answer) means the backend never judged the item.
#pragma once

#include <optional>
#include <string>

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::sampling {

// POST <server>/api/ingest/heartbeat with the heartbeat object unchanged.
utils::async::Task<Status> send_heartbeat_to_backend(utils::json::Json heartbeat);

// POST <server>/api/ingest/events with {"events":[{"data","from","timestamp","type"}]}.
utils::async::Task<Status> send_event_to_backend(std::string event_type, utils::json::Json data);
// The same with the envelope's time given: `at`, else the time of sending.
utils::async::Task<Status> send_event_to_backend(std::string event_type, utils::json::Json data,
                                                 std::optional<utils::clock::UtcTime> at);

// {"data":…,"from":"send_event_to_backend","timestamp":<now, ms>,"type":…}
utils::json::Json make_ingest_event(const std::string& event_type, const utils::json::Json& data);
utils::json::Json make_ingest_event(const std::string& event_type, const utils::json::Json& data,
                                    utils::clock::UtcTime at);

// The one queued event that goes out with the time it was made: the end of a working day the
// backend did not get, whose time is the day's end.
inline constexpr const char* kClockOutEvent = "clock_out";

// The address without any trailing "/".
std::string trim_trailing_slashes(std::string url);

}  // namespace pelorin_agent::sampling
