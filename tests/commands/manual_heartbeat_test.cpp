#include "commands/manual_heartbeat.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "api/http.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "support/command_call.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::commands {
namespace {

using testing::answer_text;
using testing::closed_port_url;

using namespace std::chrono_literals;
using testing::Answer;
using testing::call_command;
using testing::FakeBackend;
using utils::clock::UtcTime;

// 2025-03-04T09:00:01.234Z
const UtcTime kTime{std::chrono::seconds{1741078801} + 234ms};
constexpr const char* kT = "2025-03-04T09:00:01.234Z";

// The body of a heartbeat sent while no work session is open, at kTime.
std::string unclocked_body(const std::string& app, uint64_t idle, bool paused,
                           const std::string& status) {
    return R"({"active_time_today_seconds":0,"currentApp":)" + app + R"(,"idle_time_seconds":)" +
           std::to_string(idle) + R"(,"idle_time_today_seconds":0,"is_paused":)" +
           (paused ? "true" : "false") + R"(,"session_start_time":")" + kT + R"(","status":")" +
           status + R"(","timestamp":")" + kT + R"(","total_session_time_seconds":0})";
}

constexpr const char* kEditor =
    R"({"app_id":"com.example.editor","name":"Editor","window_title":"Active Window"})";

class ManualHeartbeat : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        desktop_.set_front_app("Editor", "com.example.editor");
        desktop_.set_idle_seconds(3);
        ::unsetenv("PELORIN_IDLE_THRESHOLD");
        sampling::mark_services_running();
        state_ = testing::publish_session(backend_.url(), "tok-1");
        backend_.on("POST", "/api/ingest/heartbeat", Answer{200});
        api::http::set_default_deadline_for_testing(300ms);
    }
    void TearDown() override {
        api::http::set_default_deadline_for_testing(30s);
        ::unsetenv("PELORIN_IDLE_THRESHOLD");
    }

    std::string last_body() const {
        const auto requests = backend_.requests();
        return requests.empty() ? "" : requests.back().body;
    }
    static std::string queued_heartbeats() {
        return testing::query_rows("SELECT COUNT(*) FROM heartbeat_queue")[0];
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    FakeBackend backend_;
    storage::AppStateHandle state_;
};

TEST_F(ManualHeartbeat, BodyWhileNotClockedIn) {
    const struct Case {
        const char* name;
        uint64_t idle;
        const char* threshold;  // nullptr: unset
        bool paused;
        bool no_front_app;
        std::string want;
    } cases[] = {
        {"typed three seconds ago", 3, nullptr, false, false,
         unclocked_body(kEditor, 3, false, "active")},
        {"idle exactly at the threshold", 120, nullptr, false, false,
         unclocked_body(kEditor, 120, false, "idle")},
        {"one second short of it", 119, nullptr, false, false,
         unclocked_body(kEditor, 119, false, "active")},
        {"threshold 0", 0, "0", false, false, unclocked_body(kEditor, 0, false, "idle")},
        {"services paused", 3, nullptr, true, false, unclocked_body(kEditor, 3, true, "active")},
        {"no front application", 3, nullptr, false, true,
         unclocked_body("null", 3, false, "active")},
    };
    // A work session closed earlier the same day changes nothing.
    testing::query_rows(
        "INSERT INTO work_sessions (started_at, ended_at, is_active) VALUES "
        "('2025-03-04 08:00:00+00:00', '2025-03-04 08:30:00+00:00', 0)");
    testing::FakeClock clock(kTime);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_.set_idle_seconds(c.idle);
        if (c.threshold)
            ::setenv("PELORIN_IDLE_THRESHOLD", c.threshold, 1);
        else
            ::unsetenv("PELORIN_IDLE_THRESHOLD");
        if (c.paused)
            sampling::pause_all_background_services();
        else
            sampling::resume_all_background_services();
        if (c.no_front_app) desktop_.remove_tool("osascript");
        testing::LogCapture capture;
        EXPECT_EQ(answer_text(call_command("send_heartbeat", state_)),
                  R"({"ok":true,"value":"Heartbeat sent"})");
        EXPECT_EQ(last_body(), c.want);
        EXPECT_TRUE(capture.records().empty());
    }
    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/ingest/heartbeat");
        EXPECT_NE(r.raw_head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(r.raw_head.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
    }
    EXPECT_EQ(queued_heartbeats(), "0");
}

