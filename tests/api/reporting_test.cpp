#include "api/reporting.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "storage/app_usage.hpp"
#include "storage/database.hpp"
#include "support/fake_clock.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::api::reporting {
namespace {

using namespace std::chrono;
using pelorin_agent::testing::run_task;
using storage::app_usage::APP_USAGE_TRACKER;
using storage::app_usage::AppUsageTracker;

constexpr auto P = ProductivityCategory::PRODUCTIVE;
constexpr auto N = ProductivityCategory::NEUTRAL;
constexpr auto U = ProductivityCategory::UNPRODUCTIVE;

// 2025-03-04 09:15:02.125431 UTC, a Tuesday; the week before it crosses into February.
const UtcTime kNow = UtcTime{seconds{1741079702} + microseconds{125431}};
// 2025-03-04 00:00:00 UTC
const UtcTime kMidnight = UtcTime{sys_days{2025y / March / 4}};

// One application session in a scenario.
struct Use {
    std::string name;
    ProductivityCategory category;
    int64_t seconds;
    bool idle = false;
};

class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        APP_USAGE_TRACKER().tracker = AppUsageTracker{};
        ASSERT_TRUE(storage::database::init().ok());
    }

    // Runs the uses one after another from the clock's time and closes the last one.
    void play(const std::vector<Use>& uses) {
        for (const Use& use : uses) {
            ASSERT_TRUE(
                run_task(storage::app_usage::start_app_session(
                             use.name, use.name + ".id", "Active Window", use.category, use.idle))
                    .ok());
            clock.advance(seconds{use.seconds});
        }
        ASSERT_TRUE(run_task(storage::app_usage::end_current_session()).ok());
    }
    void play_at(UtcTime start, const std::vector<Use>& uses) {
        clock.set_utc(start);
        play(uses);
    }

    DailyReport today() {
        auto report = run_task(generate_today_report("emp-1", "dev-1"));
        EXPECT_TRUE(report.ok());
        return *report;
    }
    DailyReport report_on(UtcTime date) {
        const ReportGenerator generator{"emp-1", "dev-1"};
        auto report = run_task(generator.generate_daily_report(date));
        EXPECT_TRUE(report.ok());
        return *report;
    }
    void reset() { APP_USAGE_TRACKER().tracker = AppUsageTracker{}; }

    pelorin_agent::testing::TempHome home;
    pelorin_agent::testing::FakeClock clock{kNow};
};

TEST_F(ReportTest, EmptyTrackerGivesZerosEmptyListsAndTheDate) {
    const DailyReport report = today();
    EXPECT_EQ(utils::json::to_compact(to_json(report)),
              R"({"date":"2025-03-04","total_work_time":0,"productive_time":0,"neutral_time":0,)"
              R"("unproductive_time":0,"idle_time":0,"productivity_score":0.0,"top_apps":[],)"
              R"("category_breakdown":{"productive_apps":[],"neutral_apps":[],)"
              R"("unproductive_apps":[],"productive_time":0,"neutral_time":0,)"
              R"("unproductive_time":0}})");
}

TEST_F(ReportTest, JsonKeepsFieldOrderAndWritesFloatsAsNumbers) {
    play_at(kMidnight + hours{8}, {{"Editor", P, 10}, {"Chat", N, 20}, {"Chat", N, 5, true}});
    EXPECT_EQ(utils::json::to_compact(to_json(today())),
              R"({"date":"2025-03-04","total_work_time":30,"productive_time":10,)"
              R"("neutral_time":20,"unproductive_time":0,"idle_time":5,)"
              R"("productivity_score":33.33333333333333,"top_apps":[)"
              R"({"app_name":"Chat","app_id":"Chat.id","total_time":25,"category":"NEUTRAL",)"
              R"("percentage":83.33333333333334},)"
              R"({"app_name":"Editor","app_id":"Editor.id","total_time":10,)"
              R"("category":"PRODUCTIVE","percentage":33.33333333333333}],)"
              R"("category_breakdown":{"productive_apps":["Editor"],"neutral_apps":["Chat"],)"
              R"("unproductive_apps":[],"productive_time":10,"neutral_time":20,)"
              R"("unproductive_time":0}})");
}

