// Every command of the page, called by name through the runner: each answers exactly once.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_backend.hpp"
#include "support/keychain.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"

namespace pelorin_agent {
namespace {

using utils::json::Json;

// The page's commands with arguments they accept; sign-in goes to a port nobody listens on.
std::vector<std::pair<std::string, Json>> every_command() {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    const Json report_args = {{"employeeId", "e-1"}, {"deviceId", "d-1"}};
    return {
        {"get_app_info", {}},
        {"send_diagnostics", {}},
        {"clear_local_database", {}},
        {"login",
         {{"request", {{"email", "a@example.com"}, {"password", "pw"}, {"server_url", nowhere}}}}},
        {"get_auth_status", {}},
        {"logout", {}},
        {"accept_consent", {{"version", "1.0"}}},
        {"get_consent_status", {}},
        {"get_permissions_status", {}},
        {"request_permissions", {}},
        {"clock_in", {}},
        {"clock_out", {}},
        {"get_work_session", {}},
        {"get_recent_sessions", {}},
        {"get_tracking_status", {}},
        {"send_heartbeat", {}},
        {"send_app_focus_event", {}},
        {"check_pending_jobs", {}},
        {"take_screenshot", {}},
        {"trigger_sync", {}},
        {"start_background_services", {}},
        {"stop_background_services", {}},
        {"pause_background_services", {}},
        {"resume_background_services", {}},
        {"get_background_service_state", {}},
        {"get_detailed_idle_info", {}},
        {"get_idle_time", {}},
        {"get_current_app", {}},
        {"generate_today_report", report_args},
        {"generate_weekly_report", report_args},
        {"generate_monthly_summary", report_args},
        {"sync_app_rules", {}},
        {"get_app_rules", {}},
        {"get_rule_statistics", {}},
        {"get_current_app_session", {}},
        {"get_app_usage_summary", {}},
        {"get_usage_totals", {}},
    };
}

TEST(AllCommands, TheTableHoldsExactlyThePagesCommands) {
    std::set<std::string> expected;
    for (const auto& [name, args] : every_command()) expected.insert(name);
    ASSERT_EQ(expected.size(), 37u);
    const std::vector<std::string> names = commands::command_names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), 37u);
}

// Sign-in state commands read and delete the keychain entries.
class AllCommandsRunner : public testing::KeychainTest {};

TEST_F(AllCommandsRunner, EachAnswersExactlyOnce) {
    testing::TempHome home;
    testing::Runner runner;
    ASSERT_TRUE(runner.started()) << testing::runner_path();
    const auto commands = every_command();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        Json request = {{"id", i}, {"cmd", commands[i].first}, {"args", commands[i].second}};
        if (request["args"].is_null()) request["args"] = Json::object();
        runner.send(request.dump());
    }
    runner.close_stdin();

    std::map<std::size_t, int> answers;
    for (std::string line = runner.next_answer(); !line.empty(); line = runner.next_answer()) {
        auto answer = utils::json::parse(line);
        ASSERT_TRUE(answer) << line;
        ASSERT_TRUE(answer->contains("id")) << line;
        const std::size_t id = (*answer)["id"];
        ASSERT_LT(id, commands.size()) << line;
        ++answers[id];
        const bool ok = (*answer)["ok"];
        EXPECT_EQ(answer->contains("value"), ok) << line;
        EXPECT_EQ(answer->contains("error"), !ok) << line;
        EXPECT_EQ(line.find("not found"), std::string::npos) << commands[id].first << ": " << line;
    }
    EXPECT_EQ(runner.wait_for_exit(), 0);
    for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(answers[i], 1) << commands[i].first;
}

}  // namespace
}  // namespace pelorin_agent
