// The offline queue sent once on request: one batch of heartbeats, then one of events, through
// the drains' own senders and under their lock. A row that fails stays as it was.
#pragma once

#include <cstdint>
#include <string>

#include "commands/dispatcher.hpp"
#include "utils/async.hpp"

namespace pelorin_agent::commands {

// "Sync completed: <h> heartbeats, <e> events synced"; rows count once sent and marked.
utils::async::Task<std::string> trigger_sync();

// trigger_sync.
CommandList queue_sync_commands();

}  // namespace pelorin_agent::commands
