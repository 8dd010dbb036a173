// The tests that use the program's runtime end it as the programs do, before the process's
// static objects go.
#include <gtest/gtest.h>

#include <chrono>

#include "utils/runtime.hpp"

namespace {

class RuntimeShutdown : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_TRUE(pelorin_agent::utils::runtime::shutdown(std::chrono::seconds(10)))
            << "a task of the runtime was still inside a blocking call";
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
