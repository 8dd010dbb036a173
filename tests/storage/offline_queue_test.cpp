#include "storage/offline_queue.hpp"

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

namespace pelorin_agent::storage::offline_queue {
namespace {

using namespace std::chrono;
using testing::FakeClock;
using testing::LogCapture;
using testing::TempHome;
using utils::clock::UtcTime;
using utils::json::Json;
using Rows = std::vector<std::string>;

// 2025-03-04 09:15:02 UTC
const UtcTime kStart = UtcTime{seconds{1741079702}};

Rows query(const std::string& sql) {
    return testing::query_rows(sql);
}

std::vector<int64_t> ids(const auto& records) {
    std::vector<int64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

std::vector<int64_t> pending_heartbeat_ids() {
    auto pending = get_pending_heartbeats();
    if (!pending) throw std::runtime_error(pending.error().message());
    return ids(*pending);
}

std::vector<int64_t> pending_event_ids() {
    auto pending = get_pending_events();
    if (!pending) throw std::runtime_error(pending.error().message());
    return ids(*pending);
}

void empty_queues() {
    query("DELETE FROM heartbeat_queue; DELETE FROM event_queue; DELETE FROM sqlite_sequence");
}

class OfflineQueue : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(database::init()); }

    TempHome home_;
    FakeClock clock_{kStart};
};

TEST_F(OfflineQueue, StoresCompactTextAndTheTimeOfStoring) {
    clock_.advance(microseconds{125431});
    ASSERT_TRUE(queue_heartbeat({{"status", "active"}, {"idle", false}, {"n", 2}}));
    ASSERT_TRUE(queue_event("x'); DROP TABLE event_queue; --", nullptr));

    EXPECT_EQ(query("SELECT * FROM heartbeat_queue"),
              (Rows{"1|{\"idle\":false,\"n\":2,\"status\":\"active\"}|"
                    "2025-03-04 09:15:02.125431+00:00|0|0|3|" +
                    query("SELECT created_at FROM heartbeat_queue")[0]}));
    EXPECT_EQ(query("SELECT id, event_type, event_data, timestamp, processed, retry_count, "
                    "max_retries, typeof(created_at) FROM event_queue"),
              (Rows{"1|x'); DROP TABLE event_queue; --|null|2025-03-04 09:15:02.125431+00:00|0|0|"
                    "3|text"}));

    auto events = get_pending_events();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    const QueuedEvent& e = events->front();
    EXPECT_EQ(e.event_type, "x'); DROP TABLE event_queue; --");
    EXPECT_TRUE(e.event_data.is_null());
    EXPECT_EQ(e.timestamp, kStart + microseconds{125431});
    EXPECT_EQ(e.retry_count, 0);
    EXPECT_EQ(e.max_retries, 3);
}

TEST_F(OfflineQueue, AnyJsonValueComesBackAsStored) {
    const std::vector<Json> values = {
        Json::object({{"b", Json::array({1, 2})}, {"a", "ü\n"}}),
        Json::array({nullptr, true, 1.5}),
        "text",
        -42,
        true,
        false,
        nullptr,
        Json::object(),
    };
    for (const auto& v : values) ASSERT_TRUE(queue_heartbeat(v));
    auto pending = get_pending_heartbeats();
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_EQ(pending->size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ((*pending)[i].heartbeat_data, values[i]) << i;
        EXPECT_EQ((*pending)[i].id, int64_t(i + 1));
    }
}

TEST_F(OfflineQueue, EmptyTablesGiveEmptyLists) {
    auto heartbeats = get_pending_heartbeats();
    auto events = get_pending_events();
    ASSERT_TRUE(heartbeats);
    ASSERT_TRUE(events);
    EXPECT_TRUE(heartbeats->empty());
    EXPECT_TRUE(events->empty());
}

TEST_F(OfflineQueue, HandsOutTenOldestByTimeThenTheRest) {
    // Stored out of time order, with fractions of 0, 3, 6 and 9 digits within the same seconds,
    // so the id order and the text order of the times both differ from the time order.
    const std::vector<nanoseconds> offsets = {
        seconds{5},         seconds{1} + 500ms, seconds{1}, seconds{1} + 125431us,
        seconds{1} + 125ms, seconds{1} + 1ns,   seconds{3}, seconds{0},
        seconds{2} + 999ms, seconds{4},         seconds{2}, -seconds{1},
    };
    for (size_t i = 0; i < offsets.size(); ++i) {
        clock_.set_utc(kStart + offsets[i]);
        ASSERT_TRUE(queue_heartbeat({{"n", i}}));
    }
    // ids are 1-based positions in `offsets`; this is their time order.
    const std::vector<int64_t> by_time = {12, 8, 3, 6, 5, 4, 2, 11, 9, 7, 10, 1};

    const auto first = pending_heartbeat_ids();
    EXPECT_EQ(first, std::vector<int64_t>(by_time.begin(), by_time.begin() + 10));
    for (int64_t id : first) ASSERT_TRUE(mark_heartbeat_processed(id));
    EXPECT_EQ(pending_heartbeat_ids(), std::vector<int64_t>(by_time.begin() + 10, by_time.end()));
    EXPECT_EQ(query("SELECT COUNT(*) FROM heartbeat_queue WHERE processed = 1"), Rows{"10"});
}

TEST_F(OfflineQueue, ThirdFailureGivesUpAndProcessedRowsStay) {
    struct Table {
        const char* name;
        Status (*queue)();
        std::vector<int64_t> (*pending)();
        Status (*processed)(int64_t);
        Status (*failed)(int64_t);
    } tables[] = {
        {"heartbeat_queue",
         [] {
             return queue_heartbeat({{"k", 1}});
         },
         pending_heartbeat_ids, mark_heartbeat_processed, mark_heartbeat_failed},
        {"event_queue",
         [] {
             return queue_event("app_focus", {{"k", 1}});
         },
         pending_event_ids, mark_event_processed, mark_event_failed},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.queue());  // ids 1, 2, 3

        ASSERT_TRUE(t.failed(1));
        ASSERT_TRUE(t.failed(1));
        ASSERT_TRUE(t.processed(2));
        ASSERT_TRUE(t.processed(99));  // no such row
        ASSERT_TRUE(t.failed(99));
        EXPECT_EQ(t.pending(), (std::vector<int64_t>{1, 3}));
        EXPECT_EQ(query(std::string("SELECT retry_count FROM ") + t.name + " WHERE id = 1"),
                  Rows{"2"});

        ASSERT_TRUE(t.failed(1));
        EXPECT_EQ(t.pending(), (std::vector<int64_t>{3}));
        EXPECT_EQ(query(std::string("SELECT id, processed, retry_count FROM ") + t.name),
                  (Rows{"1|0|3", "2|1|0", "3|0|0"}));
    }
}

