// The front-application query, shared by the services and the command of the same name.
#pragma once

#include <optional>

#include "commands/dispatcher.hpp"
#include "sampling/app_focus.hpp"
#include "utils/async.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// The application in front with the title "Active Window", or none. Never fails.
utils::async::Task<std::optional<sampling::app_focus::AppInfo>> get_current_app();

// null, or {"name","app_id","window_title"} in this order (a missing title as null).
utils::json::OrderedJson to_json(const std::optional<sampling::app_focus::AppInfo>& app);

// get_current_app.
CommandList current_app_commands();

}  // namespace pelorin_agent::commands
