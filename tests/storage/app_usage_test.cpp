#include "storage/app_usage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <set>

#include "storage/database.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::storage::app_usage {
namespace {

using namespace std::chrono;
using pelorin_agent::testing::run_task;
using utils::productivity::ProductivityCategory;

constexpr auto P = ProductivityCategory::PRODUCTIVE;
constexpr auto N = ProductivityCategory::NEUTRAL;
constexpr auto U = ProductivityCategory::UNPRODUCTIVE;

// 2025-03-04 09:15:02.125431 UTC
const UtcTime kStart = UtcTime{seconds{1741079702} + microseconds{125431}};

struct Row {
    std::string app_name, app_id;
    std::optional<std::string> window_title;
    std::string category, start_time;
    std::optional<std::string> end_time;
    int64_t duration_seconds;
    int64_t is_idle, is_active, synced;
};

std::vector<Row> stored_rows() {
    auto conn = database::get_connection();
    EXPECT_TRUE(conn.ok());
    auto stmt = conn->prepare(
        "SELECT app_name, app_id, window_title, category, start_time, end_time, "
        "duration_seconds, is_idle, is_active, synced FROM app_usage_sessions ORDER BY id");
    EXPECT_TRUE(stmt.ok()) << stmt.error().message();
    std::vector<Row> rows;
    while (true) {
        auto more = stmt->step();
        EXPECT_TRUE(more.ok());
        if (!more.ok() || !*more) break;
        rows.push_back(Row{*stmt->read_text(0), *stmt->read_text(1), *stmt->read_optional_text(2),
                           *stmt->read_text(3), *stmt->read_text(4), *stmt->read_optional_text(5),
                           *stmt->read_int64(6), *stmt->read_int64(7), *stmt->read_int64(8),
                           *stmt->read_int64(9)});
    }
    return rows;
}

std::vector<std::string> query_names(const char* sql) {
    auto conn = database::get_connection();
    EXPECT_TRUE(conn.ok());
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().message();
    std::vector<std::string> names;
    while (true) {
        auto more = stmt->step();
        if (!more.ok() || !*more) break;
        names.push_back(*stmt->read_text(0));
    }
    return names;
}

Status start(std::string name, std::string id, ProductivityCategory category, bool idle = false,
             std::optional<std::string> title = "Active Window") {
    return run_task(
        start_app_session(std::move(name), std::move(id), std::move(title), category, idle));
}

Status end() {
    return run_task(end_current_session());
}
UsageTotals totals() {
    return run_task(get_usage_totals());
}
AppUsageSummaryMap summary() {
    return run_task(get_app_usage_summary());
}
std::optional<AppUsageSession> current() {
    return run_task(get_current_session());
}
AppUsageTracker& tracker() {
    return APP_USAGE_TRACKER().tracker;
}

class AppUsageTest : public ::testing::Test {
  protected:
    // The tracker is process-wide: start each test from an empty one even when the tests share
    // a process.
    void SetUp() override { tracker() = AppUsageTracker{}; }
    void init_db() { ASSERT_TRUE(database::init().ok()); }

    pelorin_agent::testing::TempHome home;
    pelorin_agent::testing::FakeClock clock{kStart};
};

TEST_F(AppUsageTest, EndStoresTheSessionAsOneRow) {
    init_db();
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    clock.advance(seconds{10});
    ASSERT_TRUE(end().ok());

    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app_name, "Code");
    EXPECT_EQ(rows[0].app_id, "com.code");
    EXPECT_EQ(rows[0].window_title, "Active Window");
    EXPECT_EQ(rows[0].category, "PRODUCTIVE");
    EXPECT_EQ(rows[0].start_time, "2025-03-04 09:15:02.125431+00:00");
    EXPECT_EQ(rows[0].end_time, "2025-03-04 09:15:12.125431+00:00");
    EXPECT_EQ(rows[0].duration_seconds, 10);
    EXPECT_EQ(rows[0].is_idle, 0);
    EXPECT_EQ(rows[0].is_active, 0);
    EXPECT_EQ(rows[0].synced, 1);

