// The whole application in this process, started as the program starts it, with a test's hooks.
#pragma once

#include "config/app_config.hpp"
#include "shell/application.hpp"

namespace pelorin_agent::testing {

inline int run_program(const shell::RunHooks& hooks) {
    char name[] = "pelorin-agent";
    char* argv[] = {name, nullptr};
    return shell::run_application(
        1, argv, [] { return config::generate_app_context(); }, hooks);
}

}  // namespace pelorin_agent::testing
