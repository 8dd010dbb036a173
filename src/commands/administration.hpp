// Commands for administration rather than the working day: the agent's fixed description, the
// diagnostics command that does nothing, and the emptying of the local database.
#pragma once

#include "commands/dispatcher.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// {"arch":"aarch64","name":"Pelorin Agent","platform":"macos","version":"1.0.0"}: fixed texts,
// never read from the system.
utils::json::OrderedJson get_app_info();

// Sends, reads and logs nothing.
void send_diagnostics();

// Deletes every row of the application-usage, work-session and both queue tables, then their
// auto-increment counters; the consent row stays. Each statement stands on its own: a failure
// leaves the tables emptied before it empty.
Status clear_local_database();

// get_app_info, send_diagnostics, clear_local_database.
CommandList administration_commands();

}  // namespace pelorin_agent::commands
