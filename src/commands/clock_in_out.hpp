// Starting and ending a working period from the page: the local work session that the
// background services go by, the "clock_in" and "clock_out" events, the services' start and
// stop, and clock-out's last application event and batch of queued events.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "commands/dispatcher.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::commands {

// The answer to a command that needs a session when none is held.
inline constexpr const char* kNotAuthenticated = "Not authenticated. Please login first.";

// Needs a held session first, then opens a local work session and reports it; the session is
// closed again when the backend cannot be reached or refuses it. Once accepted, the services
// start on `executor` in a task of their own, not awaited.
// "Not authenticated. Please login first.", "Failed to start local session: ",
// "Network error: ", "Clock in failed: " + the answer's body ("Unknown error" unreadable).
utils::async::Task<Status> clock_in(storage::AppStateHandle state,
                                    boost::asio::any_io_executor executor);

// Ends the day locally first (last application event, application session, services, work
// session), then reports it; once accepted, sends one batch of queued events.
// "Failed to end local session: ", "Not authenticated. Please login first.",
// "Network error: ", "Clock out failed: " + the answer's body ("Unknown error" unreadable).
utils::async::Task<Status> clock_out(storage::AppStateHandle state);

// clock_in, clock_out.
CommandList clock_in_out_commands();

}  // namespace pelorin_agent::commands
