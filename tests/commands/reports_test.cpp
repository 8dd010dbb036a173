#include "commands/reports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
using utils::json::Json;
using utils::productivity::ProductivityCategory;

// 2025-03-04 09:15:02.125431 UTC
const utils::clock::UtcTime kReportNow{seconds{1741079702} + microseconds{125431}};
constexpr const char* kCommands[] = {"generate_today_report", "generate_weekly_report",
                                     "generate_monthly_summary"};

const std::string kEmptyDay =
    R"("total_work_time":0,"productive_time":0,"neutral_time":0,"unproductive_time":0,)"
    R"("idle_time":0,"productivity_score":0.0,"top_apps":[],)"
    R"("category_breakdown":{"productive_apps":[],"neutral_apps":[],"unproductive_apps":[],)"
    R"("productive_time":0,"neutral_time":0,"unproductive_time":0}})";

class ReportCommands : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(storage::database::init()); }

    std::string call(const std::string& name, Json args) {
        return value_text(testing::call_command(io_, name, std::move(args)));
    }
    // One finished session of `length` from the clock's time.
    void use(const std::string& app, ProductivityCategory category, seconds length) {
        ASSERT_TRUE(testing::run_task(storage::app_usage::start_app_session(
            app, app + ".id", "Active Window", category, false)));
        clock_.advance(length);
        ASSERT_TRUE(testing::run_task(storage::app_usage::end_current_session()));
    }

    testing::TempHome home_;
    boost::asio::io_context io_;
    testing::FakeClock clock_{kReportNow};
};

// employeeId is looked at first; the command does not run unless both are texts.
TEST_F(ReportCommands, BothIdsMustBeTextsEmployeeIdFirst) {
    const struct {
        const char* args;
        const char* error;  // with the command's name in the place of {}
    } cases[] = {
        {"null", "invalid args `employeeId` for command `{}`: missing required key"},
        {R"({})", "invalid args `employeeId` for command `{}`: missing required key"},
        {R"({"employeeId":"e"})", "invalid args `deviceId` for command `{}`: missing required key"},
        {R"({"deviceId":"d"})", "invalid args `employeeId` for command `{}`: missing required key"},
        {R"({"employeeId":1,"deviceId":null})",
         "invalid args `employeeId` for command `{}`: invalid type: number, expected a string"},
        {R"({"employeeId":"e","deviceId":null})",
         "invalid args `deviceId` for command `{}`: invalid type: null, expected a string"},
        {R"({"employee_id":"e","device_id":"d"})",
         "invalid args `employeeId` for command `{}`: missing required key"},
    };
    for (const char* command : kCommands) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.args);
            std::string error = c.error;
            error.replace(error.find("{}"), 2, command);
            EXPECT_EQ(call(command, Json::parse(c.args)), "error: " + error);
        }
    }
}

// Nothing used yet: zeros and empty lists, the dates of the UTC days from today back, whatever
// the two texts are.
TEST_F(ReportCommands, EmptyTrackerGivesZeroReportsForAnyIds) {
    testing::LogCapture capture;
    for (const char* ids : {R"({"employeeId":"emp-1","deviceId":"dev-1"})",
                            R"({"employeeId":"","deviceId":"","other":1})"}) {
        SCOPED_TRACE(ids);
        EXPECT_EQ(call("generate_today_report", Json::parse(ids)),
                  R"({"date":"2025-03-04",)" + kEmptyDay);

        std::string week = "[";
        for (const char* date : {"2025-03-04", "2025-03-03", "2025-03-02", "2025-03-01",
                                 "2025-02-28", "2025-02-27", "2025-02-26"})
            week += std::string(week.size() > 1 ? "," : "") + R"({"date":")" + date + R"(",)" +
                    kEmptyDay;
        EXPECT_EQ(call("generate_weekly_report", Json::parse(ids)), week + "]");

        std::string scores = "[0.0";
        for (int i = 1; i < 30; ++i) scores += ",0.0";
        EXPECT_EQ(call("generate_monthly_summary", Json::parse(ids)),
                  R"({"month":"2025-03","total_work_time":0,"total_productive_time":0,)"
                  R"("total_neutral_time":0,"total_unproductive_time":0,"total_idle_time":0,)"
                  R"("average_productivity_score":0.0,"daily_scores":)" +
                      scores + "]}");
    }
    EXPECT_TRUE(capture.lines().empty());
}

// Each day's report has that day's sessions only, so the week and the month do not repeat
// today's figures.
TEST_F(ReportCommands, DaysCarryTheirOwnSessions) {
    clock_.set_utc(kReportNow - days{1});
    use("Editor", ProductivityCategory::PRODUCTIVE, 40s);
    clock_.set_utc(kReportNow);
    use("Game", ProductivityCategory::UNPRODUCTIVE, 10s);
    const Json ids = Json::parse(R"({"employeeId":"e","deviceId":"d"})");

    EXPECT_EQ(call("generate_today_report", ids),
              R"({"date":"2025-03-04","total_work_time":10,"productive_time":0,)"
              R"("neutral_time":0,"unproductive_time":10,"idle_time":0,"productivity_score":0.0,)"
              R"("top_apps":[{"app_name":"Game","app_id":"Game.id","total_time":10,)"
              R"("category":"UNPRODUCTIVE","percentage":100.0}],)"
              R"("category_breakdown":{"productive_apps":[],"neutral_apps":[],)"
              R"("unproductive_apps":["Game"],"productive_time":0,"neutral_time":0,)"
              R"("unproductive_time":10}})");

    auto week = utils::json::parse(call("generate_weekly_report", ids));
    ASSERT_TRUE(week.ok());
    ASSERT_EQ(week->size(), 7u);
    EXPECT_EQ((*week)[0].at("total_work_time"), 10);
    EXPECT_EQ((*week)[1].at("date"), "2025-03-03");
    EXPECT_EQ((*week)[1].at("productive_time"), 40);
    EXPECT_EQ((*week)[1].at("productivity_score"), 100.0);
    EXPECT_EQ((*week)[2].at("total_work_time"), 0);

    auto month = utils::json::parse_ordered(call("generate_monthly_summary", ids));
    ASSERT_TRUE(month.ok());
    EXPECT_EQ(month->at("total_work_time"), 50);
    EXPECT_EQ(month->at("total_productive_time"), 40);
    EXPECT_EQ(month->at("total_unproductive_time"), 10);
    EXPECT_EQ(month->at("average_productivity_score"), 100.0 / 30.0);
    EXPECT_EQ(month->at("daily_scores").at(1), 100.0);
}

}  // namespace
}  // namespace pelorin_agent::commands