// The wall clock set back an hour while an application was in front: that span counts 0, so
// the totals never go negative.
TEST_F(ReportTest, AWallClockSetBackCountsNothingNegative) {
    play_at(kMidnight + hours{8}, {{"Editor", P, 10}, {"Chat", N, -3600}});
    const DailyReport report = today();
    EXPECT_EQ(report.total_work_time, 10);
    EXPECT_EQ(report.neutral_time, 0);
    for (const auto& app : report.top_apps) EXPECT_GE(app.total_time, 0) << app.app_name;
}

TEST_F(ReportTest, ScoreAndPercentagesFollowTheFormula) {
    struct Case {
        const char* label;
        std::vector<Use> uses;
        int64_t total_work_time, idle_time;
        double score;
        std::vector<double> percentages;  // of top_apps, in their order
    } cases[] = {
        {"all productive", {{"A", P, 60}}, 60, 0, 100.0, {100.0}},
        {"half and half", {{"A", P, 60}, {"B", U, 60}}, 120, 0, 25.0, {50.0, 50.0}},
        {"all unproductive: -50 raised to 0", {{"A", U, 60}}, 60, 0, 0.0, {100.0}},
        {"all neutral", {{"A", N, 60}}, 60, 0, 0.0, {100.0}},
        {"uneven",
         {{"A", P, 7}, {"B", N, 11}, {"C", U, 3}},
         21,
         0,
         7.0 / 21.0 * 100.0 + 3.0 / 21.0 * -50.0,
         {11.0 / 21.0 * 100.0, 7.0 / 21.0 * 100.0, 3.0 / 21.0 * 100.0}},
        {"idle counts in the app's time, not the work time",
         {{"A", P, 100, true}, {"A", P, 50}},
         50,
         100,
         100.0,
         {300.0}},
        {"only idle: nothing to divide by", {{"A", P, 100, true}}, 0, 100, 0.0, {0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset();
        play_at(kNow, c.uses);
        const DailyReport r = today();
        EXPECT_EQ(r.total_work_time, c.total_work_time);
        EXPECT_EQ(r.total_work_time, r.productive_time + r.neutral_time + r.unproductive_time);
        EXPECT_EQ(r.idle_time, c.idle_time);
        EXPECT_DOUBLE_EQ(r.productivity_score, c.score);
        ASSERT_EQ(r.top_apps.size(), c.percentages.size());
        for (size_t i = 0; i < c.percentages.size(); ++i)
            EXPECT_DOUBLE_EQ(r.top_apps[i].percentage, c.percentages[i]) << i;
    }
    // The uneven case in exact digits: the divisions come before the products.
    reset();
    play_at(kNow, {{"A", P, 7}, {"B", N, 11}, {"C", U, 3}});
    const auto json = to_json(today());
    EXPECT_EQ(utils::json::to_compact(json.at("productivity_score")), "26.190476190476186");
    EXPECT_EQ(utils::json::to_compact(json.at("top_apps").at(0).at("percentage")),
              "52.38095238095239");
}

TEST_F(ReportTest, DominantCategoryUsesStrictComparisonsAndIgnoresIdle) {
    struct Case {
        int64_t p, n, u, idle;
        ProductivityCategory expected;
    } cases[] = {
        {30, 0, 30, 0, U},  {30, 30, 0, 0, N}, {0, 30, 30, 0, N}, {10, 10, 10, 0, N},
        {30, 10, 10, 0, P}, {10, 20, 5, 0, N}, {10, 5, 20, 0, U}, {20, 5, 10, 0, P},
        {0, 0, 0, 100, N},  {1, 0, 0, 900, P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p << "/" << c.n << "/" << c.u << "/" << c.idle);
        reset();
        play_at(kNow,
                {{"App", P, c.p}, {"App", N, c.n}, {"App", U, c.u}, {"App", U, c.idle, true}});
        const DailyReport r = today();
        ASSERT_EQ(r.top_apps.size(), 1u);
        EXPECT_EQ(r.top_apps[0].category, c.expected);
        const CategoryBreakdown& b = r.category_breakdown;
        const std::vector<std::string> app = {"App"}, none = {};
        EXPECT_EQ(b.productive_apps, c.expected == P ? app : none);
        EXPECT_EQ(b.neutral_apps, c.expected == N ? app : none);
        EXPECT_EQ(b.unproductive_apps, c.expected == U ? app : none);
    }
}

TEST_F(ReportTest, TopTenLargestFirstWithTiesInSummaryOrder) {
    // Started in an order unlike the name order, so a tie shows which order wins.
    play_at(kNow, {{"k", N, 4},
                   {"b", P, 9},
                   {"l", U, 1},
                   {"f", N, 9},
                   {"a", U, 5},
                   {"e", P, 12},
                   {"d", N, 9},
                   {"c", P, 3},
                   {"j", U, 7},
                   {"g", N, 7},
                   {"i", P, 2},
                   {"h", N, 11}});
    const DailyReport r = today();
    std::vector<std::string> names;
    std::vector<int64_t> times;
    for (const TopApp& app : r.top_apps) {
        names.push_back(app.app_name);
        times.push_back(app.total_time);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"e", "h", "b", "d", "f", "g", "j", "a", "k", "c"}));
    EXPECT_EQ(times, (std::vector<int64_t>{12, 11, 9, 9, 9, 7, 7, 5, 4, 3}));

    // The breakdown is not cut: all twelve, in summary order.
    const CategoryBreakdown& b = r.category_breakdown;
    EXPECT_EQ(b.productive_apps, (std::vector<std::string>{"b", "c", "e", "i"}));
    EXPECT_EQ(b.neutral_apps, (std::vector<std::string>{"d", "f", "g", "h", "k"}));
    EXPECT_EQ(b.unproductive_apps, (std::vector<std::string>{"a", "j", "l"}));
    EXPECT_EQ(r.total_work_time, 79);
    EXPECT_EQ(b.productive_time, 26);
    EXPECT_EQ(b.neutral_time, 40);
    EXPECT_EQ(b.unproductive_time, 13);
}

