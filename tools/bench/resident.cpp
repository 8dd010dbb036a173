// Scenarios 1 and 2 and the baselines of 2: a program left running, measured over a window.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "proc_stats.hpp"
#include "scenarios.hpp"
#include "support/temp_home.hpp"
#include "tray_host.hpp"
#include "x11.hpp"

namespace pelorin_agent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using utils::json::OrderedJson;

constexpr const char* kMemoryNote =
    "PSS shares a page among every process that maps it, so it drops while other programs use "
    "the same libraries; 'each page once' counts the resident pages of the program's processes "
    "once each, whoever else maps them (page frames from /proc/PID/pagemap)";

// Measured by hand before this benchmark existed.
constexpr double kWorkraveCpuByHand = 0.166;

struct Measurement {
    Usage total;
    std::optional<std::uint64_t> unique_kib;
    OrderedJson processes = OrderedJson::array();
};

// The figures of `root` (and, with `tree`, of every process below it) over the window.
Measurement measure(pid_t root, bool tree, std::chrono::seconds window) {
    const auto pids = [&] { return tree ? process_tree(root) : std::vector<pid_t>{root}; };
    const auto first = sample_all(pids());
    const auto start = Clock::now();
    pause_for(window);
    const auto last = sample_all(pids());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (last.empty()) throw std::runtime_error("the measured program ended during the window");

    Measurement m;
    m.total = usage_between(first, last, seconds);
    std::vector<pid_t> alive;
    for (const ProcSample& s : last) alive.push_back(s.pid);
    m.unique_kib = unique_resident_kib(alive);
    for (const ProcSample& s : last) {
        const Usage one = usage_between(first, {s}, seconds);
        // Which threads wake, busiest first.
        const auto before = std::find_if(first.begin(), first.end(),
                                         [&](const ProcSample& f) { return f.pid == s.pid; });
        utils::json::OrderedJson threads = utils::json::OrderedJson::array();
        for (const ThreadRate& t :
             thread_wakeups(before == first.end() ? nullptr : &*before, s, seconds)) {
            if (threads.size() == 8) break;
            threads.push_back({{"thread", t.thread},
                               {"voluntary_per_second", t.voluntary_per_second},
                               {"involuntary_per_second", t.involuntary_per_second}});
        }
        m.processes.push_back({{"pid", s.pid},
                               {"name", s.name},
                               {"threads", s.threads},
                               {"cpu_percent", one.cpu_percent},
                               {"voluntary_per_second", one.voluntary_per_second},
                               {"involuntary_per_second", one.involuntary_per_second},
                               {"rss_mib", double(s.rss_kib) / kKiBPerMiB},
                               {"pss_mib", double(s.pss_kib) / kKiBPerMiB},
                               {"uss_mib", double(s.uss_kib) / kKiBPerMiB},
                               {"busiest_threads", std::move(threads)}});
    }
    return m;
}

double mib(std::uint64_t kib) {
    return double(kib) / kKiBPerMiB;
}

// The figures all resident scenarios share.
void add_usage(ScenarioResult& r, const Measurement& m, std::optional<double> cpu_limit,
               std::optional<double> rss_limit, std::optional<double> pss_limit,
               std::optional<double> wakeup_limit, std::string cpu_note = {}) {
    const Usage& u = m.total;
    r.add(
        {"cpu_percent", "CPU", u.cpu_percent, "% of one core", cpu_limit, 3, std::move(cpu_note)});
    r.add({"rss_mib", "RSS", mib(u.rss_kib), "MiB", rss_limit, 1});
    r.add({"pss_mib", "PSS", mib(u.pss_kib), "MiB", pss_limit, 1});
    r.add({"uss_mib", "USS (pages of its own)", mib(u.uss_kib), "MiB", std::nullopt, 1});
    if (m.unique_kib)
        r.add({"unique_mib", "Resident, each page once", mib(*m.unique_kib), "MiB", pss_limit, 1,
               "PSS alone"});
    r.add({"voluntary_per_second", "Wake-ups (voluntary switches)", u.voluntary_per_second,
           "per second", wakeup_limit, 2});
    // Not the program's own doing: on a shared machine, mostly other work taking the core.
    r.add({"involuntary_per_second", "Involuntary switches (pre-empted)", u.involuntary_per_second,
           "per second", std::nullopt, 2});
}

