#include "commands/queue_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "sampling/drain.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "support/command_call.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::answer_text;
using testing::call_command;
using testing::FakeBackend;
using testing::RecordedRequest;
using utils::json::Json;
namespace queue = storage::offline_queue;

std::string synced(int heartbeats, int events) {
    return R"({"ok":true,"value":"Sync completed: )" + std::to_string(heartbeats) +
           " heartbeats, " + std::to_string(events) + R"( events synced"})";
}

class QueueSync : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        backend_.on("POST", "/api/ingest/heartbeat", Answer{200});
        backend_.on("POST", "/api/ingest/events", Answer{200});
        api::http::set_default_deadline_for_testing(300ms);
    }
    void TearDown() override { api::http::set_default_deadline_for_testing(30s); }

    // Rows one second apart, so their order is the order of queuing.
    void queue_rows(int heartbeats, int events) {
        for (int i = 0; i < heartbeats; ++i) {
            clock_.advance(1s);
            ASSERT_TRUE(queue::queue_heartbeat(Json{{"n", i}}));
        }
        for (int i = 0; i < events; ++i) {
            clock_.advance(1s);
            ASSERT_TRUE(queue::queue_event("app_focus", Json{{"n", i}}));
        }
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : backend_.requests()) out.push_back(r.path());
        return out;
    }
    // "id|processed|retry_count" of every row.
    static std::vector<std::string> rows(const std::string& table) {
        return testing::query_rows("SELECT id, processed, retry_count FROM " + table +
                                   " ORDER BY id");
    }

    testing::TempHome home_;
    FakeBackend backend_;
    testing::FakeClock clock_{utils::clock::UtcTime{std::chrono::seconds{1741078800}}};
};

TEST_F(QueueSync, OneBatchOfEachKindHeartbeatsFirst) {
    testing::publish_session(backend_.url() + "/", "tok-1");
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(0, 0));
    EXPECT_TRUE(backend_.requests().empty());

    queue_rows(15, 12);
    testing::LogCapture capture;
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(10, 10));
    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 20u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(requests[i].path(), "/api/ingest/heartbeat");
        EXPECT_EQ(requests[i].body, R"({"n":)" + std::to_string(i) + "}");
        EXPECT_EQ(requests[10 + i].path(), "/api/ingest/events");
        const std::regex event(R"re(\{"events":\[\{"data":\{"n":)re" + std::to_string(i) +
                               R"re(\},"from":"send_event_to_backend",)re"
                               R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)re"
                               R"re("type":"app_focus"\}\]\})re");
        EXPECT_TRUE(std::regex_match(requests[10 + i].body, event)) << requests[10 + i].body;
    }
    for (const auto& line : capture.records())
        EXPECT_TRUE(line.starts_with("[INFO] Server URL: ")) << line;

    // The rest waits for the next call.
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(5, 2));
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(0, 0));
    EXPECT_EQ(backend_.requests().size(), 27u);
    for (const auto& row : rows("heartbeat_queue")) EXPECT_TRUE(row.ends_with("|1|0")) << row;
    EXPECT_EQ(rows("heartbeat_queue").size(), 15u);  // sent rows are kept
}

TEST_F(QueueSync, AFailedRowStaysAsItWas) {
    testing::publish_session(backend_.url(), "tok-1");
    queue_rows(3, 2);
    // A row at its retry limit is not picked up.
    testing::query_rows("UPDATE event_queue SET retry_count = max_retries WHERE id = 2");
    backend_.on_sequence("POST", "/api/ingest/heartbeat",
                         {Answer{200}, Answer{500, "boom"}, Answer{200}});
    backend_.on("POST", "/api/ingest/events", Answer{.hang = true});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(2, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(rows("heartbeat_queue"), (std::vector<std::string>{"1|1|0", "2|0|0", "3|1|0"}));
    EXPECT_EQ(rows("event_queue"), (std::vector<std::string>{"1|0|0", "2|0|3"}));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/ingest/heartbeat", "/api/ingest/heartbeat",
                                                 "/api/ingest/heartbeat", "/api/ingest/events"}));

    // The refused row comes back on the next call.
    backend_.on("POST", "/api/ingest/events", Answer{200});
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(1, 1));
    EXPECT_EQ(rows("heartbeat_queue"), (std::vector<std::string>{"1|1|0", "2|1|0", "3|1|0"}));
    EXPECT_EQ(rows("event_queue"), (std::vector<std::string>{"1|1|0", "2|0|3"}));
}

TEST_F(QueueSync, SignedOutEverySendFailsAndNothingChanges) {
    testing::publish_session(backend_.url(), std::nullopt);
    queue_rows(2, 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(0, 0));
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(rows("heartbeat_queue"), (std::vector<std::string>{"1|0|0", "2|0|0"}));
    EXPECT_EQ(rows("event_queue"), (std::vector<std::string>{"1|0|0"}));
}

// A row is counted only once it is marked: here the table goes away while the row is sent.
TEST_F(QueueSync, ASentRowThatCannotBeMarkedIsNotCounted) {
    testing::publish_session(backend_.url(), "tok-1");
    queue_rows(1, 1);
    backend_.on("POST", "/api/ingest/heartbeat", [](const RecordedRequest&) {
        testing::query_rows("ALTER TABLE heartbeat_queue RENAME TO heartbeat_gone");
        return Answer{200};
    });
    EXPECT_EQ(answer_text(call_command("trigger_sync", nullptr)), synced(0, 1));
    EXPECT_EQ(rows("heartbeat_gone"), (std::vector<std::string>{"1|0|0"}));
}

// The sync waits for a drain that holds the queue; it never sends alongside it.
TEST_F(QueueSync, WaitsForTheDrainLock) {
    testing::publish_session(backend_.url(), "tok-1");
    queue_rows(1, 0);
    auto held = sampling::drain::QUEUE_DRAIN_LOCK().try_lock();
    ASSERT_TRUE(held.owns_lock());
    auto answer = std::async(std::launch::async,
                             [] { return answer_text(call_command("trigger_sync", nullptr)); });
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(backend_.requests().empty());
    held.release();
    EXPECT_EQ(answer.get(), synced(1, 0));
}

// While another process drains this data folder, the sync command sends nothing alongside it:
// it waits for the other process, then drains, so its counts are true.
TEST_F(QueueSync, WaitsWhileAnotherProcessDrainsTheFolder) {
    testing::publish_session(backend_.url(), "tok-1");
    queue_rows(1, 1);
    const auto path = home_.db_path().parent_path() / storage::database::kDrainLockFile;
    const int elsewhere = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(elsewhere, 0);
    ASSERT_EQ(::flock(elsewhere, LOCK_EX | LOCK_NB), 0);
    auto answer = std::async(std::launch::async,
                             [] { return answer_text(call_command("trigger_sync", nullptr)); });
    // It looks again every 100 ms of the clock, up to 30 s.
    for (int look = 0; look < 50; ++look) {
        clock_.advance(100ms);
        ASSERT_EQ(answer.wait_for(5ms), std::future_status::timeout);
    }
    EXPECT_TRUE(backend_.requests().empty());
    ::close(elsewhere);
    for (int look = 0; look < 100 && answer.wait_for(50ms) != std::future_status::ready; ++look)
        clock_.advance(100ms);
    EXPECT_EQ(answer.get(), synced(1, 1));
}

}  // namespace
}  // namespace pelorin_agent::commands
