// The rules manager's rules: fetched from the backend on demand, listed and counted.
#pragma once

#include <vector>

#include "api/app_rules.hpp"
#include "commands/dispatcher.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::commands {

// One sync under the manager's lock. Fails with the sync's own error as it stands, and with
// "Failed to sync app rules from server: <code> <reason>" when the backend refused: the page
// must not take a refusal for a sync.
utils::async::Task<Status> sync_app_rules();
utils::async::Task<std::vector<api::app_rules::AppRule>> get_app_rules();
utils::async::Task<api::app_rules::RuleStatistics> get_rule_statistics();

// sync_app_rules, get_app_rules, get_rule_statistics.
CommandList rules_commands();

}  // namespace pelorin_agent::commands
