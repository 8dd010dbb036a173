// Delivery of heartbeats and events to the backend, one request per call. The callers decide
// what a failure means (queue the item, count a retry). Only a status outside 200..299 is an
// error of kind Refused, carrying that status; any other error (signed out, no address, no
// answer) means the backend never judged the item.
#pragma once

#include <string>

#include "utils/async.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::sampling {

// POST <server>/api/ingest/heartbeat with the heartbeat object unchanged.
utils::async::Task<Status> send_heartbeat_to_backend(utils::json::Json heartbeat);

// POST <server>/api/ingest/events with {"events":[{"data","from","timestamp","type"}]}.
utils::async::Task<Status> send_event_to_backend(std::string event_type, utils::json::Json data);

// {"data":…,"from":"send_event_to_backend","timestamp":<now, ms>,"type":…}
utils::json::Json make_ingest_event(const std::string& event_type, const utils::json::Json& data);

// The address without any trailing "/".
std::string trim_trailing_slashes(std::string url);

}  // namespace pelorin_agent::sampling
