// The benchmark's one table, and the JSON of the whole run.
#pragma once

#include <string>
#include <vector>

#include "result.hpp"

namespace pelorin_agent::bench {

struct RunInfo {
    std::string kind;  // "normal", "quick"
    int window_seconds = 0;

    // A quick run's windows are too short to hold its figures to the targets.
    bool judged() const { return kind != "quick"; }
};

// The processors this process may run on, as sched_getaffinity gives them: the run's scenarios
// inherit them.
struct Cores {
    int count = 0;
    std::string list;  // "2-7", "0,2,4-5"
};
Cores allowed_cores();

// Adds the ratios of the whole program to its baselines and fixes its CPU target on the peer
// measured in the same run.
void relate_to_baselines(std::vector<ScenarioResult>& results);

std::string table(const std::vector<ScenarioResult>& results, const RunInfo& run);
utils::json::OrderedJson run_json(const std::vector<ScenarioResult>& results, const RunInfo& run);

}  // namespace pelorin_agent::bench
