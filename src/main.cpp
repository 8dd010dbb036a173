// The agent's entry point.
#include <unistd.h>

#include <cstdio>

#include "shell/application.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

int main(int argc, char** argv) {
    pelorin_agent::utils::logging::init();
    const int code = pelorin_agent::shell::run_application(argc, argv);
    // The service loops and every other task end before the process does. GTK and WebKit are
    // not torn down: their state goes with the process.
    pelorin_agent::utils::runtime::shutdown(std::chrono::seconds(2));
    std::fflush(nullptr);
    _exit(code);
}
