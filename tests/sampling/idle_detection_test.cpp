#include "sampling/idle_detection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sampling/idle_detector.hpp"
#include "sampling/power_state.hpp"
#include "sampling/sampling.hpp"
#include "sampling/service_harness.hpp"
#include "storage/app_usage.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "utils/logging.hpp"

namespace pelorin_agent::sampling {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::kServiceStart;
using testing::query_rows;
using testing::run_task;
using testing::SentEvent;
using utils::json::Json;
using utils::productivity::ProductivityCategory;
using Records = std::vector<std::string>;

// The log records without the run check's debug line of every pass.
Records records(const testing::LogCapture& capture) {
    Records out;
    for (auto& r : capture.records())
        if (r.rfind("[DEBUG] Service check:", 0) != 0) out.push_back(r);
    return out;
}

void open_tracker_session(const std::string& name) {
    ASSERT_TRUE(
        run_task(storage::app_usage::start_app_session(name, "com.example", "Active Window",
                                                       ProductivityCategory::NEUTRAL, false))
            .ok());
}

std::optional<bool> tracker_idle_flag() {
    const auto session = run_task(storage::app_usage::get_current_session());
    if (!session) return std::nullopt;
    return session->is_idle;
}

Json change_event(uint64_t idle, uint64_t threshold, bool is_idle, const std::string& time) {
    return {{"idle_time_seconds", idle},
            {"threshold_seconds", threshold},
            {"is_idle", is_idle},
            {"timestamp", time},
            {"reason", "user_activity"}};
}

Json wake_event(uint64_t seconds, const std::string& time) {
    return {{"idle_time_seconds", seconds},
            {"reason", "system_wake"},
            {"sleep_duration_seconds", seconds},
            {"timestamp", time}};
}

class IdleDetection : public testing::ServiceHarness {};

TEST_F(IdleDetection, EachChangeOfIdleStateSendsOneEvent) {
    utils::logging::init_with_filter("pelorin_agent=debug");
    open_tracker_session("Safari");
    desktop_.set_idle_seconds(10);
    testing::LogCapture capture;

    start(start_idle_detection_service());  // two passes at once: the state is only recorded
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(IDLE_STATE_INITIALIZED.load());
    EXPECT_FALSE(LAST_IDLE_STATE.load());
    EXPECT_EQ(tracker_idle_flag(), false);

    desktop_.set_idle_seconds(120);  // reaches the default threshold
    step(5s);
    EXPECT_EQ(tracker_idle_flag(), true);
    desktop_.set_idle_seconds(135);
    step(5s);
    desktop_.set_idle_seconds(3);
    step(5s);
    EXPECT_EQ(tracker_idle_flag(), false);

    const std::vector<SentEvent> expected = {
        {"idle_start", change_event(120, 120, true, "2025-03-04T09:15:07.125431+00:00")},
        {"idle_end", change_event(3, 120, false, "2025-03-04T09:15:17.125431+00:00")}};
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(records(capture), (Records{"[DEBUG] Sending idle event: idle_start (idle_time: 120s)",
                                         "[DEBUG] ✓ Idle event sent successfully",
                                         "[DEBUG] Sending idle event: idle_end (idle_time: 3s)",
                                         "[DEBUG] ✓ Idle event sent successfully"}));
    EXPECT_EQ(desktop_.runs("ioreg"), 5);  // one reading per pass
    EXPECT_EQ(run_task(get_service_state()).last_idle_check, kServiceStart + 15s);

    stop_all_background_services();
    step(5s);
    EXPECT_TRUE(ended_);
    EXPECT_EQ(run_task(get_service_state()).last_idle_check, kServiceStart + 15s);
    EXPECT_TRUE(IDLE_STATE_INITIALIZED.load());  // the end of the task leaves the flags
}

TEST_F(IdleDetection, AChangeThatCannotBeSentIsQueued) {
    backend_.on("POST", "/api/ingest/events", Answer{.close = true});
    ::setenv("PELORIN_IDLE_THRESHOLD", "30", 1);
    desktop_.set_idle_seconds(0);
    testing::LogCapture capture;
    start(start_idle_detection_service());
    desktop_.set_idle_seconds(40);
    step(5s);
    ::unsetenv("PELORIN_IDLE_THRESHOLD");

    const auto lines = records(capture);
    ASSERT_EQ(lines.size(), 1u);
    const std::string warning = "[WARN] 🔍 Failed to send idle event live, queuing for later: ";
    EXPECT_EQ(lines[0].rfind(warning, 0), 0u) << lines[0];
    EXPECT_EQ(query_rows("SELECT event_type, event_data, processed FROM event_queue"),
              std::vector<std::string>{
                  R"(idle_start|{"idle_time_seconds":40,"is_idle":true,"reason":"user_activity",)"
                  R"("threshold_seconds":30,"timestamp":"2025-03-04T09:15:07.125431+00:00"}|0)"});
}

// The steady clock stands still while the machine sleeps; only the wall clock jumps.
TEST_F(IdleDetection, AWallClockGapOfMoreThanFifteenSecondsIsAWake) {
    open_tracker_session("Mail");
    desktop_.set_idle_seconds(10);
    testing::LogCapture capture;
    start(start_idle_detection_service());

    clock_.jump_wall_clock(10s);
    step(5s);  // exactly 15 s
    EXPECT_TRUE(records(capture).empty());

    desktop_.set_idle_seconds(500);  // idle now, but the wake pass only records it
    clock_.jump_wall_clock(11s);
    step(5s);  // 16 s
    EXPECT_EQ(records(capture),
              (Records{"[WARN] ⏰ Detected large time gap of 16 seconds - system may have been "
                       "sleeping",
                       "[INFO] ☀️ System woke up after 16 seconds",
                       "[INFO] Marked previous session as idle due to system sleep: Mail (31s)"}));
    EXPECT_EQ(
        events(),
        (std::vector<SentEvent>{{"idle_end", wake_event(16, "2025-03-04T09:15:33.125431+00:00")}}));
    EXPECT_EQ(tracker_idle_flag(), std::nullopt);
    EXPECT_EQ(query_rows("SELECT app_name, duration_seconds, is_idle FROM app_usage_sessions"),
              std::vector<std::string>{"Mail|31|1"});
    EXPECT_TRUE(IDLE_STATE_INITIALIZED.load());
    EXPECT_TRUE(LAST_IDLE_STATE.load());

    step(5s);  // still idle: nothing
    desktop_.set_idle_seconds(0);
    step(5s);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(
        events()[1],
        (SentEvent{"idle_end", change_event(0, 120, false, "2025-03-04T09:15:43.125431+00:00")}));

    // A wall clock set back gives no wake, now or at the next pass.
    const size_t lines = capture.records().size();
    clock_.jump_wall_clock(-1h);
    step(5s);
    step(5s);
    EXPECT_EQ(records(capture).size(), lines);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(IdleDetection, SkippedPassesForgetTheStateAndDoNotMoveTheLastCheck) {
    desktop_.set_idle_seconds(10);
    testing::LogCapture capture;
    start(start_idle_detection_service());
    ASSERT_TRUE(IDLE_STATE_INITIALIZED.load());

    pause_all_background_services();
    step(5s);
    EXPECT_FALSE(IDLE_STATE_INITIALIZED.load());
    resume_all_background_services();
    desktop_.set_idle_seconds(500);
    step(5s);  // 10 s since the last working pass: no wake; the new state is only recorded
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(LAST_IDLE_STATE.load());
    EXPECT_EQ(run_task(get_service_state()).last_idle_check, kServiceStart + 10s);

    pause_all_background_services();
    for (int i = 0; i < 6; ++i) step(5s);
    resume_all_background_services();
    step(5s);  // 35 s since the last working pass
    EXPECT_EQ(records(capture)[0],
              "[WARN] ⏰ Detected large time gap of 35 seconds - system may have been sleeping");
    EXPECT_EQ(
        events(),
        (std::vector<SentEvent>{{"idle_end", wake_event(35, "2025-03-04T09:15:47.125431+00:00")}}));
}

TEST(IdleThreshold, OnlyAPlainUnsignedNumberCounts) {
    struct Case {
        const char* value;  // nullptr: unset
        uint64_t want;
    } cases[] = {
        {nullptr, 120},
        {"", 120},
        {"60", 60},
        {"+60", 60},
        {"0", 0},
        {" 60", 120},
        {"60 ", 120},
        {"6 0", 120},
        {"-1", 120},
        {"-0", 120},
        {"abc", 120},
        {"60s", 120},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 120},
        {"\xff", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("PELORIN_IDLE_THRESHOLD", c.value, 1);
        else
            ::unsetenv("PELORIN_IDLE_THRESHOLD");
        EXPECT_EQ(idle_detector::get_idle_threshold(), c.want);
    }
    ::unsetenv("PELORIN_IDLE_THRESHOLD");
}

TEST(IdleDetector, ToolThatCannotStartReadsZeroWithOneErrorLine) {
    testing::FakeDesktop desktop;
    desktop.set_idle_seconds(42);
    EXPECT_EQ(run_task(idle_detector::get_idle_time()), 42u);

    desktop.remove_tool("ioreg");
    {
        testing::LogCapture capture;
        EXPECT_EQ(run_task(idle_detector::get_idle_time()), 0u);
        EXPECT_EQ(capture.records(),
                  Records{"[ERROR] Failed to get idle time: Cannot start ioreg: No such file or "
                          "directory (os error 2)"});
    }
    utils::logging::init_with_filter("pelorin_agent::sampling::idle_detector=off");
    testing::LogCapture capture;
    EXPECT_EQ(run_task(idle_detector::get_idle_time()), 0u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(IdleDetector, DetailedInfoPutsTheReadingThresholdAndLastInputTogether) {
    testing::FakeClock clock(kServiceStart);
    struct Case {
        const char* threshold;         // nullptr: unset
        std::optional<uint64_t> idle;  // none: ioreg cannot be started
        std::string json;
    } cases[] = {
        {nullptr, 42,
         R"({"idle_time_seconds":42,"threshold_seconds":120,"is_idle":false,)"
         R"("last_activity_time":"2025-03-04T09:14:20.125431Z"})"},
        {"30", 30,
         R"({"idle_time_seconds":30,"threshold_seconds":30,"is_idle":true,)"
         R"("last_activity_time":"2025-03-04T09:14:32.125431Z"})"},
        {"30", 29,
         R"({"idle_time_seconds":29,"threshold_seconds":30,"is_idle":false,)"
         R"("last_activity_time":"2025-03-04T09:14:33.125431Z"})"},
        {"0", std::nullopt,
         R"({"idle_time_seconds":0,"threshold_seconds":0,"is_idle":true,)"
         R"("last_activity_time":"2025-03-04T09:15:02.125431Z"})"},
        // The largest reading the tool can give lies before the clock's range: it saturates.
        {nullptr, 18446744073u,
         R"({"idle_time_seconds":18446744073,"threshold_seconds":120,"is_idle":true,)"
         R"("last_activity_time":"1677-09-22T00:00:00Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.threshold)
            ::setenv("PELORIN_IDLE_THRESHOLD", c.threshold, 1);
        else
            ::unsetenv("PELORIN_IDLE_THRESHOLD");
        testing::FakeDesktop desktop;
        if (c.idle)
            desktop.set_idle_seconds(*c.idle);
        else
            desktop.remove_tool("ioreg");
        const auto info = run_task(idle_detector::get_detailed_idle_info());
        EXPECT_EQ(utils::json::to_compact(idle_detector::to_json(info)), c.json);
    }
    ::unsetenv("PELORIN_IDLE_THRESHOLD");
}

class PowerState : public testing::ServiceHarness {};

TEST_F(PowerState, InitWritesItsOneLine) {
    testing::LogCapture capture;
    run_task(power_state::init_power_monitoring());
    EXPECT_EQ(capture.records(), Records{"[INFO] Power state monitoring initialized"});
}

TEST_F(PowerState, WakeSendsItsEventAndClosesTheSessionAsIdle) {
    open_tracker_session("Notes");
    testing::LogCapture capture;
    run_task(power_state::handle_system_wake(0));  // no sleep: nothing at all
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(tracker_idle_flag(), false);

    clock_.advance(60s);
    run_task(power_state::handle_system_wake(60));
    EXPECT_EQ(capture.records(),
              (Records{"[INFO] ☀️ System woke up after 60 seconds",
                       "[INFO] Marked previous session as idle due to system sleep: Notes (60s)"}));
    EXPECT_EQ(
        events(),
        (std::vector<SentEvent>{{"idle_end", wake_event(60, "2025-03-04T09:16:02.125431+00:00")}}));
    EXPECT_EQ(tracker_idle_flag(), std::nullopt);
    EXPECT_TRUE(query_rows("SELECT * FROM event_queue").empty());
}

TEST_F(PowerState, RefusedWakeEventIsQueued) {
    backend_.on("POST", "/api/ingest/events", Answer{500, "boom\nFORGED"});
    testing::LogCapture capture;
    run_task(power_state::handle_system_wake(20));
    EXPECT_EQ(capture.records(),
              (Records{"[INFO] ☀️ System woke up after 20 seconds",
                       "[ERROR] Failed to send wake idle_end event: Event failed with status 500 "
                       "Internal Server Error: boom\\nFORGED"}));
    EXPECT_EQ(
        query_rows("SELECT event_type, event_data FROM event_queue"),
        std::vector<std::string>{
            R"(idle_end|{"idle_time_seconds":20,"reason":"system_wake",)"
            R"("sleep_duration_seconds":20,"timestamp":"2025-03-04T09:15:02.125431+00:00"})"});
}

TEST_F(PowerState, WakeWithoutADatabaseLogsEachFailure) {
    backend_.on("POST", "/api/ingest/events", Answer{503, ""});
    open_tracker_session("Notes");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    const std::string db_error = storage::database::get_connection().error().message();
    testing::LogCapture capture;
    run_task(power_state::handle_system_wake(20));
    EXPECT_EQ(capture.records(),
              (Records{"[INFO] ☀️ System woke up after 20 seconds",
                       "[ERROR] Failed to send wake idle_end event: Event failed with status 503 "
                       "Service Unavailable: ",
                       "[ERROR] Failed to queue wake event: " + db_error,
                       "[ERROR] Failed to update app usage after wake: " + db_error}));
}

}  // namespace
}  // namespace pelorin_agent::sampling