TEST_F(ReportTest, SessionsCountOnTheUtcDateTheyStarted) {
    // Starts a minute before midnight and runs two minutes into today; then one open session.
    play_at(kMidnight - minutes{1}, {{"Late", P, 120}});
    clock.set_utc(kMidnight + minutes{5});
    ASSERT_TRUE(
        run_task(storage::app_usage::start_app_session("Early", "Early.id", std::nullopt, U, false))
            .ok());
    clock.advance(seconds{30});

    const DailyReport now = today();
    EXPECT_EQ(now.date, "2025-03-04");
    ASSERT_EQ(now.top_apps.size(), 1u);
    EXPECT_EQ(now.top_apps[0].app_name, "Early");
    EXPECT_EQ(now.unproductive_time, 30) << "the open session counts up to now";
    EXPECT_EQ(now.productive_time, 0);

    const DailyReport before = report_on(clock.now_utc() - days{1});
    EXPECT_EQ(before.date, "2025-03-03");
    ASSERT_EQ(before.top_apps.size(), 1u);
    EXPECT_EQ(before.top_apps[0].app_name, "Late");
    EXPECT_EQ(before.productive_time, 120) << "all of it, also the part after midnight";
    EXPECT_EQ(before.productivity_score, 100.0);

    // The date decides, not the time of day given.
    EXPECT_EQ(report_on(kMidnight - nanoseconds{1}), before);
    EXPECT_EQ(report_on(kMidnight + hours{23} + minutes{59}), now);
}

