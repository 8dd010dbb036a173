// One scenario's figures, each beside its target, written as JSON for the report to gather.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace pelorin_agent::bench {

struct Figure {
    std::string key;    // stable name in the JSON: "cpu_percent"
    std::string label;  // in the table: "CPU"
    double value = 0;
    std::string unit;                 // "% of one core"
    std::optional<double> at_most{};  // the target, when the figure has one
    int decimals = 1;
    std::string target_note{};  // said in place of, or after, the limit
};

struct ScenarioResult {
    std::string id;     // "core"
    std::string title;  // "1. The core: the headless runner, clocked in"
    std::vector<Figure> figures{};
    std::vector<std::string> notes{};
    utils::json::OrderedJson details = utils::json::OrderedJson::object();

    Figure& add(Figure figure) { return figures.emplace_back(std::move(figure)); }
};

utils::json::OrderedJson to_json(const ScenarioResult& result);
ScenarioResult result_from_json(const utils::json::OrderedJson& json);

void write_result(const ScenarioResult& result, const std::filesystem::path& file);

// A figure with that key, if the result has it.
const Figure* find_figure(const ScenarioResult& result, std::string_view key);

constexpr double kKiBPerMiB = 1024.0;

}  // namespace pelorin_agent::bench
