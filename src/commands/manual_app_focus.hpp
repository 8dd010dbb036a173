// One "app_focus" event for the application in front, sent at once on request. It shares none
// of the focus service's work (no classification, no usage session) and is never queued.
#pragma once

#include <string>

#include "commands/dispatcher.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// "App focus tracked: <name>", or "Not authenticated", "Could not detect current app", "Network
// error sending app focus event", "Failed to send app focus event".
utils::async::Task<Result<std::string>> send_app_focus_event(storage::AppStateHandle state);

// send_app_focus_event.
CommandList manual_app_focus_commands();

}  // namespace pelorin_agent::commands
