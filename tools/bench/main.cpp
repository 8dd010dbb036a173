// pelorin-bench: the benchmark's scenarios and its report.
//   pelorin-bench SCENARIO [--quick] --out DIR    runs one scenario, writes DIR/SCENARIO.json
//   pelorin-bench report [--quick] --out DIR ID…  prints the table of the scenarios' files and
//                                                 writes DIR/results.json
// scripts/bench runs each scenario under its own session bus with a private keyring; the
// scenarios that need a display start their own X server.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report.hpp"
#include "scenarios.hpp"
#include "utils/logging.hpp"

namespace {

using namespace pelorin_agent::bench;

const std::map<std::string, std::pair<std::string, std::function<ScenarioResult(const Options&)>>>&
scenarios() {
    static const std::map<std::string,
                          std::pair<std::string, std::function<ScenarioResult(const Options&)>>>
        table = {
            {"core", {"1. The core", run_core}},
            {"core-https", {"1b. The core over https", run_core_https}},
            {"window", {"2. The whole program", run_window}},
            {"window-https", {"2b. The whole program over https", run_window_https}},
            {"bare", {"Baseline: a bare web-view window", run_bare_window}},
            {"workrave", {"Peer: workrave", run_peer}},
            {"commands", {"3. Commands", run_commands}},
            {"start", {"4. Start", run_start}},
            {"queue", {"5. The queue", run_queue}},
            {"day", {"6. A working day", run_day}},
        };
    return table;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pelorin-bench SCENARIO [--quick] [--window SECONDS] --out DIR\n"
                 "       pelorin-bench report [--quick] --out DIR SCENARIO...\n"
                 "scenarios: core core-https window window-https bare workrave commands start\n"
                 "           queue day\n");
    return 2;
}

ScenarioResult read_result(const std::filesystem::path& file, const std::string& id) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = pelorin_agent::utils::json::parse_ordered(text);
    if (in && json) return result_from_json(*json);
    const auto it = scenarios().find(id);
    ScenarioResult missing{id, it == scenarios().end() ? id : it->second.first};
    missing.notes.push_back("no result: see " + (file.parent_path() / "logs").string());
    return missing;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    Options options;
    std::vector<std::string> ids;
    std::optional<std::chrono::seconds> window;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--out" && i + 1 < argc) {
            options.out_dir = argv[++i];
        } else if (arg == "--window" && i + 1 < argc) {
            window = std::chrono::seconds(std::atoi(argv[++i]));
        } else if (command == "report" && scenarios().count(arg)) {
            ids.push_back(arg);
        } else {
            return usage();
        }
    }
    if (options.out_dir.empty()) return usage();
    if (options.quick) {
        options.window = std::chrono::seconds(8);
        options.settle = std::chrono::seconds(6);
    }
    if (window && window->count() > 0) options.window = *window;

    if (command == "report") {
        std::vector<ScenarioResult> results;
        for (const auto& id : ids)
            results.push_back(read_result(options.out_dir / (id + ".json"), id));
        relate_to_baselines(results);
        const RunInfo run{options.quick ? "quick" : "normal", int(options.window.count())};
        std::fputs(table(results, run).c_str(), stdout);
        std::ofstream(options.out_dir / "results.json") << run_json(results, run).dump(2) << "\n";
        return 0;
    }

    const auto it = scenarios().find(command);
    if (it == scenarios().end()) return usage();
    pelorin_agent::utils::logging::init();
    int code = 0;
    ScenarioResult result{command, it->second.first};
    try {
        result = it->second.second(options);
    } catch (const std::exception& e) {
        result.notes.push_back(std::string("failed: ") + e.what());
        std::fprintf(stderr, "pelorin-bench %s: %s\n", command.c_str(), e.what());
        code = 1;
    }
    write_result(result, options.out_dir / (command + ".json"));
    std::fflush(nullptr);
    // Tasks of the core may still run: end without tearing down what they use.
    std::_Exit(code);
}
