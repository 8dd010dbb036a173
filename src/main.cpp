// The agent's entry point.
#include <unistd.h>

#include <cstdio>

#include "shell/application.hpp"
#include "utils/logging.hpp"

int main(int argc, char** argv) {
    pelorin_agent::utils::logging::init();
    const int code = pelorin_agent::shell::run_application(argc, argv);
    // At once, whatever the runtime's tasks are doing (a keychain prompt, a busy database, a
    // hung child): the database keeps its writes whole, and GTK's and WebKit's state goes with
    // the process.
    std::fflush(nullptr);
    _exit(code);
}
