// Service control, idle and application queries, reports, rules and usage queries through the
// headless runner, with fake desktop tools and the runner's own database.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/cli_runner.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "utils/json.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;

class ControlCommandsThroughTheRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PELORIN_IDLE_THRESHOLD", "30", 1);
        desktop_.set_idle_seconds(42);
        desktop_.set_front_app("Safari", "com.apple.Safari");
        runner_ = std::make_unique<testing::Runner>();
        ASSERT_TRUE(runner_->started()) << testing::runner_path();
    }
    void TearDown() override { ::unsetenv("PELORIN_IDLE_THRESHOLD"); }

    std::string call(const std::string& cmd, const std::string& args = "{}") {
        runner_->send(R"({"cmd":")" + cmd + R"(","args":)" + args + "}");
        return runner_->next_answer();
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    std::unique_ptr<testing::Runner> runner_;
};

TEST_F(ControlCommandsThroughTheRunner, EachAnswersItsValueOrItsError) {
    const struct {
        const char* cmd;
        const char* args;
        const char* answer;
    } cases[] = {
        {"get_background_service_state", "{}",
         R"({"ok":true,"value":{"app_focus_running":false,"heartbeat_running":false,)"
         R"("idle_detection_running":false,"last_app_check":null,"last_heartbeat":null,)"
         R"("last_idle_check":null}})"},
        {"get_idle_time", "{}", R"({"ok":true,"value":42})"},
        {"get_current_app", "{}",
         R"({"ok":true,"value":{"name":"Safari","app_id":"com.apple.Safari",)"
         R"("window_title":"Active Window"}})"},
        {"generate_today_report", R"({"employeeId":"e"})",
         R"({"ok":false,"error":"invalid args `deviceId` for command `generate_today_report`: )"
         R"(missing required key"})"},
        {"generate_monthly_summary", R"({"deviceId":"d"})",
         R"({"ok":false,"error":"invalid args `employeeId` for command )"
         R"(`generate_monthly_summary`: missing required key"})"},
        {"sync_app_rules", "{}", R"({"ok":false,"error":"No device token available"})"},
        {"get_rule_statistics", "{}",
         R"({"ok":true,"value":{"total_rules":35,"active_rules":35,"productive_rules":19,)"
         R"("neutral_rules":1,"unproductive_rules":15,"exact_matchers":22,"glob_matchers":1,)"
         R"("regex_matchers":0,"domain_matchers":12}})"},
        {"get_app_usage_summary", "{}", R"({"ok":true,"value":{}})"},
        {"get_usage_totals", "{}", R"({"ok":true,"value":[0,0,0,0]})"},
        {"get_current_app_session", "{}", R"({"ok":true,"value":null})"},
        {"pause_background_services", "{}", R"({"ok":true,"value":null})"},
        {"resume_background_services", "{}", R"({"ok":true,"value":null})"},
        {"stop_background_services", "{}", R"({"ok":true,"value":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.answer) << c.cmd;

    auto idle = utils::json::parse_ordered(call("get_detailed_idle_info"));
    ASSERT_TRUE(idle.ok());
    const auto& info = idle->at("value");
    const std::string head =
        R"({"idle_time_seconds":42,"threshold_seconds":30,"is_idle":true,"last_activity_time":")";
    EXPECT_TRUE(utils::json::to_compact(info).starts_with(head)) << info;
    const auto last =
        utils::time_text::parse_rfc3339(info.at("last_activity_time").get<std::string>());
    ASSERT_TRUE(last);
    const auto age = std::chrono::system_clock::now() - *last;
    EXPECT_TRUE(age >= 42s && age < 62s);

    auto week = utils::json::parse_ordered(
        call("generate_weekly_report", R"({"employeeId":"","deviceId":""})"));
    ASSERT_TRUE(week.ok());
    ASSERT_EQ(week->at("value").size(), 7u);
    EXPECT_EQ(week->at("value").at(0).at("total_work_time"), 0);

    auto rules = utils::json::parse_ordered(call("get_app_rules"));
    ASSERT_TRUE(rules.ok());
    EXPECT_EQ(rules->at("value").size(), 35u);

    runner_->close_stdin();
    EXPECT_EQ(runner_->wait_for_exit(), 0);
}

// Signed out, a start still brings up the service tasks, which the state then shows running.
TEST_F(ControlCommandsThroughTheRunner, StartedTasksShowInTheState) {
    EXPECT_EQ(call("start_background_services"), R"({"ok":true,"value":null})");
    std::string state;
    testing::wait_until([&] {
        state = call("get_background_service_state");
        return state.starts_with(
            R"({"ok":true,"value":{"app_focus_running":true,"heartbeat_running":true,)"
            R"("idle_detection_running":true,"last_app_check":")");
    });
    EXPECT_TRUE(state.starts_with(
        R"({"ok":true,"value":{"app_focus_running":true,"heartbeat_running":true,)"
        R"("idle_detection_running":true,"last_app_check":")"))
        << state;
    EXPECT_EQ(call("stop_background_services"), R"({"ok":true,"value":null})");
    runner_->close_stdin();
    EXPECT_EQ(runner_->wait_for_exit(), 0);
}

}  // namespace
}  // namespace pelorin_agent