void add_requests(ScenarioResult& r, const DemoBackendProcess& backend,
                  const utils::json::Json& before, double seconds) {
    const auto after = backend.counts();
    const double sent = after.at("requests").get<double>() - before.at("requests").get<double>();
    r.add(
        {"requests", "Requests sent", sent, fmt::format("in {:.0f} s", seconds), std::nullopt, 0});
    r.add({"requests_per_minute", "Requests sent", 60.0 * sent / seconds, "per minute",
           std::nullopt, 1});
    // What was asked, route by route, during the window.
    utils::json::Json by_route = utils::json::Json::object();
    for (const auto& [route, n] : after.at("by_route").items()) {
        const double was = before.at("by_route").value(route, 0.0);
        if (n.get<double>() > was) by_route[route] = n.get<double>() - was;
    }
    r.details["requests_by_route"] = by_route;
    // What keeping connections saves: a new connection (and over https a handshake, with its
    // certificate check) for each request without it.
    const double connections =
        after.at("connections").get<double>() - before.at("connections").get<double>();
    const double handshakes =
        after.at("tls_handshakes").get<double>() - before.at("tls_handshakes").get<double>();
    r.add({"connections_per_hour", "Connections made", 3600.0 * connections / seconds, "per hour",
           std::nullopt, 0});
    r.add({"tls_handshakes_per_hour", "TLS handshakes", 3600.0 * handshakes / seconds, "per hour",
           std::nullopt, 0});
}

// The program's window once it is mapped; an error after 30 s.
xcb_window_t wait_for_window(XDisplay& x, Child& program) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (auto w = x.mapped_window_of(program.pid())) return *w;
        if (!program.running()) throw std::runtime_error("the program ended before its window");
        pause_for(20ms);
    }
    throw std::runtime_error("no window of the program was mapped within 30 s");
}

// Closes the window as a window manager would and waits until it is unmapped: hidden, since
// closing only hides it.
void hide_window(XDisplay& x, xcb_window_t window, const Options& options,
                 const std::string& name) {
    if (auto image = x.image(window)) write_ppm(*image, options.out_dir / (name + "-shown.ppm"));
    x.close(window);
    const auto deadline = Clock::now() + 10s;
    while (x.is_mapped(window)) {
        if (Clock::now() > deadline) throw std::runtime_error("closing did not hide the window");
        pause_for(20ms);
    }
}

// A window program started, given time to settle, its window closed, then measured.
Measurement measure_window_program(
    const Options& options, const std::string& name, std::vector<std::string> argv,
    ScenarioResult& r, const std::function<void()>& at_window_start = [] {},
    const TrayHost* tray = nullptr, const Environment& extra = {}) {
    XDisplay x;
    Child program(ChildOptions{.argv = std::move(argv),
                               .set_env = program_environment(extra),
                               .log_file = log_file(options, name)});
    const xcb_window_t window = wait_for_window(x, program);
    if (tray && !tray->wait_for_item(30s))
        throw std::runtime_error(name + " did not register its tray icon within 30 s");
    pause_for(options.settle);
    hide_window(x, window, options, name);
    pause_for(options.settle / 3);
    if (!program.running()) throw std::runtime_error(name + " ended after its window was hidden");
    at_window_start();
    Measurement m = measure(program.pid(), true, options.window);
    r.details["processes"] = m.processes;
    return m;
}

// The figures of one kind of process of the tree (the WebKit helpers, the program itself).
double pss_of(const Measurement& m, const std::string& name) {
    double sum = 0;
    for (const auto& p : m.processes)
        if (p.at("name").get<std::string>() == name) sum += p.at("pss_mib").get<double>();
    return sum;
}

}  // namespace

