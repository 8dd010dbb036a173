#include "shell/application.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/dbus_desktop.hpp"

namespace pelorin_agent::shell {
namespace {

// A context that cannot be made ends the process with code 101 and one line on standard error,
// whether its making fails or throws; nothing of the window is built.
TEST(ApplicationDeathTest, ContextThatCannotBeMadeEndsWithCode101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* prefix = "the generated application context failed during its creation: ";
    RunHooks hooks;
    hooks.application_id = testing::own_application_id();
    EXPECT_EXIT(std::exit(run_application(
                    0, nullptr,
                    []() -> Result<config::AppContext> {
                        throw std::runtime_error("no memory for the icon");
                    },
                    hooks)),
                ::testing::ExitedWithCode(kFailureExitCode),
                std::string(prefix) + "no memory for the icon");
    EXPECT_EXIT(std::exit(run_application(
                    0, nullptr, []() -> Result<config::AppContext> { return Error("bad version"); },
                    hooks)),
                ::testing::ExitedWithCode(kFailureExitCode), std::string(prefix) + "bad version");
}

}  // namespace
}  // namespace pelorin_agent::shell
