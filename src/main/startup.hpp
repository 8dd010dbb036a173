// Bringing the core up once the shell has published the shared session state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils/async.hpp"

namespace pelorin_agent::main {

// The database and its usage table, the application rules, power monitoring, the run flags
// and the two drain loops, then the delayed service start. A step that fails is logged and
// the next one runs. Tasks it starts run on the caller's executor.
utils::async::Task<void> run_startup_tasks();

// One second after it begins: starts the background services when the user is signed in and
// clocked in, else leaves them to the next clock-in.
utils::async::Task<void> start_services_when_ready();

// The start-up task's steps, in their order; run_startup_tasks runs these.
struct StartupStep {
    std::string name;
    std::function<utils::async::Task<void>()> run;
};
std::vector<StartupStep> startup_steps();

// Runs the steps one after the other. A step that throws is logged ("Start-up step <name>
// failed: <what>") and the next one runs.
utils::async::Task<void> run_startup_steps(std::vector<StartupStep> steps);

}  // namespace pelorin_agent::main
