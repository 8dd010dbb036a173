#include "storage/work_session.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::storage::work_session {
namespace {

using namespace std::chrono;
using testing::FakeClock;
using testing::LogCapture;
using testing::TempHome;
using utils::clock::UtcTime;
using Rows = std::vector<std::string>;

// 2025-03-04 09:15:02.125431 UTC
const UtcTime kStart = UtcTime{seconds{1741079702} + microseconds{125431}};

Rows query(const std::string& sql) {
    return testing::query_rows(sql);
}

class WorkSessions : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(database::init()); }

    TempHome home_;
    FakeClock clock_{kStart};
};

TEST_F(WorkSessions, EndingOneSessionLeavesTheOthersAlone) {
    ASSERT_TRUE(start_session());
    query("INSERT INTO work_sessions (started_at, is_active) VALUES ('2025-03-04 09:00:00', 1)");
    auto ended = end_session(1);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(query("SELECT id, is_active, ended_at IS NULL FROM work_sessions"),
              (Rows{"1|0|0", "2|1|1"}));
    // Closed already, or never there: nothing changes.
    for (int64_t id : {1, 7}) {
        auto again = end_session(id);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
    }
    EXPECT_EQ(query("SELECT is_active FROM work_sessions WHERE id = 2"), Rows{"1"});
}

TEST_F(WorkSessions, ClockInTwiceClosesTheFirst) {
    auto first = start_session();
    ASSERT_TRUE(first) << first.error().message();
    clock_.advance(90min);
    auto second = start_session();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 2);

    const Rows stored =
        query("SELECT id, started_at, is_active, ended_at IS NULL FROM work_sessions");
    EXPECT_EQ(stored, (Rows{"1|2025-03-04 09:15:02.125431+00:00|0|0",
                            "2|2025-03-04 10:45:02.125431+00:00|1|1"}));
    // Closed by the database's own clock: whole seconds, no offset.
    const std::string ended = query("SELECT ended_at FROM work_sessions WHERE id = 1")[0];
    EXPECT_EQ(ended.size(), 19u) << ended;

    auto current = get_current_session();
    ASSERT_TRUE(current);
    ASSERT_TRUE(current->has_value());
    EXPECT_EQ((*current)->id, 2);
    EXPECT_EQ((*current)->started_at, kStart + 90min);
    EXPECT_FALSE((*current)->ended_at);
    EXPECT_TRUE((*current)->is_active);
    EXPECT_EQ(get_session_start_time().value(), kStart + 90min);
}

TEST_F(WorkSessions, ClockOutClosesAndWarnsWhenNothingIsOpen) {
    LogCapture logs;
    ASSERT_TRUE(start_session());
    ASSERT_TRUE(end_session());
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(is_session_active().value());
    EXPECT_FALSE(get_current_session().value().has_value());
    const Rows closed = query("SELECT * FROM work_sessions");

    ASSERT_TRUE(end_session());
    EXPECT_EQ(logs.records(), Rows{"[WARN] No active work session to end"});
    EXPECT_EQ(query("SELECT * FROM work_sessions"), closed);

    // Nothing open: the start time is "now".
    clock_.advance(3s);
    EXPECT_EQ(get_session_start_time().value(), kStart + 3s);
}

TEST_F(WorkSessions, OverlappingClockInsResolveToTheLatestStart) {
    // Rows left open by clock-ins that overlapped; the latest start has the lowest id.
    query(
        "INSERT INTO work_sessions (started_at) VALUES ('2025-03-04 09:00:00.5+00:00'), "
        "('2025-03-04 09:00:00+00:00'), ('2025-03-04 08:59:59.999999+00:00')");
    EXPECT_EQ(get_current_session().value()->id, 1);
    EXPECT_EQ(get_session_start_time().value(), UtcTime{seconds{1741078800} + 500ms});
    ASSERT_TRUE(end_session());
    EXPECT_EQ(query("SELECT COUNT(*) FROM work_sessions WHERE is_active = 1"), Rows{"0"});
}

