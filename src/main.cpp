// The agent's entry point.
#include <unistd.h>

#include <cstdio>

#include "shell/application.hpp"
#include "utils/logging.hpp"

int main(int argc, char** argv) {
    pelorin_agent::utils::logging::init();
    const int code = pelorin_agent::shell::run_application(argc, argv);
    // Without the runtime's shutdown: a task may be inside a blocking call (a keychain prompt,
    // a busy database, a hung child), and none holds anything that the process's end does not
    // settle.
    std::fflush(nullptr);
    _exit(code);
}
