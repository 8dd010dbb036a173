// What the commands do about a clock-out that waits in the offline queue: the clock commands
// and sign-out take turns, a clock command sends a waiting clock-out before its own event, and
// a waiting clock-out never outlives the sign-in it was made under.
#pragma once

#include <string_view>

#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::commands {

// Held by clock_in, clock_out and logout from start to answer: each takes effect after the one
// that arrived before it.
utils::async::AsyncMutex& CLOCK_COMMANDS_LOCK();

// Sends the clock-outs still waiting, under the drain lock; succeeds once none waits. One the
// backend refuses outright is given up with a warning, since sending it after the command's own
// event would undo that. Else "Network error: " and the cause.
utils::async::Task<Status> send_waiting_clock_outs(std::string_view command);

// Before the held device token goes (sign-out, or a sign-in that brings another one): one try
// for the clock-outs that wait, then what is left is dropped with a warning.
utils::async::Task<void> settle_waiting_clock_outs(std::string_view command);

}  // namespace pelorin_agent::commands
