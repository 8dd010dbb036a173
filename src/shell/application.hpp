// The desktop application: the context made on a start-up thread, the window "main", the
// set-up hook, the tray and the GTK main loop.
#pragma once

#include <functional>

#include "config/app_config.hpp"

namespace pelorin_agent::shell {

// Exit code of the failures before or while the application runs.
inline constexpr int kFailureExitCode = 101;

// Runs the application until it is told to quit; returns the process's exit code.
int run_application(int argc, char** argv);

// The same with the context made by `make` instead of the compiled-in one. For tests.
using ContextFactory = std::function<Result<config::AppContext>()>;
int run_application(int argc, char** argv, ContextFactory make);

}  // namespace pelorin_agent::shell