    EXPECT_FALSE(current().has_value());
    ASSERT_EQ(tracker().finished_sessions.size(), 1u);
    const AppUsageSession& done = tracker().finished_sessions[0];
    EXPECT_EQ(done.end_time, kStart + seconds{10});
    EXPECT_EQ(done.duration_seconds, 10);
    EXPECT_FALSE(done.is_active);
    EXPECT_FALSE(done.id.has_value());
    EXPECT_EQ(totals(), (UsageTotals{10, 0, 0, 0}));
}

TEST_F(AppUsageTest, SwitchingApplicationsClosesAndOpensAtTheSameInstant) {
    init_db();
    ASSERT_TRUE(start("Terminal", "org.term", U, false, std::nullopt).ok());
    clock.advance(milliseconds{4500});
    ASSERT_TRUE(start("Mail", "com.mail", N, true).ok());

    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app_name, "Terminal");
    EXPECT_EQ(rows[0].window_title, std::nullopt);
    EXPECT_EQ(rows[0].duration_seconds, 4);
    EXPECT_EQ(rows[0].is_active, 0);

    const auto open = current();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->app_name, "Mail");
    EXPECT_EQ(open->start_time, tracker().finished_sessions.at(0).end_time);
    EXPECT_TRUE(open->is_idle);
    EXPECT_TRUE(open->is_active);
    EXPECT_EQ(open->duration_seconds, 0);
    EXPECT_EQ(totals(), (UsageTotals{0, 0, 4, 0}));
}

TEST_F(AppUsageTest, IdleFlagAtTheEndDecidesWhereTheWholeSessionCounts) {
    init_db();
    struct Case {
        ProductivityCategory category;
        bool idle_at_start;
        std::vector<bool> updates;  // one per second of the session's ten
        UsageTotals expected;
        int64_t stored_idle;
    } cases[] = {
        {P, false, {true}, {0, 0, 0, 10}, 1},
        {N, false, {}, {0, 10, 0, 0}, 0},
        {U, true, {}, {0, 0, 0, 10}, 1},
        // Idle for nine of ten seconds, but clear at the end: all ten go to the category.
        {U, false, {true, true, true, true, true, true, true, true, true, false}, {0, 0, 10, 0}, 0},
        {P, true, {false, true}, {0, 0, 0, 10}, 1},
    };
    for (const auto& c : cases) {
        tracker() = AppUsageTracker{};
        ASSERT_TRUE(start("App", "app.id", c.category, c.idle_at_start).ok());
        for (bool idle : c.updates) {
            clock.advance(seconds{1});
            run_task(update_current_session(idle));
        }
        clock.advance(seconds{10 - static_cast<int>(c.updates.size())});
        const auto open = current();
        ASSERT_TRUE(open.has_value());
        EXPECT_EQ(open->category, c.category) << "the idle flag never changes the category";
        ASSERT_TRUE(end().ok());
        EXPECT_EQ(totals(), c.expected);
        EXPECT_EQ(stored_rows().back().is_idle, c.stored_idle);
        EXPECT_EQ(stored_rows().back().duration_seconds, 10);
    }
}

TEST_F(AppUsageTest, DurationsAreWholeSecondsTruncatedTowardZero) {
    init_db();
    struct Case {
        nanoseconds elapsed;
        int64_t expected;
    } cases[] = {
        {milliseconds{2900}, 2}, {milliseconds{999}, 0},   {nanoseconds{0}, 0},
        {milliseconds{-500}, 0}, {milliseconds{-1500}, 0}, {seconds{3600}, 3600},
        {seconds{-3578}, 0},  // the wall clock set back: never a negative time
    };
    for (const auto& c : cases) {
        tracker() = AppUsageTracker{};
        clock.set_utc(kStart);
        ASSERT_TRUE(start("Clock", "clock.id", N).ok());
        clock.advance(c.elapsed);
        EXPECT_EQ(summary().at("Clock").total_time, c.expected) << c.elapsed.count();
        ASSERT_TRUE(end().ok());
        EXPECT_EQ(tracker().finished_sessions.at(0).duration_seconds, c.expected);
        EXPECT_EQ(stored_rows().back().duration_seconds, c.expected);
        EXPECT_EQ(totals().neutral_seconds, c.expected);
    }
}