// The session's figures come from the table on the real clock, so they are checked by range.
TEST_F(ManualHeartbeat, BodyWhileClockedInCountsTodaysTotals) {
    // Today's totals count only what started on the current UTC date.
    const auto now = std::chrono::system_clock::now();
    if (now - std::chrono::floor<std::chrono::days>(now) < 15min)
        GTEST_SKIP() << "too close to midnight UTC";
    testing::query_rows(
        "INSERT INTO work_sessions (started_at, is_active) VALUES "
        "(strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', '-600 seconds'), 1)");
    // 100 s of idle usage stored today.
    testing::query_rows(
        "INSERT INTO app_usage_sessions (app_name, app_id, category, start_time, end_time, "
        "duration_seconds, is_idle) VALUES ('Editor', 'e', 'NEUTRAL', "
        "strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-300 seconds'), "
        "strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-200 seconds'), 100, 1)");
    const std::regex shape(
        R"re(\{"active_time_today_seconds":(\d+),"currentApp":\{[^}]*\},"idle_time_seconds":(\d+),)re"
        R"re("idle_time_today_seconds":(\d+),"is_paused":false,)re"
        R"re("session_start_time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","status":"(\w+)",)re"
        R"re("timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","total_session_time_seconds":(\d+)\})re");
    const struct Case {
        uint64_t idle;
        const char* status;
        int64_t moved;  // idle stretch in progress counted as idle instead of active
    } cases[] = {{3, "active", 0}, {130, "idle", 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        desktop_.set_idle_seconds(c.idle);
        EXPECT_EQ(answer_text(call_command("send_heartbeat", state_)),
                  R"({"ok":true,"value":"Heartbeat sent"})");
        const std::string body = last_body();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(body, m, shape)) << body;
        const int64_t elapsed = std::stoll(m[7]);
        EXPECT_GE(elapsed, 600);
        EXPECT_LE(elapsed, 605);
        EXPECT_EQ(m[5], c.status);
        EXPECT_EQ(std::stoll(m[2]), int64_t(c.idle));
        EXPECT_NE(m[4], m[6]);  // the session's own start, not the heartbeat's time
        // 600 s of work less 100 s stored idle, less the stretch in progress.
        const int64_t active = std::stoll(m[1]);
        EXPECT_GE(active, 500 - c.moved);
        EXPECT_LE(active, 505 - c.moved);
        EXPECT_EQ(std::stoll(m[3]), 100 + c.moved);
    }
}

TEST(TodayFigures, IdleStretchInProgressMovesFromActiveToIdle) {
    const struct {
        int64_t active, idle;
        bool idle_now;
        uint64_t stretch;
        int64_t session;
        TodayFigures want;
    } cases[] = {
        {500, 100, false, 130, 600, {500, 100}},
        {500, 100, true, 130, 600, {370, 230}},
        {500, 100, true, 900, 600, {0, 600}},  // no longer than the active total
        {500, 0, true, 900, 60, {440, 60}},    // nor than the running session
        {500, 0, true, 900, -5, {500, 0}},     // a start that lies ahead of now
        {0, 0, true, 40, 60, {0, 0}},          // totals that could not be read
    };
    for (const auto& c : cases) {
        const auto got = today_figures(c.active, c.idle, c.idle_now, c.stretch, c.session);
        EXPECT_EQ(got.active_seconds, c.want.active_seconds);
        EXPECT_EQ(got.idle_seconds, c.want.idle_seconds);
    }
}

TEST_F(ManualHeartbeat, FailuresAnswerTheirTextAndQueueNothing) {
    const struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens at the address
        std::string error;
        std::string logged;  // the whole line, or its start when it ends in the client's text
    } cases[] = {
        {"accepted with 201", Answer{201}, "", ""},
        {"refused with 401", Answer{401, "no"}, "Failed to send heartbeat",
         "[ERROR] Failed to send heartbeat2: 401 Unauthorized"},
        {"refused with 503", Answer{503}, "Failed to send heartbeat",
         "[ERROR] Failed to send heartbeat2: 503 Service Unavailable"},
        {"unreachable", std::nullopt, "Network error sending heartbeat",
         "[ERROR] Error sending heartbeat: "},
        {"backend that never answers", Answer{.hang = true}, "Network error sending heartbeat",
         "[ERROR] Error sending heartbeat: "},
    };
    const std::string address = backend_.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) backend_.on("POST", "/api/ingest/heartbeat", *c.answer);
        state_->state.server_url = c.answer ? address : closed_port_url();
        testing::LogCapture capture;
        const auto started = std::chrono::steady_clock::now();
        const auto answer = call_command("send_heartbeat", state_);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        if (c.error.empty()) {
            EXPECT_EQ(answer_text(answer), R"({"ok":true,"value":"Heartbeat sent"})");
            EXPECT_TRUE(capture.records().empty());
        } else {
            EXPECT_EQ(answer_text(answer), R"({"ok":false,"error":")" + c.error + R"("})");
            capture.expect_one_record(c.logged);
        }
    }
    EXPECT_EQ(queued_heartbeats(), "0");
}

TEST_F(ManualHeartbeat, HeldSessionEdges) {
    // Every trailing "/" goes; an empty token still goes out as "Bearer " alone (HTTP drops the
    // blank that ends a field value).
    state_->state.server_url = backend_.url() + "//";
    state_->state.device_token = "";
    EXPECT_EQ(answer_text(call_command("send_heartbeat", state_)),
              R"({"ok":true,"value":"Heartbeat sent"})");
    ASSERT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(backend_.requests()[0].target, "/api/ingest/heartbeat");
    EXPECT_NE(backend_.requests()[0].raw_head.find("\r\nAuthorization: Bearer\r\n"),
              std::string::npos)
        << backend_.requests()[0].raw_head;

    // Signed out: nothing is asked or sent.
    const int osascript = desktop_.runs("osascript"), ioreg = desktop_.runs("ioreg");
    for (auto change : {+[](storage::AppState& s) { s.server_url.reset(); },
                        +[](storage::AppState& s) { s.device_token.reset(); }}) {
        const storage::AppState saved = state_->state;
        change(state_->state);
        EXPECT_EQ(answer_text(call_command("send_heartbeat", state_)),
                  R"({"ok":false,"error":"Not authenticated"})");
        state_->state = saved;
    }
    EXPECT_EQ(desktop_.runs("osascript"), osascript);
    EXPECT_EQ(desktop_.runs("ioreg"), ioreg);
    EXPECT_EQ(backend_.requests().size(), 1u);
}

}  // namespace
}  // namespace pelorin_agent::commands
