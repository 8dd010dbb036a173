// What the application-usage tracker holds: the open session, the roll-up by application and
// the four running totals. Read only.
#pragma once

#include <optional>

#include "commands/dispatcher.hpp"
#include "storage/app_usage.hpp"
#include "utils/async.hpp"

namespace pelorin_agent::commands {

utils::async::Task<std::optional<storage::app_usage::AppUsageSession>> get_current_app_session();
utils::async::Task<storage::app_usage::AppUsageSummaryMap> get_app_usage_summary();
utils::async::Task<storage::app_usage::UsageTotals> get_usage_totals();

// [productive, neutral, unproductive, idle] seconds.
utils::json::OrderedJson to_json(const storage::app_usage::UsageTotals& totals);

// The three queries; none fails or logs.
CommandList usage_commands();

}  // namespace pelorin_agent::commands
