#include "sampling/senders.hpp"

#include <gtest/gtest.h>

#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"

namespace pelorin_agent::sampling {
namespace {

using testing::Answer;
using testing::FakeBackend;
using testing::run_task;
using utils::json::Json;

const utils::clock::UtcTime kNow{std::chrono::seconds{1741079702} +
                                 std::chrono::microseconds{125431}};

TEST(Senders, HeartbeatGoesOutUnchangedBelowEveryTrailingSlash) {
    FakeBackend backend;
    backend.on("POST", "/api/ingest/heartbeat", Answer{204});
    testing::publish_session(backend.url() + "//", "tok");
    testing::LogCapture capture;
    const Json heartbeat = {{"timestamp", "t"}, {"is_active", true}, {"current_app", nullptr}};
    const auto sent = run_task(send_heartbeat_to_backend(heartbeat));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/ingest/heartbeat");
    EXPECT_EQ(requests[0].body, R"({"current_app":null,"is_active":true,"timestamp":"t"})");
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[INFO] Server URL: " + backend.url() + "//"});
}

TEST(Senders, EventEnvelopeCarriesTheTimeOfSending) {
    FakeBackend backend;
    backend.on("POST", "/api/ingest/events", Answer{201});
    testing::publish_session(backend.url() + "/", "tok");
    testing::FakeClock clock(kNow);
    testing::LogCapture capture;
    ASSERT_TRUE(run_task(send_event_to_backend("idle_start", Json{{"b", 1}, {"a", "x"}})).ok());
    ASSERT_TRUE(run_task(send_event_to_backend("app_focus", Json(5))).ok());
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/ingest/events");
    EXPECT_EQ(requests[0].body,
              R"({"events":[{"data":{"a":"x","b":1},"from":"send_event_to_backend",)"
              R"("timestamp":"2025-03-04T09:15:02.125Z","type":"idle_start"}]})");
    EXPECT_EQ(requests[1].body, R"({"events":[{"data":5,"from":"send_event_to_backend",)"
                                R"("timestamp":"2025-03-04T09:15:02.125Z","type":"app_focus"}]})");
    for (const auto& r : requests) {
        bool auth = false, type = false;
        for (const auto& [k, v] : r.headers) {
            auth |= k == "Authorization" && v == "Bearer tok";
            type |= k == "Content-Type" && v == "application/json";
        }
        EXPECT_TRUE(auth && type);
    }
    EXPECT_TRUE(capture.lines().empty());  // the event sender logs nothing
}

TEST(Senders, RefusedStatusesAreErrorsWithStatusAndBody) {
    FakeBackend backend;
    testing::publish_session(backend.url(), "tok");
    struct Case {
        Answer answer;
        std::string heartbeat_error, event_error;
    } cases[] = {
        {Answer{500, "boom"}, "Heartbeat failed with status 500 Internal Server Error: boom",
         "Event failed with status 500 Internal Server Error: boom"},
        {Answer{401, ""}, "Heartbeat failed with status 401 Unauthorized: ",
         "Event failed with status 401 Unauthorized: "},
        {Answer{302, "", {{"Location", "/elsewhere"}}},
         "Heartbeat failed with status 302 Found: ", "Event failed with status 302 Found: "},
        {Answer{599, "x"}, "Heartbeat failed with status 599 <unknown status code>: x",
         "Event failed with status 599 <unknown status code>: x"},
    };
    for (const auto& c : cases) {
        backend.on("POST", "/api/ingest/heartbeat", c.answer);
        backend.on("POST", "/api/ingest/events", c.answer);
        testing::LogCapture capture;
        const auto hb = run_task(send_heartbeat_to_backend(Json::object()));
        ASSERT_FALSE(hb.ok());
        EXPECT_EQ(hb.error().message(), c.heartbeat_error);
        EXPECT_EQ(hb.error().kind(), ErrorKind::Refused);
        EXPECT_EQ(hb.error().http_status(), c.answer.status);
        EXPECT_EQ(capture.records().back(), "[ERROR] 🔍 " + c.heartbeat_error);
        const auto ev = run_task(send_event_to_backend("app_focus", Json::object()));
        ASSERT_FALSE(ev.ok());
        EXPECT_EQ(ev.error().message(), c.event_error);
        EXPECT_EQ(ev.error().kind(), ErrorKind::Refused);
        EXPECT_EQ(ev.error().http_status(), c.answer.status);
    }
    EXPECT_EQ(backend.requests().size(), 8u);  // the 302 was not followed
}

TEST(Senders, ErrorBodiesCannotForgeLogLines) {
    FakeBackend backend;
    backend.on("POST", "/api/ingest/heartbeat", Answer{500, "x\n[INFO] forged"});
    testing::publish_session(backend.url(), "tok");
    testing::LogCapture capture;
    EXPECT_FALSE(run_task(send_heartbeat_to_backend(Json::object())).ok());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("x\\n[INFO] forged"), std::string::npos);
}

TEST(Senders, SignedOutOrEmptyAddressSendsNothingAndFails) {
    FakeBackend backend;
    auto state = testing::publish_session(std::nullopt, std::nullopt);
    EXPECT_EQ(run_task(send_heartbeat_to_backend(Json::object())).error().message(),
              "No device token found - user not authenticated");
    EXPECT_EQ(run_task(send_event_to_backend("app_focus", Json::object())).error().message(),
              "No device token found - user not authenticated");

    // An empty address must not count as delivered, or the item would be dropped.
    state->state.device_token = "tok";
    state->state.server_url = "";
    testing::LogCapture capture;
    // Nor as refused: nothing reached the backend.
    const auto hb = run_task(send_heartbeat_to_backend(Json::object()));
    ASSERT_FALSE(hb.ok());
    EXPECT_NE(hb.error().kind(), ErrorKind::Refused);
    const auto ev = run_task(send_event_to_backend("app_focus", Json::object()));
    ASSERT_FALSE(ev.ok());
    EXPECT_NE(ev.error().kind(), ErrorKind::Refused);
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{
                  "[INFO] Server URL: ",
                  "[WARN] 🔍 Cannot send heartbeat: server_url or device_token is empty"}));
    EXPECT_TRUE(backend.requests().empty());
}

TEST(Senders, UnreachableBackendIsAConnectError) {
    testing::publish_session("http://127.0.0.1:1", "tok");
    const auto hb = run_task(send_heartbeat_to_backend(Json::object()));
    ASSERT_FALSE(hb.ok());
    EXPECT_EQ(hb.error().http_kind(), HttpErrorKind::Connect);
}

}  // namespace
}  // namespace pelorin_agent::sampling