namespace {

ScenarioResult measure_core(const Options& options, ScenarioResult r, bool https) {
    testing::Xvfb xvfb;
    testing::TempHome home;
    FrontApps apps;
    DemoBackendProcess backend(options, r.id, 0, https);
    RunnerProcess runner(options, r.id, backend.client_environment());
    sign_in_and_clock_in(runner, backend.url());
    pause_for(options.settle);

    const auto before = backend.counts();
    const Measurement m = measure(runner.pid(), false, options.window);
    add_usage(r, m, 0.03, 25, std::nullopt, 1);
    add_requests(r, backend, before, m.total.seconds);
    r.details["processes"] = m.processes;
    r.details["window_seconds"] = m.total.seconds;
    runner.finish();
    return r;
}

ScenarioResult measure_window(const Options& options, ScenarioResult r, bool https) {
    testing::Xvfb xvfb;
    testing::TempHome home;
    FrontApps apps;
    DemoBackendProcess backend(options, r.id, 0, https);
    {
        // The session, the consent and the work session are kept in the keyring and the
        // database of this home: the program restores them at its start.
        RunnerProcess runner(options, r.id, backend.client_environment());
        sign_in_and_clock_in(runner, backend.url());
        runner.finish();
    }
    utils::json::Json before;
    const TrayHost tray;
    const Measurement m = measure_window_program(
        options, r.id + "-agent", {(build_directory() / "pelorin-agent").string()}, r,
        [&] { before = backend.counts(); }, &tray, backend.client_environment());
    add_usage(r, m, kWorkraveCpuByHand / 2, std::nullopt, 180, std::nullopt,
              fmt::format("half of workrave's (by hand {:.3f} %)", kWorkraveCpuByHand));
    r.add({"pss_program_mib", "PSS: the program", pss_of(m, "pelorin-agent"), "MiB", std::nullopt});
    r.add({"pss_web_mib", "PSS: web process", pss_of(m, "WebKitWebProces"), "MiB", std::nullopt});
    r.add({"pss_network_mib", "PSS: network process", pss_of(m, "WebKitNetworkPr"), "MiB",
           std::nullopt});
    add_requests(r, backend, before, m.total.seconds);
    r.details["window_seconds"] = m.total.seconds;
    r.notes.push_back(kMemoryNote);
    return r;
}

}  // namespace

ScenarioResult run_core(const Options& options) {
    return measure_core(
        options, {"core", "1. The core: the headless runner, signed in and clocked in"}, false);
}

ScenarioResult run_core_https(const Options& options) {
    return measure_core(
        options,
        {"core-https", "1b. The core over https: the system's trusted roots and the backend's"},
        true);
}

ScenarioResult run_window(const Options& options) {
    return measure_window(options,
                          {"window",
                           "2. The whole program: signed in, clocked in, window hidden; with its "
                           "WebKit processes"},
                          false);
}

ScenarioResult run_window_https(const Options& options) {
    return measure_window(
        options,
        {"window-https", "2b. The whole program over https: the system's roots and the backend's"},
        true);
}

ScenarioResult run_bare_window(const Options& options) {
    ScenarioResult r{"bare", "Baseline: a bare WebKitGTK window of the same size, empty page"};
    testing::Xvfb xvfb;
    testing::TempHome home;
    const Measurement m = measure_window_program(
        options, "bare-window", {(build_directory() / "pelorin-bench-bare-window").string()}, r);
    add_usage(r, m, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    r.details["window_seconds"] = m.total.seconds;
    return r;
}

ScenarioResult run_peer(const Options& options) {
    ScenarioResult r{"workrave", "Peer: workrave, a break reminder that watches input all day"};
    testing::Xvfb xvfb;
    testing::TempHome home;
    XDisplay x;
    Child program(ChildOptions{.argv = {"workrave"},
                               .set_env = program_environment(),
                               .log_file = log_file(options, "workrave")});
    // Without a tray closing its window ends it, so its windows are unmapped instead, as
    // minimising would.
    pause_for(options.settle);
    int hidden = 0;
    while (auto window = x.mapped_window_of(program.pid())) {
        if (auto image = x.image(*window))
            write_ppm(*image, options.out_dir / fmt::format("workrave-shown-{}.ppm", hidden));
        x.unmap(*window);
        if (++hidden > 10) break;
    }
    r.notes.push_back(fmt::format("{} window(s) of its own unmapped before the window", hidden));
    pause_for(options.settle / 3);
    if (!program.running()) throw std::runtime_error("workrave ended during its start");
    const Measurement m = measure(program.pid(), true, options.window);
    add_usage(r, m, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    r.details["processes"] = m.processes;
    r.details["window_seconds"] = m.total.seconds;
    return r;
}

}  // namespace pelorin_agent::bench
