// The agent's entry point.
#include <unistd.h>

#include <cstdio>

#include "shell/application.hpp"
#include "utils/logging.hpp"

int main(int argc, char** argv) {
    pelorin_agent::utils::logging::init();
    const int code = pelorin_agent::shell::run_application(argc, argv);
    // Detached tasks may still be running: end without tearing down what they use.
    std::fflush(nullptr);
    _exit(code);
}
