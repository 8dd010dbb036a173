// The desktop application: one agent per session, the context made on a start-up thread, the
// window "main", the set-up hook, the tray and the GTK main loop.
#pragma once

#include <functional>
#include <string>

#include "config/app_config.hpp"
#include "shell/main_window.hpp"
#include "shell/single_instance.hpp"

namespace pelorin_agent::shell {

// Exit code of the failures before or while the application runs.
inline constexpr int kFailureExitCode = 101;

// The two parts of the window's WM_CLASS: the program's name and its class, which the desktop
// entry names as StartupWMClass.
inline constexpr const char* kWindowInstance = "pelorin-agent";
inline constexpr const char* kWindowClass = "Pelorin Agent";

// What a test program adds to a run of the whole application; the agent itself passes none.
struct RunHooks {
    // Wraps the router of the page's calls.
    std::function<CommandRouter(CommandRouter)> wrap_router;
    // Runs in place of the GTK main loop once the window is up (it turns the main context
    // itself); its result is the exit code.
    std::function<int(MainWindow&)> drive;
    // The id that makes one agent per session; a test's own keeps it apart from other tests on
    // the same bus.
    std::string application_id = kApplicationId;
};

// Runs the application until it is told to quit; returns the process's exit code.
int run_application(int argc, char** argv);

// The same with the context made by `make` instead of the compiled-in one, and a test's hooks.
// For tests.
using ContextFactory = std::function<Result<config::AppContext>()>;
int run_application(int argc, char** argv, ContextFactory make, const RunHooks& hooks = {});

}  // namespace pelorin_agent::shell
