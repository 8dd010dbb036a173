#include "report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <thread>

namespace pelorin_agent::bench {
namespace {

ScenarioResult* find(std::vector<ScenarioResult>& results, std::string_view id) {
    for (auto& r : results)
        if (r.id == id) return &r;
    return nullptr;
}

std::string number(double v, int decimals) {
    return fmt::format("{:.{}f}", v, decimals);
}

std::string now_text() {
    char text[32];
    const std::time_t t = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return text;
}

}  // namespace

void relate_to_baselines(std::vector<ScenarioResult>& results) {
    ScenarioResult* ours = find(results, "window");
    if (!ours) return;
    for (const char* id : {"bare", "workrave"}) {
        const ScenarioResult* base = find(results, id);
        if (!base) continue;
        const std::string name = std::string(id) == "bare" ? "the bare window" : "workrave";
        for (const auto& [key, label] : {std::pair{"cpu_percent", "CPU"},
                                         {"pss_mib", "PSS"},
                                         {"unique_mib", "Each page once"}}) {
            const Figure* a = find_figure(*ours, key);
            const Figure* b = find_figure(*base, key);
            if (!a || !b || b->value <= 0) continue;
            ours->add({std::string(key) + "_vs_" + id, std::string(label) + " / " + name,
                       a->value / b->value, "×", std::nullopt, 2});
        }
    }
    // The CPU target is half of the peer's, measured in the same run when it was.
    if (const ScenarioResult* peer = find(results, "workrave"))
        if (const Figure* peer_cpu = find_figure(*peer, "cpu_percent"))
            for (Figure& f : ours->figures)
                if (f.key == "cpu_percent") {
                    f.at_most = peer_cpu->value / 2;
                    f.target_note = "half of workrave's in this run";
                }
}

std::string table(const std::vector<ScenarioResult>& results, const RunInfo& run) {
    std::string out = fmt::format(
        "Pelorin Agent benchmark: {} run, {} s measuring windows, {}, {} hardware threads\n",
        run.kind, run.window_seconds, now_text(), std::thread::hardware_concurrency());
    out += fmt::format("  {:<44} {:>10} {:<14} {:<10} {:<7} {}\n", "", "measured", "", "target", "",
                       "");
    for (const ScenarioResult& r : results) {
        out += "\n" + r.title + "\n";
        for (const Figure& f : r.figures) {
            const std::string target = f.at_most ? "≤ " + number(*f.at_most, f.decimals) : "";
            const std::string verdict = !f.at_most ? "" : f.value <= *f.at_most ? "met" : "MISSED";
            out += fmt::format("  {:<44} {:>10} {:<14} {:<10} {:<7} {}\n", f.label,
                               number(f.value, f.decimals), f.unit, target, verdict, f.target_note);
        }
        for (const std::string& note : r.notes) out += "  (" + note + ")\n";
    }
    return out;
}

utils::json::OrderedJson run_json(const std::vector<ScenarioResult>& results, const RunInfo& run) {
    utils::json::OrderedJson scenarios = utils::json::OrderedJson::array();
    for (const auto& r : results) scenarios.push_back(to_json(r));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return {{"run", run.kind},
            {"window_seconds", run.window_seconds},
            {"date", now_text()},
            {"host", host},
            {"hardware_threads", std::thread::hardware_concurrency()},
            {"scenarios", std::move(scenarios)}};
}

}  // namespace pelorin_agent::bench