TEST_F(WorkSessions, SessionLeftOpenAtQuitStaysOpen) {
    query("INSERT INTO work_sessions (started_at) VALUES ('2025-03-03 23:00:00+00:00')");
    EXPECT_TRUE(is_session_active().value());
    // A start written by the database itself has no offset and is read as UTC.
    query("UPDATE work_sessions SET started_at = '2025-03-03 23:00:00'");
    EXPECT_EQ(get_session_start_time().value(), UtcTime{seconds{1741042800}});
}

TEST_F(WorkSessions, DamagedStartTimeIsAnErrorNotNone) {
    query("INSERT INTO work_sessions (started_at) VALUES ('not a time')");
    const std::string expected =
        "Conversion error from type Text at index: 1, name: started_at: not a date and time";
    auto current = get_current_session();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(), expected);
    auto active = is_session_active();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), expected);
    auto start = get_session_start_time();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(),
              "Conversion error from type Text at index: 0, name: started_at: not a date and time");
}

// The totals use the database's own "now", so the fixtures are placed on today's UTC date.
class TodayTotals : public WorkSessions {
  protected:
    static std::string today() { return query("SELECT DATE('now')")[0]; }
    static std::string yesterday() { return query("SELECT DATE('now', '-1 day')")[0]; }

    static void work(const std::string& started, const std::string& ended) {
        query("INSERT INTO work_sessions (started_at, ended_at, is_active) VALUES ('" + started +
              "', " + (ended.empty() ? "NULL, 1" : "'" + ended + "', 0") + ")");
    }
    static void usage(const std::string& start, const std::string& end, bool idle) {
        query(
            "INSERT INTO app_usage_sessions (app_name, app_id, category, start_time, end_time, "
            "is_idle) VALUES ('A', 'a', 'NEUTRAL', '" +
            start + "', '" + end + "', " + (idle ? "1" : "0") + ")");
    }
};

TEST_F(TodayTotals, NothingRecordedGivesZeros) {
    EXPECT_EQ(get_today_totals().value(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(TodayTotals, CountsWholeSecondsOfSessionsStartedToday) {
    const std::string d = today();
    work(d + " 00:00:00.900+00:00", d + " 00:00:05");                     // 5 s: fractions dropped
    work(d + " 00:01:00+00:00", d + " 00:11:00.750000+00:00");            // 600 s
    work(yesterday() + " 23:00:00+00:00", d + " 00:30:00+00:00");         // started yesterday
    usage(d + " 00:01:00+00:00", d + " 00:03:00.999+00:00", true);        // 120 s idle
    usage(d + " 00:05:00+00:00", d + " 00:06:00+00:00", false);           // not idle
    usage(yesterday() + " 23:59:00+00:00", d + " 00:10:00+00:00", true);  // started yesterday

    EXPECT_EQ(get_today_totals().value(), (std::pair<int64_t, int64_t>{605 - 120, 120}));
}

TEST_F(TodayTotals, OpenSessionCountsUpToNowAndIdleNeverMakesItNegative) {
    const std::string d = today();
    work(d + " 00:00:00+00:00", "");
    const int64_t since_midnight =
        std::stoll(query("SELECT strftime('%s', 'now') - strftime('%s', DATE('now'))")[0]);
    auto [active, idle] = get_today_totals().value();
    EXPECT_NEAR(active, since_midnight, 2);
    EXPECT_EQ(idle, 0);

    // More idle time than work time today.
    query("DELETE FROM work_sessions");
    work(d + " 00:00:00+00:00", d + " 00:00:10+00:00");
    usage(d + " 00:00:00+00:00", d + " 00:01:00+00:00", true);
    EXPECT_EQ(get_today_totals().value(), (std::pair<int64_t, int64_t>{0, 60}));
}

TEST_F(TodayTotals, YesterdaysOpenSessionIsActiveButCountsNothing) {
    work(yesterday() + " 23:59:59+00:00", "");
    EXPECT_TRUE(is_session_active().value());
    EXPECT_EQ(get_today_totals().value(), (std::pair<int64_t, int64_t>{0, 0}));
}

}  // namespace
}  // namespace pelorin_agent::storage::work_session