TEST_F(AppUsageTest, NothingOpenMeansNothingToDo) {
    init_db();
    EXPECT_EQ(totals(), (UsageTotals{0, 0, 0, 0}));
    EXPECT_TRUE(end().ok());
    run_task(update_current_session(true));
    EXPECT_TRUE(run_task(handle_system_wake()).ok());
    EXPECT_FALSE(current().has_value());
    EXPECT_TRUE(summary().empty());
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_EQ(totals(), (UsageTotals{0, 0, 0, 0}));
}

TEST_F(AppUsageTest, WakeStoresTheOpenSessionAsIdleAndLeavesTheTrackerAlone) {
    init_db();
    pelorin_agent::testing::LogCapture logs;
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    clock.advance(seconds{20});
    ASSERT_TRUE(start("Mail", "com.mail", P).ok());
    clock.advance(seconds{754});
    const UsageTotals before = totals();

    ASSERT_TRUE(run_task(handle_system_wake()).ok());

    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].app_name, "Mail");
    EXPECT_EQ(rows[1].duration_seconds, 754);
    EXPECT_EQ(rows[1].end_time, utils::time_text::format_db(kStart + seconds{774}));
    EXPECT_EQ(rows[1].is_idle, 1);
    EXPECT_EQ(rows[1].is_active, 1);
    EXPECT_EQ(rows[1].synced, 1);

    EXPECT_FALSE(current().has_value());
    EXPECT_EQ(tracker().finished_sessions.size(), 1u);
    EXPECT_EQ(totals(), before);
    const auto after = summary();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.at("Code").total_time, 20);

    const auto records = logs.records();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "[INFO] Marked previous session as idle due to system sleep: Mail (754s)"),
              1);
}

TEST_F(AppUsageTest, SummaryTakesTheAppIdOfTheFirstSessionRolledUp) {
    init_db();
    struct Case {
        bool second_open;
        const char* expected_app_id;
    } cases[] = {{true, "B"}, {false, "A"}};
    for (const auto& c : cases) {
        tracker() = AppUsageTracker{};
        ASSERT_TRUE(start("Browser", "A", N).ok());
        clock.advance(seconds{5});
        ASSERT_TRUE(start("Browser", "B", N).ok());
        clock.advance(seconds{7});
        if (!c.second_open) {
            ASSERT_TRUE(end().ok());
        }
        const auto s = summary();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s.at("Browser").app_id, c.expected_app_id);
        EXPECT_EQ(s.at("Browser").session_count, 2);
        EXPECT_EQ(s.at("Browser").total_time, 12);
        EXPECT_EQ(s.at("Browser").neutral_time, 12);
    }
}

