#include "commands/usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "storage/app_usage.hpp"
#include "storage/database.hpp"
#include "support/command_call.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono;
using testing::value_text;
using utils::productivity::ProductivityCategory;

constexpr auto P = ProductivityCategory::PRODUCTIVE;
constexpr auto N = ProductivityCategory::NEUTRAL;
constexpr auto U = ProductivityCategory::UNPRODUCTIVE;

// 2025-03-04 09:15:02.125431 UTC
const utils::clock::UtcTime kUsageNow{seconds{1741079702} + microseconds{125431}};

class UsageQueries : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(storage::database::init()); }

    std::string call(const std::string& name) {
        return value_text(testing::call_command(io_, name));
    }
    // Opens a session of `app` now, closing the open one.
    void open(const std::string& app, const std::string& app_id, ProductivityCategory category,
              bool idle = false) {
        ASSERT_TRUE(testing::run_task(
            storage::app_usage::start_app_session(app, app_id, "Active Window", category, idle)));
    }
    void end() { ASSERT_TRUE(testing::run_task(storage::app_usage::end_current_session())); }

    testing::TempHome home_;
    boost::asio::io_context io_;
    testing::FakeClock clock_{kUsageNow};
};

TEST_F(UsageQueries, NothingSampledYet) {
    testing::LogCapture capture;
    EXPECT_EQ(call("get_app_usage_summary"), "{}");
    EXPECT_EQ(call("get_usage_totals"), "[0,0,0,0]");
    EXPECT_EQ(call("get_current_app_session"), "null");
    EXPECT_TRUE(capture.lines().empty());
}

// The open session is in the summary up to now; the totals grow only when a session ends.
TEST_F(UsageQueries, OpenSessionCountsInTheSummaryButNotInTheTotals) {
    open("Editor", "com.editor", P);
    clock_.advance(90s);
    EXPECT_EQ(call("get_current_app_session"),
              R"({"id":null,"app_name":"Editor","app_id":"com.editor",)"
              R"("window_title":"Active Window","category":"PRODUCTIVE",)"
              R"("start_time":"2025-03-04T09:15:02.125431Z","end_time":null,)"
              R"("duration_seconds":0,"is_idle":false,"is_active":true})");
    EXPECT_EQ(call("get_app_usage_summary"),
              R"({"Editor":{"app_name":"Editor","app_id":"com.editor","total_time":90,)"
              R"("productive_time":90,"neutral_time":0,"unproductive_time":0,"idle_time":0,)"
              R"("session_count":1}})");
    EXPECT_EQ(call("get_usage_totals"), "[0,0,0,0]");

    end();
    EXPECT_EQ(call("get_current_app_session"), "null");
    EXPECT_EQ(call("get_usage_totals"), "[90,0,0,0]");
}

// Idle time goes to idle alone; one name is one member whose app id is that of the first
// session met, the open one before the finished ones.
TEST_F(UsageQueries, IdleTimeAndOneMemberPerName) {
    open("Chat", "com.chat.old", N);
    clock_.advance(10s);
    open("Chat", "com.chat.old", N, /*idle=*/true);
    clock_.advance(20s);
    open("Game", "com.game", U);
    clock_.advance(5s);
    open("Chat", "com.chat.new", N);
    clock_.advance(7s);

    EXPECT_EQ(call("get_app_usage_summary"),
              R"({"Chat":{"app_name":"Chat","app_id":"com.chat.new","total_time":37,)"
              R"("productive_time":0,"neutral_time":17,"unproductive_time":0,"idle_time":20,)"
              R"("session_count":3},)"
              R"("Game":{"app_name":"Game","app_id":"com.game","total_time":5,)"
              R"("productive_time":0,"neutral_time":0,"unproductive_time":5,"idle_time":0,)"
              R"("session_count":1}})");
    EXPECT_EQ(call("get_usage_totals"), "[0,10,5,20]");
    auto session = testing::call_command(io_, "get_current_app_session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->at("app_id"), "com.chat.new");
}

}  // namespace
}  // namespace pelorin_agent::commands
