#include "commands/manual_app_focus.hpp"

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

using namespace std::chrono_literals;
using testing::Answer;
using testing::answer_text;
using testing::call_command;
using testing::closed_port_url;
using testing::FakeBackend;
using utils::clock::UtcTime;

// 2025-03-04T09:00:01.234Z
const UtcTime kFocusTime{std::chrono::seconds{1741078801} + 234ms};

std::string event_body(const std::string& app_id, const std::string& name) {
    return R"({"events":[{"data":{"app_id":")" + app_id + R"(","app_name":")" + name +
           R"(","window_title":"Active Window"},"from":"send_app_focus_event",)"
           R"("timestamp":"2025-03-04T09:00:01.234Z","type":"app_focus"}]})";
}

class ManualAppFocus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        desktop_.set_front_app("Editor", "com.example.editor");
        state_ = testing::publish_session(backend_.url(), "tok-1");
        backend_.on("POST", "/api/ingest/events", Answer{200});
        api::http::set_default_deadline_for_testing(300ms);
    }
    void TearDown() override { api::http::set_default_deadline_for_testing(30s); }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    FakeBackend backend_;
    storage::AppStateHandle state_;
};

// Clocked out, services stopped: the event goes all the same, every time it is asked for.
TEST_F(ManualAppFocus, SendsTheFrontApplicationAsOneEvent) {
    sampling::stop_all_background_services();
    const struct Case {
        const char* name;
        std::string front_name, front_id;
        std::string address_suffix;
        Answer answer;
    } cases[] = {
        {"accepted", "Editor", "com.example.editor", "", Answer{200}},
        {"the same again, accepted with 204", "Editor", "com.example.editor", "/", Answer{204}},
        {"no bundle identifier", "Terminal", "", "//", Answer{200}},
    };
    testing::FakeClock clock(kFocusTime);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_.set_front_app(c.front_name, c.front_id);
        state_->state.server_url = backend_.url() + c.address_suffix;
        backend_.on("POST", "/api/ingest/events", c.answer);
        testing::LogCapture capture;
        EXPECT_EQ(answer_text(call_command("send_app_focus_event", state_)),
                  R"({"ok":true,"value":"App focus tracked: )" + c.front_name + R"("})");
        const auto requests = backend_.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(requests.back().target, "/api/ingest/events");
        EXPECT_EQ(requests.back().body, event_body(c.front_id, c.front_name));
        EXPECT_NE(requests.back().raw_head.find("\r\nContent-Type: application/json\r\n"),
                  std::string::npos);
        EXPECT_NE(requests.back().raw_head.find("\r\nAuthorization: Bearer tok-1\r\n"),
                  std::string::npos);
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_EQ(backend_.requests().size(), std::size(cases));
}

TEST_F(ManualAppFocus, FailuresAnswerTheirTextAndQueueNothing) {
    const struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens at the address
        std::string error;
        std::string logged;  // the whole line, or its start when it ends in the client's text
    } cases[] = {
        {"refused with 500", Answer{500, "boom"}, "Failed to send app focus event",
         "[ERROR] Failed to send app focus event: 500 Internal Server Error"},
        {"refused with 401", Answer{401}, "Failed to send app focus event",
         "[ERROR] Failed to send app focus event: 401 Unauthorized"},
        {"unreachable", std::nullopt, "Network error sending app focus event",
         "[ERROR] Error sending app focus event: "},
        {"backend that never answers", Answer{.hang = true},
         "Network error sending app focus event", "[ERROR] Error sending app focus event: "},
    };
    const std::string address = backend_.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) backend_.on("POST", "/api/ingest/events", *c.answer);
        state_->state.server_url = c.answer ? address : closed_port_url();
        testing::LogCapture capture;
        EXPECT_EQ(answer_text(call_command("send_app_focus_event", state_)),
                  R"({"ok":false,"error":")" + c.error + R"("})");
        capture.expect_one_record(c.logged);
    }
    EXPECT_EQ(testing::query_rows("SELECT COUNT(*) FROM event_queue")[0], "0");
}

TEST_F(ManualAppFocus, NothingIsSentWithoutASessionOrAFrontApplication) {
    const struct Case {
        const char* name;
        void (*change)(storage::AppState&);
        std::optional<std::string> front;  // none: the query finds no name
        bool tool_missing;
        std::string error;
        int osascript_runs;
    } cases[] = {
        {"no address", [](storage::AppState& s) { s.server_url.reset(); }, "Editor", false,
         "Not authenticated", 0},
        {"no token", [](storage::AppState& s) { s.device_token.reset(); }, "Editor", false,
         "Not authenticated", 0},
        {"empty name", [](storage::AppState&) {}, std::nullopt, false,
         "Could not detect current app", 2},
        {"osascript cannot start", [](storage::AppState&) {}, "Editor", true,
         "Could not detect current app", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const storage::AppState saved = state_->state;
        c.change(state_->state);
        desktop_.set_front_app(c.front, "com.example.editor");
        if (c.tool_missing) desktop_.remove_tool("osascript");
        const int runs = desktop_.runs("osascript");
        testing::LogCapture capture;
        EXPECT_EQ(answer_text(call_command("send_app_focus_event", state_)),
                  R"({"ok":false,"error":")" + c.error + R"("})");
        EXPECT_EQ(desktop_.runs("osascript") - runs, c.osascript_runs);
        EXPECT_TRUE(capture.records().empty());
        state_->state = saved;
    }
    EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace pelorin_agent::commands
