// Starting, stopping, pausing and resuming the background services, and their state. The
// commands only call the supervisor; what the flags do to the loops is the supervisor's.
#pragma once

#include "commands/dispatcher.hpp"
#include "sampling/sampling.hpp"
#include "utils/async.hpp"

namespace pelorin_agent::commands {

// Starts the services on the task's executor and waits only for their start, never for them.
utils::async::Task<void> start_background_services();
void stop_background_services();
void pause_background_services();
void resume_background_services();
utils::async::Task<sampling::BackgroundServiceState> get_background_service_state();

// The five commands; none of them fails or logs.
CommandList service_control_commands();

}  // namespace pelorin_agent::commands