TEST_F(ReportTest, WeeklyListRunsFromTodayBackSixDaysWithEachDaysFigures) {
    play_at(kNow - days{7}, {{"Outside", P, 99}});
    play_at(kNow - days{6}, {{"Mail", N, 10}});
    play_at(kNow - days{4}, {{"Game", U, 40}});
    play_at(kNow - days{3} + hours{10}, {{"Editor", P, 30}, {"Game", U, 10}});
    // Still open from an hour before today's midnight: counts on yesterday only.
    clock.set_utc(kMidnight - hours{1});
    ASSERT_TRUE(run_task(storage::app_usage::start_app_session("Editor", "Editor.id", std::nullopt,
                                                               P, false))
                    .ok());
    clock.set_utc(kNow);

    auto week = run_task(generate_weekly_report("", ""));
    ASSERT_TRUE(week.ok());
    ASSERT_EQ(week->size(), 7u);
    const std::vector<std::string> dates = {"2025-03-04", "2025-03-03", "2025-03-02", "2025-03-01",
                                            "2025-02-28", "2025-02-27", "2025-02-26"};
    const int64_t open_seconds = duration_cast<seconds>(kNow - (kMidnight - hours{1})).count();
    const int64_t work[] = {0, open_seconds, 0, 40, 40, 0, 10};
    const double scores[] = {0.0, 100.0, 0.0, 30.0 / 40.0 * 100.0 + 10.0 / 40.0 * -50.0,
                             0.0, 0.0,   0.0};
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*week)[i].date, dates[i]);
        EXPECT_EQ((*week)[i].total_work_time, work[i]);
        EXPECT_DOUBLE_EQ((*week)[i].productivity_score, scores[i]);
    }
    EXPECT_EQ((*week)[4].top_apps.at(0).app_name, "Game");

    const auto json = to_json(*week);
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 7u);
    EXPECT_EQ(json[6], to_json((*week)[6]));
}

TEST_F(ReportTest, MonthlySummaryAddsUpThirtyDays) {
    play_at(kNow - days{30}, {{"Outside", U, 1000}});
    play_at(kNow - days{29}, {{"Editor", P, 30}});
    play_at(kNow - days{10}, {{"Chat", N, 50, true}});
    play_at(kNow - days{2}, {{"Chat", N, 20}});
    play_at(kNow, {{"Editor", P, 60}, {"Game", U, 60}});

    auto month = run_task(generate_monthly_summary("emp-1", "dev-1"));
    ASSERT_TRUE(month.ok());
    EXPECT_EQ(month->month, "2025-03");
    EXPECT_EQ(month->total_productive_time, 90);
    EXPECT_EQ(month->total_neutral_time, 20);
    EXPECT_EQ(month->total_unproductive_time, 60);
    EXPECT_EQ(month->total_idle_time, 50);
    EXPECT_EQ(month->total_work_time, 170);

    std::vector<double> expected(30, 0.0);
    expected[0] = 25.0;
    expected[29] = 100.0;
    EXPECT_EQ(month->daily_scores, expected);
    EXPECT_DOUBLE_EQ(month->average_productivity_score, (25.0 + 100.0) / 30.0);

    const auto json = to_json(*month);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"month", "total_work_time", "total_productive_time",
                                              "total_neutral_time", "total_unproductive_time",
                                              "total_idle_time", "average_productivity_score",
                                              "daily_scores"}));
    EXPECT_EQ(utils::json::to_compact(json.at("average_productivity_score")), "4.166666666666667");
    EXPECT_EQ(utils::json::to_compact(json.at("daily_scores")).substr(0, 15), "[25.0,0.0,0.0,0");
}

TEST_F(ReportTest, EmptyMonthHasThirtyZeroScores) {
    auto month = run_task(generate_monthly_summary("", ""));
    ASSERT_TRUE(month.ok());
    EXPECT_EQ(*month,
              (MonthlySummary{"2025-03", 0, 0, 0, 0, 0, 0.0, std::vector<double>(30, 0.0)}));
}

}  // namespace
}  // namespace pelorin_agent::api::reporting