TEST_F(AppUsageTest, SummarySplitsTimeByCategoryAndIdleFlag) {
    init_db();
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    clock.advance(seconds{40});
    ASSERT_TRUE(start("code", "com.code", P, true).ok());  // names differ by case: two entries
    clock.advance(seconds{3});
    ASSERT_TRUE(start("Code", "com.code", U).ok());  // category is taken per session
    clock.advance(seconds{8});
    ASSERT_TRUE(start("Game", "com.game", U, true).ok());
    clock.advance(milliseconds{30'500});

    const auto s = summary();
    EXPECT_EQ(s.at("Code"), (AppUsageSummary{"Code", "com.code", 48, 40, 0, 8, 0, 2}));
    EXPECT_EQ(s.at("code"), (AppUsageSummary{"code", "com.code", 3, 0, 0, 0, 3, 1}));
    // Still open and idle: counted up to now, all as idle.
    EXPECT_EQ(s.at("Game"), (AppUsageSummary{"Game", "com.game", 30, 0, 0, 0, 30, 1}));
    EXPECT_EQ(current()->duration_seconds, 0) << "the summary does not change the tracker";
    EXPECT_EQ(totals(), (UsageTotals{40, 0, 8, 3}));

    EXPECT_EQ(utils::json::to_compact(to_json(s).at("Game")),
              R"({"app_name":"Game","app_id":"com.game","total_time":30,"productive_time":0,)"
              R"("neutral_time":0,"unproductive_time":0,"idle_time":30,"session_count":1})");
    const auto keys = to_json(s);
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys.contains("Code") && keys.contains("code") && keys.contains("Game"));
}

TEST_F(AppUsageTest, SummaryOnADateTakesOnlySessionsStartedThatUtcDay) {
    init_db();
    const UtcTime midnight = UtcTime{sys_days{2025y / March / 4}};
    clock.set_utc(midnight - nanoseconds{1});
    ASSERT_TRUE(start("Code", "A", P).ok());
    clock.advance(seconds{5});  // runs into the new day, still counted on the old one
    ASSERT_TRUE(end().ok());
    clock.set_utc(midnight);
    ASSERT_TRUE(start("Code", "C", U).ok());
    clock.advance(seconds{4});
    ASSERT_TRUE(start("Mail", "M", N).ok());
    clock.advance(seconds{3});
    ASSERT_TRUE(start("Code", "B", U).ok());
    clock.advance(seconds{7});

    auto on = [](year_month_day d) { return run_task(get_app_usage_summary_on(d)); };
    const auto today = on(2025y / March / 4);
    ASSERT_EQ(today.size(), 2u);
    // The open session is still rolled up first, so its app_id wins.
    EXPECT_EQ(today.at("Code"), (AppUsageSummary{"Code", "B", 11, 0, 0, 11, 0, 2}));
    EXPECT_EQ(today.at("Mail"), (AppUsageSummary{"Mail", "M", 3, 0, 3, 0, 0, 1}));
    const auto yesterday = on(2025y / March / 3);
    ASSERT_EQ(yesterday.size(), 1u);
    EXPECT_EQ(yesterday.at("Code"), (AppUsageSummary{"Code", "A", 5, 5, 0, 0, 0, 1}));
    EXPECT_TRUE(on(2025y / March / 5).empty());
    EXPECT_TRUE(on(2024y / March / 4).empty());

    EXPECT_EQ(summary().at("Code"), (AppUsageSummary{"Code", "B", 16, 5, 0, 11, 0, 3}));
}

TEST_F(AppUsageTest, FailedStoreDropsTheSessionButTheTotalsKeepIt) {
    // No database::init: the table does not exist.
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    clock.advance(seconds{5});
    const Status ended = end();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message(), "no such table: app_usage_sessions");
    EXPECT_EQ(ended.error().kind(), ErrorKind::Database);
    EXPECT_FALSE(current().has_value());
    EXPECT_TRUE(tracker().finished_sessions.empty());
    EXPECT_EQ(totals(), (UsageTotals{5, 0, 0, 0}));

    // Switching applications: the failed close leaves no session open at all.
    ASSERT_TRUE(start("Mail", "com.mail", N, true).ok());
    clock.advance(seconds{3});
    const Status switched = start("Game", "com.game", U);
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().message(), "no such table: app_usage_sessions");
    EXPECT_FALSE(current().has_value());
    EXPECT_TRUE(tracker().finished_sessions.empty());
    EXPECT_EQ(totals(), (UsageTotals{5, 0, 0, 3}));
    EXPECT_TRUE(summary().empty());

    // A failed wake store drops the session too, and logs nothing.
    pelorin_agent::testing::LogCapture logs;
    ASSERT_TRUE(start("Mail", "com.mail", N).ok());
    EXPECT_FALSE(run_task(handle_system_wake()).ok());
    EXPECT_FALSE(current().has_value());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(AppUsageTest, JsonOfSessions) {
    init_db();
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    EXPECT_EQ(utils::json::to_compact(to_json(*current())),
              R"({"id":null,"app_name":"Code","app_id":"com.code","window_title":"Active Window",)"
              R"("category":"PRODUCTIVE","start_time":"2025-03-04T09:15:02.125431Z",)"
              R"("end_time":null,"duration_seconds":0,"is_idle":false,"is_active":true})");

    AppUsageSession ended{std::nullopt,         "Mail", "com.mail", std::nullopt, U, kStart,
                          kStart + seconds{61}, 61,     true,       false};
    EXPECT_EQ(utils::json::to_compact(to_json(ended)),
              R"({"id":null,"app_name":"Mail","app_id":"com.mail","window_title":null,)"
              R"("category":"UNPRODUCTIVE","start_time":"2025-03-04T09:15:02.125431Z",)"
              R"("end_time":"2025-03-04T09:16:03.125431Z","duration_seconds":61,)"
              R"("is_idle":true,"is_active":false})");
}

