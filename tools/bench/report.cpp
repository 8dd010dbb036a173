#include "report.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>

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

// Whether the figure meets its target; none when it has none or the run is not judged.
std::optional<bool> verdict(const Figure& f, const RunInfo& run) {
    if (!f.at_most || !run.judged()) return std::nullopt;
    return f.value <= *f.at_most;
}

const char* word(std::optional<bool> met) {
    if (!met) return "";
    return *met ? "met" : "MISSED";
}

}  // namespace

Cores allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    Cores cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!cores.list.empty()) cores.list += ',';
        cores.list += last == cpu ? fmt::format("{}", cpu) : fmt::format("{}-{}", cpu, last);
        cores.count += last - cpu + 1;
        cpu = last;
    }
    return cores;
}

namespace {

// Over https beside plain http, measured in the same run: what TLS costs once the trust store is
// loaded once and connections are kept.
void relate_https_to_http(std::vector<ScenarioResult>& results) {
    for (const auto& [id, limit] : {std::pair{"core", 1.2}, {"window", 1.1}}) {
        ScenarioResult* https = find(results, std::string(id) + "-https");
        const ScenarioResult* plain = find(results, id);
        if (!https || !plain) continue;
        const Figure* a = find_figure(*https, "cpu_percent");
        const Figure* b = find_figure(*plain, "cpu_percent");
        if (!a || !b || b->value <= 0) continue;
        https->add({"cpu_percent_vs_http", "CPU / over plain http", a->value / b->value, "×", limit,
                    2, "measured in this run"});
        https->add({"cpu_percent_http", "CPU over plain http", b->value, "% of one core",
                    std::nullopt, 3});
    }
}

}  // namespace

void relate_to_baselines(std::vector<ScenarioResult>& results) {
    relate_https_to_http(results);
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
    const Cores cores = allowed_cores();
    std::string out = fmt::format(
        "Pelorin Agent benchmark: {} run, {} s measuring windows, {}, {} cores (CPUs {})\n",
        run.kind, run.window_seconds, now_text(), cores.count, cores.list);
    if (!run.judged())
        out +=
            "  (a quick run: its windows are too short to hold the figures to their targets, so "
            "none is marked met or missed)\n";
    out += fmt::format("  {:<44} {:>10} {:<14} {:<10} {:<7} {}\n", "", "measured", "", "target", "",
                       "");
    for (const ScenarioResult& r : results) {
        out += "\n" + r.title + "\n";
        for (const Figure& f : r.figures) {
            const std::string target = f.at_most ? "≤ " + number(*f.at_most, f.decimals) : "";
            out += fmt::format("  {:<44} {:>10} {:<14} {:<10} {:<7} {}\n", f.label,
                               number(f.value, f.decimals), f.unit, target, word(verdict(f, run)),
                               f.target_note);
        }
        for (const std::string& note : r.notes) out += "  (" + note + ")\n";
    }
    return out;
}

utils::json::OrderedJson run_json(const std::vector<ScenarioResult>& results, const RunInfo& run) {
    utils::json::OrderedJson scenarios = utils::json::OrderedJson::array();
    for (const auto& r : results) {
        utils::json::OrderedJson j = to_json(r);
        for (std::size_t i = 0; i < r.figures.size(); ++i)
            if (const auto met = verdict(r.figures[i], run)) j["figures"][i]["met"] = *met;
        scenarios.push_back(std::move(j));
    }
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const Cores cores = allowed_cores();
    return {{"run", run.kind},        {"window_seconds", run.window_seconds},
            {"date", now_text()},     {"host", host},
            {"cores", cores.count},   {"cpus", cores.list},
            {"judged", run.judged()}, {"scenarios", std::move(scenarios)}};
}

}  // namespace pelorin_agent::bench
