#include "commands/idle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "support/command_call.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"

namespace pelorin_agent::commands {
namespace {

using testing::value_text;
using Records = std::vector<std::string>;

// 2025-03-04 09:15:02.125431 UTC
const utils::clock::UtcTime kIdleNow{std::chrono::seconds{1741079702} +
                                     std::chrono::microseconds{125431}};

class IdleAndAppQueries : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv("PELORIN_IDLE_THRESHOLD"); }
    std::string call(const std::string& name) {
        return value_text(testing::call_command(io_, name));
    }
    // None: ioreg can no longer be started.
    void set_idle(std::optional<uint64_t> seconds) {
        if (seconds)
            desktop_.set_idle_seconds(*seconds);
        else
            desktop_.remove_tool("ioreg");
    }

    testing::FakeDesktop desktop_;
    boost::asio::io_context io_;
    testing::FakeClock clock_{kIdleNow};
};

TEST_F(IdleAndAppQueries, IdleTimeIsTheToolsReadingInWholeSeconds) {
    const struct {
        std::optional<uint64_t> idle;  // none: ioreg cannot be started
        const char* answer;
        Records log;
    } cases[] = {
        {5, "5", {}},
        {0, "0", {}},
        {std::nullopt,
         "0",
         {"[ERROR] Failed to get idle time: Cannot start ioreg: No such file or directory (os "
          "error 2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        set_idle(c.idle);
        testing::LogCapture capture;
        EXPECT_EQ(call("get_idle_time"), c.answer);
        EXPECT_EQ(capture.records(), c.log);
    }
}

// The command's own line is under the command layer's target, not the idle detector's.
TEST_F(IdleAndAppQueries, IdleTimeLogsUnderTheCommandTarget) {
    desktop_.remove_tool("ioreg");
    utils::logging::init_with_filter("pelorin_agent::sampling::idle_detector=off");
    {
        testing::LogCapture capture;
        EXPECT_EQ(call("get_idle_time"), "0");
        EXPECT_EQ(capture.records().size(), 1u);
    }
    utils::logging::init_with_filter("pelorin_agent::commands=off");
    testing::LogCapture capture;
    EXPECT_EQ(call("get_idle_time"), "0");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(IdleAndAppQueries, DetailedIdleInfoWithThresholdAndLastInput) {
    const struct {
        const char* threshold;         // nullptr: unset
        std::optional<uint64_t> idle;  // none: ioreg cannot be started
        const char* answer;
        size_t log_lines;
    } cases[] = {
        {nullptr, 42,
         R"({"idle_time_seconds":42,"threshold_seconds":120,"is_idle":false,)"
         R"("last_activity_time":"2025-03-04T09:14:20.125431Z"})",
         0},
        {"30", 30,
         R"({"idle_time_seconds":30,"threshold_seconds":30,"is_idle":true,)"
         R"("last_activity_time":"2025-03-04T09:14:32.125431Z"})",
         0},
        {"abc", 119,
         R"({"idle_time_seconds":119,"threshold_seconds":120,"is_idle":false,)"
         R"("last_activity_time":"2025-03-04T09:13:03.125431Z"})",
         0},
        // No reading: idle only under a threshold of 0, the last input now.
        {"0", std::nullopt,
         R"({"idle_time_seconds":0,"threshold_seconds":0,"is_idle":true,)"
         R"("last_activity_time":"2025-03-04T09:15:02.125431Z"})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        if (c.threshold)
            ::setenv("PELORIN_IDLE_THRESHOLD", c.threshold, 1);
        else
            ::unsetenv("PELORIN_IDLE_THRESHOLD");
        set_idle(c.idle);
        testing::LogCapture capture;
        EXPECT_EQ(call("get_detailed_idle_info"), c.answer);
        EXPECT_EQ(capture.lines().size(), c.log_lines);
    }
    // The line of a failed reading is the idle detector's.
    utils::logging::init_with_filter("pelorin_agent::commands=off");
    testing::LogCapture capture;
    call("get_detailed_idle_info");
    EXPECT_EQ(capture.records(),
              Records{"[ERROR] Failed to get idle time: Cannot start ioreg: No such file or "
                      "directory (os error 2)"});
}

TEST_F(IdleAndAppQueries, CurrentAppIsTheFrontApplicationOrNull) {
    const struct {
        std::optional<std::string> name;  // none: nothing in front
        std::string app_id;
        bool tool;
        const char* answer;
    } cases[] = {
        {"Safari", "com.apple.Safari", true,
         R"({"name":"Safari","app_id":"com.apple.Safari","window_title":"Active Window"})"},
        {"Terminal", "", true, R"({"name":"Terminal","app_id":"","window_title":"Active Window"})"},
        {std::nullopt, "com.apple.Safari", true, "null"},
        {"Safari", "com.apple.Safari", false, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        desktop_.set_front_app(c.name, c.app_id);
        if (!c.tool) desktop_.remove_tool("osascript");
        testing::LogCapture capture;
        EXPECT_EQ(call("get_current_app"), c.answer);
        EXPECT_TRUE(capture.lines().empty());
    }
}

}  // namespace
}  // namespace pelorin_agent::commands
