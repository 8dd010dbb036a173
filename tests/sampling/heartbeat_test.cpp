#include "sampling/heartbeat.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "platform/front_app.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/pump.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::sampling::heartbeat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Answer;
using testing::closed_port_url;
using testing::FakeBackend;
using testing::run_task;
using utils::clock::UtcTime;

// 2025-03-04T09:00:00Z
const UtcTime kNine{std::chrono::seconds{1741078800}};

// The address of a port that nobody listens on.
class Heartbeat : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        tools_.set_front_app("Editor", "com.example.editor");
        tools_.set_idle_seconds(5);
        ::setenv("PELORIN_IDLE_THRESHOLD", "120", 1);
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        mark_services_running();
    }
    void TearDown() override { ::unsetenv("PELORIN_IDLE_THRESHOLD"); }

    testing::TempHome home_;
    testing::FakeDesktop tools_;
};

// A wall clock set back since the session's start counts 0, never a negative time.
TEST(HeartbeatPayload, SessionLengthIsTruncatedTowardZero) {
    struct Case {
        std::chrono::nanoseconds since_start;
        int64_t want;
    } cases[] = {{600s + 999ms, 600}, {0s, 0}, {-500ms, 0}, {-1500ms, 0}, {-3579s, 0}};
    for (const auto& c : cases) {
        HeartbeatFacts facts;
        facts.session_start = kNine;
        facts.time = kNine + c.since_start;
        EXPECT_EQ(make_heartbeat_payload(facts)["total_session_time_seconds"], c.want)
            << c.since_start.count();
    }
}

TEST_F(Heartbeat, LiveBodyIsExactAndIdleStartsAtTheThreshold) {
    FakeBackend backend;
    testing::publish_session(backend.url() + "/", "tok-1");
    backend.on("POST", "/api/ingest/heartbeat", Answer{200});
    tools_.set_idle_seconds(120);
    {
        testing::FakeClock clock(kNine);
        ASSERT_TRUE(storage::work_session::start_session());
        clock.advance(600s + 999ms);
        const auto done = run_task(send_heartbeat());
        ASSERT_TRUE(done.ok()) << done.error().message();
    }
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/ingest/heartbeat");
    EXPECT_EQ(requests[0].body,
              R"({"currentApp":{"app_id":"com.example.editor","name":"Editor",)"
              R"("window_title":"Active Window"},"is_paused":false,)"
              R"("session_start_time":"2025-03-04T09:00:00.000Z","status":"idle",)"
              R"("timestamp":"2025-03-04T09:10:00.999Z","total_session_time_seconds":600})");
    auto pending = storage::offline_queue::get_pending_heartbeats();
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE(pending->empty());
}

// Without a front application or an open work session the heartbeat still goes out.
TEST_F(Heartbeat, NoFrontAppAndNoSession) {
    FakeBackend backend;
    testing::publish_session(backend.url(), "tok-1");
    backend.on("POST", "/api/ingest/heartbeat", Answer{204});
    tools_.set_front_app(std::nullopt);
    {
        testing::FakeClock clock(kNine + 1234ms);
        pause_all_background_services();  // a pause that came in while the pass ran
        ASSERT_TRUE(run_task(send_heartbeat()).ok());
    }
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].body,
              R"({"currentApp":null,"is_paused":true,)"
              R"("session_start_time":"2025-03-04T09:00:01.234Z","status":"active",)"
              R"("timestamp":"2025-03-04T09:00:01.234Z","total_session_time_seconds":0})");
}

// A refused heartbeat or one that reached nobody is stored unchanged.
TEST_F(Heartbeat, FailedSendQueuesTheSameObject) {
    FakeBackend backend;
    backend.on("POST", "/api/ingest/heartbeat", Answer{500, "boom"});
    const std::string warning = "[WARN] 🔍 Failed to send heartbeat live, queuing for later: ";
    struct Case {
        std::string url;
        std::string cause;  // empty: whatever the HTTP client says
    } cases[] = {
        {backend.url(), "Heartbeat failed with status 500 Internal Server Error: boom"},
        {closed_port_url(), ""},
    };
    auto state = testing::publish_session(backend.url(), "tok-1");
    testing::FakeClock clock(kNine);
    ASSERT_TRUE(storage::work_session::start_session());
    for (const auto& c : cases) {
        state->state.server_url = c.url;
        testing::LogCapture capture;
        clock.advance(30s);
        ASSERT_TRUE(run_task(send_heartbeat()).ok());
        const auto records = capture.records();
        ASSERT_FALSE(records.empty());
        if (c.cause.empty())
            EXPECT_EQ(records.back().rfind(warning, 0), 0u) << records.back();
        else
            EXPECT_EQ(records.back(), warning + c.cause);
    }
    auto pending = storage::offline_queue::get_pending_heartbeats();
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ((*pending)[0].heartbeat_data["timestamp"], "2025-03-04T09:00:30.000Z");
    EXPECT_EQ((*pending)[1].heartbeat_data["timestamp"], "2025-03-04T09:01:00.000Z");
    EXPECT_EQ((*pending)[1].heartbeat_data["total_session_time_seconds"], 60);
    // What was refused is what was stored.
    EXPECT_EQ(utils::json::to_compact((*pending)[0].heartbeat_data), backend.requests().at(0).body);
}

// Runs the loop on a fake clock: heartbeats at once, again at once, then one per period; a
// heartbeat that can be neither sent nor stored is logged and the loop goes on.
TEST_F(Heartbeat, LoopSendsOnItsScheduleAndLogsAHeartbeatItCannotStore) {
    FakeBackend backend;
    auto state = testing::publish_session(backend.url(), "tok-1");
    backend.on("POST", "/api/ingest/heartbeat", Answer{200});
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "", 1);
    asio::io_context io;
    testing::FakeClock clock(kNine);
    ASSERT_TRUE(storage::work_session::start_session());
    const auto pump_until = [&](auto done) { return testing::pump_until(io, done); };
    const auto sent = [&](size_t n) { return [&, n] { return backend.requests().size() >= n; }; };

    ASSERT_TRUE(claim_loop(Loop::Heartbeat));
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> utils::async::Task<void> {
            co_await start_heartbeat_service();
            ended = true;
        },
        asio::detached);
    ASSERT_TRUE(pump_until(sent(2)));
    clock.advance(9s);
    ASSERT_TRUE(pump_until([&] { return clock.sleeping() == 1; }));  // back on its timer
    EXPECT_EQ(backend.requests().size(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(pump_until(sent(3)));

    // Backend away and the queue table gone: the heartbeat is lost, with an error line.
    {
        auto conn = storage::database::get_connection();
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->execute("DROP TABLE heartbeat_queue"));
    }
    state->state.server_url = closed_port_url();
    testing::LogCapture capture;
    clock.advance(10s);
    ASSERT_TRUE(pump_until([&] {
        for (const auto& r : capture.records())
            if (r.rfind("[ERROR] Failed to send heartbeat: ", 0) == 0) return true;
        return false;
    }));
    EXPECT_TRUE(capture.contains("no such table: heartbeat_queue"));
    EXPECT_FALSE(ended);

    stop_all_background_services();
    clock.advance(10s);
    ASSERT_TRUE(pump_until([&] { return ended; }));
    EXPECT_FALSE(is_loop_alive(Loop::Heartbeat));
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
}

}  // namespace
}  // namespace pelorin_agent::sampling::heartbeat
