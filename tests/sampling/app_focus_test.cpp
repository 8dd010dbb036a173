#include "sampling/app_focus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sampling/sampling.hpp"
#include "sampling/service_harness.hpp"
#include "storage/app_usage.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace pelorin_agent::sampling::app_focus {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::query_rows;
using testing::run_task;
using testing::SentEvent;
using utils::json::Json;
using utils::productivity::ProductivityCategory;
using Rows = std::vector<std::string>;

SentEvent focus_event(const std::string& name, const std::string& app_id, const std::string& time) {
    return {"app_focus", Json{{"app_name", name},
                              {"app_id", app_id},
                              {"window_title", "Active Window"},
                              {"timestamp", time}}};
}

std::string current_session() {
    const auto s = run_task(storage::app_usage::get_current_session());
    if (!s) return "none";
    return s->app_name + "|" + s->app_id + "|" + std::string(to_string(s->category)) + "|" +
           (s->is_idle ? "idle" : "active");
}

Rows stored_sessions() {
    return query_rows(
        "SELECT app_name, app_id, category, is_idle FROM app_usage_sessions ORDER BY id");
}

class AppFocus : public testing::ServiceHarness {};

TEST_F(AppFocus, SessionsFollowChangesAndEveryPassReportsTheApplication) {
    ASSERT_TRUE(
        run_task(storage::app_usage::start_app_session("Mail", "com.apple.mail", "Active Window",
                                                       ProductivityCategory::NEUTRAL, false))
            .ok());
    desktop_.set_front_app("code.exe", "com.microsoft.VSCode");
    desktop_.set_idle_seconds(5);
    testing::LogCapture capture;

    start(start_sampling());
    EXPECT_EQ(desktop_.runs("osascript"), 0);  // the task waits 2 s first
    step(2s);  // two passes at once; the first always counts as a change
    EXPECT_EQ(current_session(), "code.exe|com.microsoft.VSCode|PRODUCTIVE|active");
    EXPECT_EQ(stored_sessions(), Rows{"Mail|com.apple.mail|NEUTRAL|0"});

    desktop_.set_idle_seconds(300);
    step(3s);  // same application: only the idle flag
    EXPECT_EQ(current_session(), "code.exe|com.microsoft.VSCode|PRODUCTIVE|idle");
    EXPECT_EQ(stored_sessions().size(), 1u);

    desktop_.set_front_app(std::nullopt);
    step(3s);  // nothing in front: no reading, no tracker call, no event
    EXPECT_EQ(desktop_.runs("ioreg"), 3);

    desktop_.set_front_app("code.exe", "");  // same name, other id
    desktop_.set_idle_seconds(0);
    step(3s);
    desktop_.set_front_app("Code.exe", "");  // a name differing only in case
    desktop_.set_idle_seconds(400);
    step(3s);
    EXPECT_EQ(current_session(), "Code.exe||PRODUCTIVE|idle");
    desktop_.set_front_app("Safari", "com.apple.Safari");
    desktop_.set_idle_seconds(0);
    step(3s);
    EXPECT_EQ(current_session(), "Safari|com.apple.Safari|NEUTRAL|active");

    stop_all_background_services();
    step(3s);
    ASSERT_TRUE(ended_);
    EXPECT_EQ(current_session(), "none");  // the final session is closed and stored
    EXPECT_EQ(stored_sessions(),
              (Rows{"Mail|com.apple.mail|NEUTRAL|0", "code.exe|com.microsoft.VSCode|PRODUCTIVE|1",
                    "code.exe||PRODUCTIVE|0", "Code.exe||PRODUCTIVE|1",
                    "Safari|com.apple.Safari|NEUTRAL|0"}));

    EXPECT_EQ(
        events(),
        (std::vector<SentEvent>{
            focus_event("code.exe", "com.microsoft.VSCode", "2025-03-04T09:15:04.125431+00:00"),
            focus_event("code.exe", "com.microsoft.VSCode", "2025-03-04T09:15:04.125431+00:00"),
            focus_event("code.exe", "com.microsoft.VSCode", "2025-03-04T09:15:07.125431+00:00"),
            focus_event("code.exe", "", "2025-03-04T09:15:13.125431+00:00"),
            focus_event("Code.exe", "", "2025-03-04T09:15:16.125431+00:00"),
            focus_event("Safari", "com.apple.Safari", "2025-03-04T09:15:19.125431+00:00")}));
    EXPECT_EQ(desktop_.runs("osascript"), 14);  // two queries on each of the seven passes
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(query_rows("SELECT * FROM event_queue").empty());
}

TEST_F(AppFocus, EventsTheBackendRefusesOrNeverAnswersAreQueued) {
    backend_.on_sequence("POST", "/api/ingest/events",
                         {Answer{500, "boom\r\nFORGED"}, Answer{.close = true}});
    desktop_.set_front_app("Terminal", "com.apple.Terminal");
    testing::LogCapture capture;
    start(start_sampling());
    step(2s);  // two passes: one refused, one without an answer
    step(3s);  // the backend takes this one

    const auto lines = capture.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[WARN] Failed to send app focus event live, queuing for later: Event failed with "
              "status 500 Internal Server Error: boom\\r\\nFORGED");
    EXPECT_EQ(lines[1].rfind("[WARN] Failed to send app focus event live, queuing for later: ", 0),
              0u)
        << lines[1];
    const std::string row =
        R"(app_focus|{"app_id":"com.apple.Terminal","app_name":"Terminal",)"
        R"("timestamp":"2025-03-04T09:15:04.125431+00:00","window_title":"Active Window"}|0)";
    EXPECT_EQ(query_rows("SELECT event_type, event_data, processed FROM event_queue"),
              (Rows{row, row}));
    EXPECT_EQ(events().size(), 3u);  // every attempt reached the backend
}

TEST_F(AppFocus, ShortIntervalsSampleEverySecond) {
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "", 1);
    desktop_.set_front_app("Finder", "com.apple.finder");
    start(start_sampling());
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
    step(2s);
    EXPECT_EQ(events().size(), 2u);
    step(1s);
    EXPECT_EQ(events().size(), 3u);
}

}  // namespace
}  // namespace pelorin_agent::sampling::app_focus
