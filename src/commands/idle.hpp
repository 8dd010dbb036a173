// How long the user has been idle, alone or with the threshold and the time of the last input.
#pragma once

#include <cstdint>

#include "commands/dispatcher.hpp"
#include "sampling/idle_detector.hpp"
#include "utils/async.hpp"

namespace pelorin_agent::commands {

// Whole seconds since the last input, 0 when they cannot be read; a tool that cannot be run is
// logged under the command layer's own target.
utils::async::Task<uint64_t> get_idle_time();
utils::async::Task<sampling::idle_detector::DetailedIdleInfo> get_detailed_idle_info();

// get_idle_time and get_detailed_idle_info; neither fails.
CommandList idle_commands();

}  // namespace pelorin_agent::commands
