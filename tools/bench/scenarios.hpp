// The benchmark's scenarios. Each runs on its own display and session bus (the caller's) and
// gives its figures; a scenario that cannot run throws std::runtime_error.
#pragma once

#include "result.hpp"
#include "stage.hpp"

namespace pelorin_agent::bench {

// 1. The headless runner, signed in and clocked in.
ScenarioResult run_core(const Options& options);
// 1 and 2 with the backend over https, the program trusting the system's roots and its root.
ScenarioResult run_core_https(const Options& options);
ScenarioResult run_window_https(const Options& options);
// 2. The window program, signed in and clocked in, its window hidden; with its WebKit processes.
ScenarioResult run_window(const Options& options);
// Baselines of 2: a bare web-view window showing an empty page, and a peer program.
ScenarioResult run_bare_window(const Options& options);
ScenarioResult run_peer(const Options& options);
// 3. Round trips of a cheap command through the runner and from the page through the bridge of
// the real window, which runs in this process.
ScenarioResult run_commands(const Options& options);
// 4. From exec to the first paint of the loading view and to the sign-in view, each start beside
// one of a bare web-view window to the first paint of its page.
ScenarioResult run_start(const Options& options);
// 5. Draining the offline queue, and one drain pass beside many rows already sent.
ScenarioResult run_queue(const Options& options);
// 6. An eight-hour day of the services on the fake clock.
ScenarioResult run_day(const Options& options);

}  // namespace pelorin_agent::bench
