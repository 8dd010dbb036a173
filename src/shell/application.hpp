// The desktop application: the context made on a start-up thread, the window "main", the
// set-up hook, the tray and the GTK main loop.
#pragma once

namespace pelorin_agent::shell {

// Exit code of the failures before or while the application runs.
inline constexpr int kFailureExitCode = 101;

// Runs the application until it is told to quit; returns the process's exit code.
int run_application(int argc, char** argv);

}  // namespace pelorin_agent::shell
