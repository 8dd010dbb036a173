// Scenario 3: round trips of a cheap command, through the runner's pipes and from the page
// through the bridge of the whole program, which runs in this process.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "config/app_config.hpp"
#include "scenarios.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "support/bridge_calls.hpp"
#include "support/main_context.hpp"
#include "support/run_program.hpp"
#include "support/temp_home.hpp"
#include "support/web_view.hpp"
#include "tray_host.hpp"
#include "x11.hpp"

namespace pelorin_agent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// It takes the state's lock and reads two fields: no disk, no network.
constexpr std::string_view kCheapCommand = "get_tracking_status";
constexpr int kWarmUp = 50;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())));
    return v[i];
}

void add_latencies(ScenarioResult& r, const std::string& key, const std::string& via,
                   const std::vector<double>& ms, std::optional<double> p99_limit) {
    r.add({key + "_p50_ms", via + ": p50", percentile(ms, 50), "ms", std::nullopt, 3});
    r.add({key + "_p99_ms", via + ": p99", percentile(ms, 99), "ms", p99_limit, 3});
    r.add({key + "_max_ms", via + ": slowest", percentile(ms, 100), "ms", std::nullopt, 3});
}

std::vector<double> runner_round_trips(RunnerProcess& runner, int calls) {
    std::vector<double> ms;
    for (int i = 0; i < kWarmUp + calls; ++i) {
        const auto start = Clock::now();
        auto answer = runner.call(std::string(kCheapCommand));
        const auto end = Clock::now();
        if (!answer) throw std::runtime_error("runner: " + answer.error().message());
        if (i >= kWarmUp)
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return ms;
}

// The page calls the command over and over, each call as soon as the one before has answered,
// as the page's own invoke() does. The interval between two calls reaching the core is then one
// whole round trip seen from the page (the call event to the bridge script, its post, routing,
// the command, the reply back on the main thread, the reply event, the page's promise and its
// JSON.parse, the next call), timed by the steady clock: the page's own clock is coarsened to
// 1 ms. The whole program runs in this process (start-up, window, tray, routing), its router
// wrapped to note the calls.
std::vector<double> bridge_round_trips(const Options& options, int calls, ScenarioResult& r) {
    std::vector<Clock::time_point> arrivals;
    arrivals.reserve(std::size_t(kWarmUp + calls + 1));
    std::vector<double> ms;
    std::string failure;
    const TrayHost tray;

    shell::RunHooks hooks;
    hooks.wrap_router = [&](shell::CommandRouter route) -> shell::CommandRouter {
        return [&arrivals, route = std::move(route)](
                   shell::BridgeCall call,
                   std::function<void(Result<utils::json::OrderedJson>)> reply) {
            if (call.cmd == kCheapCommand) arrivals.push_back(Clock::now());  // the main thread
            route(std::move(call), std::move(reply));
        };
    };
    hooks.drive = [&](shell::MainWindow& window) -> int {
        WebKitWebView* view = window.web_view();
        if (!testing::iterate_until(
                [&] {
                    return !webkit_web_view_is_loading(view) &&
                           testing::evaluate(view, "typeof window.webkit.messageHandlers.pelorin",
                                             shell::kBridgeWorld) == "\"object\"";
                },
                30s)) {
            failure = "the page did not load";
            return 1;
        }
        // The page restores the session and starts its polling; then the window is closed, as
        // the user would, which hides it into the tray.
        testing::settle(options.settle);
        if (!tray.wait_for_item(30s)) {
            failure = "the tray icon did not register";
            return 1;
        }
        XDisplay x;
        const auto id = x.mapped_window_of(getpid());
        if (!id) {
            failure = "the window is not mapped";
            return 1;
        }
        x.close(*id);
        if (!testing::iterate_until([&] { return !window.is_visible(); }, 10s)) {
            failure = "closing did not hide the window";
            return 1;
        }
        testing::settle(1s);
        r.details["page_visibility_when_hidden"] =
            testing::evaluate(view, "document.visibilityState");

        const std::string body =
            testing::kBridgeCalls + fmt::format(
                                        "const start = performance.now();"
                                        "for (let i = 0; i < {}; ++i) {{"
                                        "  const text = await post({{cmd: '{}', args: {{}}}});"
                                        "  if (JSON.parse(text).ok !== true) throw new Error(text);"
                                        "}}"
                                        "return performance.now() - start;",
                                        kWarmUp + calls + 1, kCheapCommand);
        arrivals.clear();
        const std::string total = testing::run_in_page(view, body, 120s);
        if (total.starts_with("error") || total == "undefined") {
            failure = "the page's calls failed: " + total;
            return 1;
        }
        if (arrivals.size() != std::size_t(kWarmUp + calls + 1)) {
            failure = "the core saw a different number of calls";
            return 1;
        }
        for (std::size_t i = kWarmUp; i + 1 < arrivals.size(); ++i)
            ms.push_back(
                std::chrono::duration<double, std::milli>(arrivals[i + 1] - arrivals[i]).count());
        r.details["bridge_page_total_ms"] = std::stod(total);
        r.details["bridge_page_mean_ms"] = std::stod(total) / double(kWarmUp + calls + 1);
        return 0;
    };
    const int code = testing::run_program(hooks);
    if (code != 0 || ms.empty())
        throw std::runtime_error(failure.empty() ? "the program ended with " + std::to_string(code)
                                                 : failure);
    return ms;
}

}  // namespace

ScenarioResult run_commands(const Options& options) {
    ScenarioResult r{"commands", "3. Commands: a cheap command 1000 times, one after the other"};
    testing::Xvfb xvfb;
    testing::TempHome home;
    FrontApps apps;
    DemoBackendProcess backend(options, "commands");
    const int calls = 1000;
    {
        RunnerProcess runner(options, "commands");
        sign_in_and_clock_in(runner, backend.url());
        pause_for(options.settle / 3);
        add_latencies(r, "runner", "Through the runner", runner_round_trips(runner, calls),
                      std::nullopt);
        runner.finish();
    }
    add_latencies(r, "bridge", "From the page through the bridge",
                  bridge_round_trips(options, calls, r), 2);
    r.notes.push_back(fmt::format(
        "{} calls of {} after {} to warm up; runner: from writing the request line to reading the "
        "answer line; bridge: between two calls reaching the core, the page calling again as soon "
        "as an answer came",
        calls, kCheapCommand, kWarmUp));
    return r;
}

}  // namespace pelorin_agent::bench