TEST_F(AppUsageTest, ConcurrentSwitchesKeepOneOpenSession) {
    init_db();
    constexpr int kTasks = 24;
    {
        boost::asio::thread_pool pool(4);
        std::vector<std::future<Status>> results;
        for (int i = 0; i < kTasks; ++i) {
            results.push_back(boost::asio::co_spawn(
                pool, start_app_session("App" + std::to_string(i), "id", std::nullopt, N, false),
                boost::asio::use_future));
        }
        pool.join();
        for (auto& r : results) EXPECT_TRUE(r.get().ok());
    }
    EXPECT_TRUE(current().has_value());
    EXPECT_EQ(tracker().finished_sessions.size(), size_t{kTasks - 1});
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), size_t{kTasks - 1});
    std::set<std::string> names;
    for (const auto& r : rows) names.insert(r.app_name);
    names.insert(current()->app_name);
    EXPECT_EQ(names.size(), size_t{kTasks});
}

TEST_F(AppUsageTest, InitAppUsageDbCreatesTheOlderLayoutAndItsIndexes) {
    const std::vector<std::string> eleven = {
        "id",       "app_name",         "app_id",  "window_title", "category",  "start_time",
        "end_time", "duration_seconds", "is_idle", "is_active",    "created_at"};
    const std::set<std::string> indexes = {"idx_app_usage_app_name", "idx_app_usage_start_time",
                                           "idx_app_usage_category"};
    const char* columns_sql =
        "SELECT name FROM pragma_table_info('app_usage_sessions') ORDER BY cid";
    const char* indexes_sql =
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'app_usage_sessions' "
        "AND name NOT LIKE 'sqlite_autoindex%'";
    auto index_set = [&] {
        const auto names = query_names(indexes_sql);
        return std::set<std::string>(names.begin(), names.end());
    };

    ASSERT_TRUE(init_app_usage_db().ok());
    EXPECT_TRUE(std::filesystem::exists(home.db_path()));
    EXPECT_EQ(query_names(columns_sql), eleven);
    EXPECT_EQ(index_set(), indexes);
    ASSERT_TRUE(init_app_usage_db().ok());
    EXPECT_EQ(query_names(columns_sql), eleven);

    // Without `synced` the insert fails; the tracker still counts the session.
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    clock.advance(seconds{2});
    const Status ended = end();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message(), "table app_usage_sessions has no column named synced");
    EXPECT_EQ(totals().productive_seconds, 2);

    // database::init brings the table up to date; running ours again leaves it so.
    init_db();
    ASSERT_TRUE(init_app_usage_db().ok());
    ASSERT_TRUE(init_app_usage_db().ok());
    auto twelve = eleven;
    twelve.insert(twelve.end() - 1, "synced");
    const auto columns = query_names(columns_sql);
    EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()),
              std::set<std::string>(twelve.begin(), twelve.end()));
    EXPECT_EQ(index_set(), indexes);
}

TEST_F(AppUsageTest, InitAppUsageDbAfterInitKeepsTwelveColumnsAndRows) {
    init_db();
    ASSERT_TRUE(start("Code", "com.code", P).ok());
    ASSERT_TRUE(end().ok());
    ASSERT_TRUE(init_app_usage_db().ok());
    ASSERT_TRUE(init_app_usage_db().ok());
    EXPECT_EQ(query_names("SELECT name FROM pragma_table_info('app_usage_sessions')").size(), 12u);
    EXPECT_EQ(query_names("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                          "name LIKE 'idx_app_usage_%'")
                  .size(),
              3u);
    EXPECT_EQ(stored_rows().size(), 1u);
}

}  // namespace
}  // namespace pelorin_agent::storage::app_usage
