#include "commands/session_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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
using testing::closed_port_url;
using testing::value_text;

using namespace std::chrono_literals;
using testing::Answer;
using testing::call_command;
using testing::FakeBackend;
using utils::clock::UtcTime;

// 2026-12-14T23:59:59.500Z
const UtcTime kLate{std::chrono::sys_days{std::chrono::December / 14 / 2026} + 23h + 59min + 59s +
                    500ms};

constexpr const char* kInactive =
    R"({"is_active":false,"started_at":null,"current_app":"Pelorin Agent",)"
    R"("idle_time_seconds":0,"is_paused":false})";

std::string active(const std::string& started_at, const std::string& app = "Editor") {
    return R"({"is_active":true,"started_at":)" + started_at + R"(,"current_app":")" + app +
           R"(","idle_time_seconds":0,"is_paused":false})";
}

class SessionStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        desktop_.set_front_app("Editor", "com.example.editor");
        state_ = testing::publish_session(backend_.url(), "tok-1");
        api::http::set_default_deadline_for_testing(300ms);
    }
    void TearDown() override { api::http::set_default_deadline_for_testing(30s); }

    void open_local_session(const std::string& started_at) {
        testing::query_rows("INSERT INTO work_sessions (started_at, is_active) VALUES ('" +
                            started_at + "', 1)");
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    FakeBackend backend_;
    storage::AppStateHandle state_;
};

TEST(WorkSessionQuery, CoversTheUtcDayToItsLastWholeSecond) {
    EXPECT_EQ(work_session_query(kLate),
              "?startDate=2026-12-14T00:00:00.000Z&endDate=2026-12-14T23:59:59.000Z");
    EXPECT_EQ(work_session_query(std::chrono::sys_days{std::chrono::January / 1 / 2027}),
              "?startDate=2027-01-01T00:00:00.000Z&endDate=2027-01-01T23:59:59.000Z");
}

TEST_F(SessionStatus, WorkSessionFromTheBackendsListOrTheLocalTable) {
    const struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens at the address
        const char* local_start;       // stored start of an open local session, or nullptr
        std::string want;
        bool warned;
    } cases[] = {
        {"second of two is open",
         Answer{200, R"({"sessions":[{"clockIn":"a","clockOut":"b"},)"
                     R"({"clockIn":"2026-12-14T08:00:00Z","clockOut":null}]})"},
         nullptr, active(R"("2026-12-14T08:00:00Z")"), false},
        {"open without clockIn", Answer{200, R"({"sessions":[{"clockOut":null,"id":1}]})"}, nullptr,
         active("null"), false},
        {"clockOut of another type", Answer{200, R"({"sessions":[{"clockIn":"x","clockOut":5}]})"},
         nullptr, active(R"("x")"), false},
        {"an element that is no object", Answer{200, R"({"sessions":[7,{"clockIn":"y"}]})"},
         nullptr, active("null"), false},
        {"clockIn of another type", Answer{200, R"({"sessions":[{"clockIn":9}]})"}, nullptr,
         active("null"), false},
        {"all closed", Answer{200, R"({"sessions":[{"clockIn":"a","clockOut":"b"}]})"},
         "2026-12-14 08:30:00.123+00:00", kInactive, false},
        {"empty list", Answer{200, R"({"sessions":[]})"}, nullptr, kInactive, false},
        {"no list", Answer{200, R"({"sessions":{"clockIn":"a"}})"}, nullptr, kInactive, false},
        {"HTML page", Answer{200, "<html>down</html>"}, "2026-12-14 08:30:00+00:00", kInactive,
         false},
        {"refused, local session", Answer{500, "boom"}, "2026-12-14 08:30:00.123+00:00",
         active(R"("2026-12-14T08:30:00.123+00:00")"), true},
        {"refused, local session in whole seconds", Answer{401}, "2026-12-14 08:30:00+00:00",
         active(R"("2026-12-14T08:30:00+00:00")"), true},
        {"refused, local session in nanoseconds", Answer{404},
         "2026-12-14 08:30:00.123456789+00:00", active(R"("2026-12-14T08:30:00.123456789+00:00")"),
         true},
        {"refused, no local session", Answer{503}, nullptr, kInactive, true},
        {"unreachable, local session", std::nullopt, "2026-12-14 06:30:00.5-02:00",
         active(R"("2026-12-14T08:30:00.500+00:00")"), true},
        {"backend that never answers", Answer{.hang = true}, "2026-12-14 08:30:00.250+00:00",
         active(R"("2026-12-14T08:30:00.250+00:00")"), true},
    };
    testing::FakeClock clock(kLate);
    const std::string address = backend_.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::query_rows("DELETE FROM work_sessions");
        if (c.local_start) open_local_session(c.local_start);
        if (c.answer) backend_.on("GET", "/api/devices/sessions", *c.answer);
        state_->state.server_url = c.answer ? address : closed_port_url();
        const auto requests_before = backend_.requests().size();
        const int runs_before = desktop_.runs("osascript");
        testing::LogCapture capture;

        const auto answer = call_command("get_work_session", state_);
        EXPECT_EQ(value_text(answer), c.want);
        const bool is_active = c.want != kInactive;
        EXPECT_EQ(desktop_.runs("osascript") - runs_before, is_active ? 2 : 0);
        const auto records = capture.records();
        const std::string warning =
            "[WARN] Failed to fetch work session from backend, using local state";
        EXPECT_EQ(records,
                  c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
        if (c.answer) {
            const auto requests = backend_.requests();
            ASSERT_EQ(requests.size(), requests_before + 1);
            EXPECT_EQ(requests.back().target,
                      "/api/devices/sessions?startDate=2026-12-14T00:00:00.000Z"
                      "&endDate=2026-12-14T23:59:59.000Z");
            EXPECT_EQ(requests.back().method, "GET");
            EXPECT_EQ(requests.back().body, "");
            EXPECT_NE(requests.back().raw_head.find("\r\nAuthorization: Bearer tok-1\r\n"),
                      std::string::npos);
        }
    }
}