TEST_F(OfflineQueue, UnreadableHeartbeatIsSetAsideAndTheOthersHandedOut) {
    struct Case {
        const char* column;
        const char* value;
        const char* error;
    } cases[] = {
        {"heartbeat_data", "'{not json'",
         "Invalid column type Text at index: 1, name: heartbeat_data"},
        {"heartbeat_data", "X'7B7D'", "Invalid column type Blob at index: 1, name: heartbeat_data"},
        {"timestamp", "'yesterday'",
         "Conversion error from type Text at index: 2, name: timestamp: not a date and time"},
        {"retry_count", "-2147483649", "Integer -2147483649 out of range at index 3"},
        {"max_retries", "4294967296", "Integer 4294967296 out of range at index 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column + std::string(" = ") + c.value);
        empty_queues();
        ASSERT_TRUE(queue_heartbeat({{"n", 1}}));
        clock_.advance(1s);
        ASSERT_TRUE(queue_heartbeat({{"n", 2}}));
        clock_.advance(1s);
        ASSERT_TRUE(queue_heartbeat({{"n", 3}}));
        ASSERT_TRUE(queue_event("idle_end", {{"e", 1}}));
        query(std::string("UPDATE heartbeat_queue SET ") + c.column + " = " + c.value +
              " WHERE id = 2");

        LogCapture logs;
        EXPECT_EQ(pending_heartbeat_ids(), (std::vector<int64_t>{1, 3}));
        EXPECT_EQ(
            logs.records(),
            Rows{std::string("[WARN] Setting aside unreadable queued heartbeat 2: ") + c.error});
        EXPECT_EQ(query("SELECT retry_count = max_retries, processed FROM heartbeat_queue "
                        "WHERE id = 2"),
                  Rows{"1|0"});

        // Set aside once: later fetches neither warn nor hand it out.
        EXPECT_EQ(pending_heartbeat_ids(), (std::vector<int64_t>{1, 3}));
        EXPECT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(pending_event_ids(), std::vector<int64_t>{1});
    }
}

TEST_F(OfflineQueue, RowsSetAsideMakeRoomForLaterPendingRows) {
    for (int i = 0; i < 12; ++i) {
        clock_.advance(1s);
        ASSERT_TRUE(queue_event("app_focus", {{"n", i}}));
    }
    query("UPDATE event_queue SET event_data = 'broken' WHERE id <= 10");

    LogCapture logs;
    EXPECT_EQ(pending_event_ids(), (std::vector<int64_t>{11, 12}));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records.front(),
              "[WARN] Setting aside unreadable queued event 1: Invalid column type Text at index: "
              "2, name: event_data");
    EXPECT_EQ(query("SELECT COUNT(*) FROM event_queue WHERE retry_count = max_retries"),
              Rows{"10"});
}

TEST_F(OfflineQueue, EventDebugTextListsTheSixFields) {
    const QueuedEvent event{7, "idle\nstart", {{"b", "x"}, {"a", 1}}, kStart + 125ms, 1, 3};
    EXPECT_EQ(
        debug_text(event),
        "QueuedEvent { id: 7, event_type: \"idle\\nstart\", event_data: {\"a\":1,\"b\":\"x\"}, "
        "timestamp: 2025-03-04T09:15:02.125Z, retry_count: 1, max_retries: 3 }");
}

}  // namespace
}  // namespace pelorin_agent::storage::offline_queue
