// The benchmark's one table, and the JSON of the whole run.
#pragma once

#include <string>
#include <vector>

#include "result.hpp"

namespace pelorin_agent::bench {

struct RunInfo {
    std::string kind;  // "normal", "quick"
    int window_seconds = 0;
};

// Adds the ratios of the whole program to its baselines and fixes its CPU target on the peer
// measured in the same run.
void relate_to_baselines(std::vector<ScenarioResult>& results);

std::string table(const std::vector<ScenarioResult>& results, const RunInfo& run);
utils::json::OrderedJson run_json(const std::vector<ScenarioResult>& results, const RunInfo& run);

}  // namespace pelorin_agent::bench
