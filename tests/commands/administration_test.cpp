#include "commands/administration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "storage/app_usage.hpp"
#include "storage/consent.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/sql.hpp"

namespace pelorin_agent::commands {
namespace {

namespace queue = storage::offline_queue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::query_rows;

class Administration : public testing::CommandHarness {
  protected:
    // One row in each table that the clearing empties, two in work_sessions, and consent.
    void fill_tables() {
        ASSERT_TRUE(storage::database::init());
        ASSERT_TRUE(storage::work_session::start_session());
        ASSERT_TRUE(storage::work_session::start_session());
        ASSERT_TRUE(queue::queue_event("app_focus", Json{{"n", 1}}));
        ASSERT_TRUE(queue::queue_heartbeat(Json{{"n", 1}}));
        storage::app_usage::AppUsageSession session;
        session.app_name = "Safari";
        session.app_id = "com.apple.Safari";
        session.start_time = kStart;
        ASSERT_TRUE(storage::app_usage::AppUsageTracker::save_session_to_db(session));
        ASSERT_TRUE(storage::consent::save_consent("2.1"));
    }
    static int rows(const std::string& table) {
        return std::stoi(query_rows("SELECT COUNT(*) FROM " + table).at(0));
    }

    const utils::clock::UtcTime kStart = testing::kCommandStart;
};

TEST_F(Administration, AppInfoIsTheFixedObjectInKeyOrderEveryTime) {
    const std::string expected =
        R"({"arch":"aarch64","name":"Pelorin Agent","platform":"macos","version":"1.0.0"})";
    EXPECT_EQ(run("get_app_info"), expected);
    // Arguments are ignored; two calls side by side both answer.
    std::vector<Result<OrderedJson>> got;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(dispatch_command("get_app_info", Json{{"x", 1}}, {state_, io_.get_executor()},
                                     [&](Result<OrderedJson> r) { got.push_back(std::move(r)); }));
    ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
    for (const auto& r : got) EXPECT_EQ(utils::json::to_compact(*r), expected);
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(Administration, DiagnosticsAnswersNullAndLeavesNoTrace) {
    EXPECT_EQ(run("send_diagnostics"), "null");
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(home_.db_path()));
}

TEST_F(Administration, ClearingEmptiesTheTablesAndCountersAndKeepsConsent) {
    fill_tables();
    EXPECT_EQ(run("clear_local_database"), "null");
    EXPECT_THAT(log_.records(),
                ElementsAre("[INFO] Clearing local database...",
                            "[INFO] Local database cleared successfully - all tables and "
                            "sequences reset"));
    for (const char* table :
         {"app_usage_sessions", "work_sessions", "event_queue", "heartbeat_queue"})
        EXPECT_EQ(rows(table), 0) << table;
    EXPECT_THAT(query_rows("SELECT name FROM sqlite_sequence"), IsEmpty());
    EXPECT_THAT(query_rows("SELECT id, accepted, version FROM consent"), ElementsAre("1|1|2.1"));

    // Numbering starts again from 1.
    EXPECT_EQ(*storage::work_session::start_session(), 1);
    ASSERT_TRUE(queue::queue_event("app_focus", Json::object()));
    ASSERT_TRUE(queue::queue_heartbeat(Json::object()));
    EXPECT_THAT(query_rows("SELECT id FROM event_queue"), ElementsAre("1"));
    EXPECT_THAT(query_rows("SELECT id FROM heartbeat_queue"), ElementsAre("1"));

    // Empty tables clear just as well.
    EXPECT_EQ(run("clear_local_database"), "null");
}

TEST_F(Administration, AFailingStepEndsTheCommandAndKeepsWhatWasDoneBefore) {
    const struct {
        const char* dropped;
        const char* error;
        std::vector<std::string> emptied;  // tables cleared before the failing step
    } cases[] = {
        {"app_usage_sessions",
         "Failed to clear app_usage_sessions: no such table: app_usage_sessions",
         {}},
        {"work_sessions",
         "Failed to clear work_sessions: no such table: work_sessions",
         {"app_usage_sessions"}},
        {"event_queue",
         "Failed to clear event_queue: no such table: event_queue",
         {"app_usage_sessions", "work_sessions"}},
        {"heartbeat_queue",
         "Failed to clear heartbeat_queue: no such table: heartbeat_queue",
         {"app_usage_sessions", "work_sessions", "event_queue"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropped);
        std::filesystem::remove(home_.db_path());
        fill_tables();
        query_rows(std::string("DROP TABLE ") + c.dropped);
        const auto before = log_.records().size();
        EXPECT_EQ(run("clear_local_database"), std::string("error: ") + c.error);
        // Only the opening line: a failure is answered, not logged.
        const auto records = log_.records();
        EXPECT_THAT(std::vector(records.begin() + long(before), records.end()),
                    ElementsAre("[INFO] Clearing local database..."));
        for (const char* table :
             {"app_usage_sessions", "work_sessions", "event_queue", "heartbeat_queue"}) {
            if (table == std::string(c.dropped)) continue;
            const bool emptied =
                std::find(c.emptied.begin(), c.emptied.end(), table) != c.emptied.end();
            EXPECT_EQ(rows(table) == 0, emptied) << table;
        }
    }
}

TEST_F(Administration, DatabasesWithoutTheTablesTheCountersOrAHome) {
    // A file without any table: the first statement fails and nothing is deleted.
    ASSERT_TRUE(storage::database::get_connection());
    EXPECT_EQ(run("clear_local_database"),
              "error: Failed to clear app_usage_sessions: no such table: app_usage_sessions");

    // Tables that never used AUTOINCREMENT: there are no counters to reset.
    for (const char* table :
         {"app_usage_sessions", "work_sessions", "event_queue", "heartbeat_queue"})
        query_rows(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY)");
    query_rows("INSERT INTO work_sessions (id) VALUES (5)");
    EXPECT_EQ(run("clear_local_database"),
              "error: Failed to reset auto-increment counters: no such table: sqlite_sequence");
    EXPECT_EQ(rows("work_sessions"), 0);

    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(run("clear_local_database"),
              "error: Failed to get database connection: Failed to get data directory");
}

}  // namespace
}  // namespace pelorin_agent::commands