TEST_F(SessionStatus, WorkSessionWithoutAHeldSessionAsksNobody) {
    open_local_session("2026-12-14 08:30:00+00:00");
    backend_.on("GET", "/api/devices/sessions", Answer{200, R"({"sessions":[{"clockIn":"a"}]})"});
    const struct {
        const char* name;
        void (*change)(storage::AppState&);
    } cases[] = {
        {"no address", [](storage::AppState& s) { s.server_url.reset(); }},
        {"no token", [](storage::AppState& s) { s.device_token.reset(); }},
        {"no employee id", [](storage::AppState& s) { s.employee_id.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const storage::AppState saved = state_->state;
        c.change(state_->state);
        EXPECT_EQ(value_text(call_command("get_work_session", state_)), kInactive);
        state_->state = saved;
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(desktop_.runs("osascript"), 0);
}

TEST_F(SessionStatus, WorkSessionFrontApplicationAndAddressEdges) {
    backend_.on("GET", "/api/devices/sessions", Answer{200, R"({"sessions":[{"clockIn":"a"}]})"});
    state_->state.server_url = backend_.url() + "//";
    desktop_.set_front_app(std::nullopt);
    EXPECT_EQ(value_text(call_command("get_work_session", state_)),
              active(R"("a")", "Pelorin Agent"));
    ASSERT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(backend_.requests()[0].path(), "/api/devices/sessions");
}

TEST_F(SessionStatus, RecentSessionsPassedThroughOrEmptyOnFailure) {
    const std::string empty = R"({"sessions":[]})";
    const struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens at the address
        std::string want;
        std::string logged;  // the error line, or its start when it ends in the client's text
    } cases[] = {
        {"an object, keys sorted",
         Answer{200, R"({"sessions":[{"id":"s1","duration":5,"date":"d"}],"b":1,"a":null})"},
         R"({"a":null,"b":1,"sessions":[{"date":"d","duration":5,"id":"s1"}]})", ""},
        {"any other shape", Answer{201, R"([1,"two"])"}, R"([1,"two"])", ""},
        {"an object without sessions", Answer{200, R"({"other":true})"}, R"({"other":true})", ""},
        {"HTML page", Answer{200, "<html>down</html>"}, empty,
         "[ERROR] Failed to parse sessions response: "},
        {"refused", Answer{500, "boom"}, empty,
         "[ERROR] API request failed with status: 500 Internal Server Error"},
        {"not found", Answer{404}, empty, "[ERROR] API request failed with status: 404 Not Found"},
        {"unreachable", std::nullopt, empty, "[ERROR] Failed to fetch sessions from API: "},
        {"backend that never answers", Answer{.hang = true}, empty,
         "[ERROR] Failed to fetch sessions from API: "},
    };
    const std::string address = backend_.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) backend_.on("GET", "/api/employees/sessions/recent", *c.answer);
        state_->state.server_url = c.answer ? address : closed_port_url();
        testing::LogCapture capture;
        EXPECT_EQ(value_text(call_command("get_recent_sessions", state_)), c.want);
        capture.expect_one_record(c.logged);
    }
    EXPECT_EQ(desktop_.runs("osascript"), 0);
}

TEST_F(SessionStatus, RecentSessionsJoinTheAddressAsItStands) {
    backend_.on("GET", "//api/employees/sessions/recent", Answer{200, R"({"sessions":[]})"});
    state_->state.server_url = backend_.url() + "/";
    EXPECT_EQ(value_text(call_command("get_recent_sessions", state_)), R"({"sessions":[]})");
    ASSERT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(backend_.requests()[0].target, "//api/employees/sessions/recent");
    EXPECT_NE(backend_.requests()[0].raw_head.find("\r\nAuthorization: Bearer tok-1\r\n"),
              std::string::npos);

    for (auto change : {+[](storage::AppState& s) { s.server_url.reset(); },
                        +[](storage::AppState& s) { s.device_token.reset(); }}) {
        const storage::AppState saved = state_->state;
        change(state_->state);
        EXPECT_EQ(value_text(call_command("get_recent_sessions", state_)),
                  "error: Not authenticated");
        state_->state = saved;
    }
    EXPECT_EQ(backend_.requests().size(), 1u);
}

TEST_F(SessionStatus, TrackingStatusFromMemoryOnly) {
    const struct {
        std::optional<std::string> token;
        bool paused;
        const char* want;
    } cases[] = {
        {std::nullopt, false,
         R"({"is_tracking":false,"is_paused":false,"current_app":"Pelorin Agent",)"
         R"("idle_time_seconds":0})"},
        {"", false,
         R"({"is_tracking":true,"is_paused":false,"current_app":"Pelorin Agent",)"
         R"("idle_time_seconds":0})"},
        {"tok-1", true,
         R"({"is_tracking":true,"is_paused":true,"current_app":"Pelorin Agent",)"
         R"("idle_time_seconds":0})"},
    };
    // The services' own pause flag is another matter.
    sampling::pause_all_background_services();
    for (const auto& c : cases) {
        state_->state.device_token = c.token;
        state_->state.is_paused = c.paused;
        EXPECT_EQ(value_text(call_command("get_tracking_status", state_)), c.want);
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(desktop_.runs("osascript"), 0);
}

}  // namespace
}  // namespace pelorin_agent::commands
