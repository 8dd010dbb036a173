#include "sampling/sampling.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "storage/database.hpp"
#include "storage/storage.hpp"
#include "storage/work_session.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::sampling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_task;

// A signed-in, clocked-in user on a fresh database, with the services marked running.
class Supervisor : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        state_ = std::make_shared<storage::SharedAppState>();
        storage::set_global_app_state(state_);
        sign_in("token-1");
        ASSERT_TRUE(storage::work_session::start_session());
        mark_services_running();
    }
    void sign_in(std::string token) {
        state_->state.device_token = std::move(token);
        state_->state.server_url = "http://127.0.0.1:1";
    }

    testing::TempHome home_;
    storage::AppStateHandle state_;
};

TEST_F(Supervisor, RunCheckNeedsAllFourConditions) {
    EXPECT_TRUE(run_task(should_services_run()));

    pause_all_background_services();
    EXPECT_FALSE(run_task(should_services_run()));
    resume_all_background_services();
    EXPECT_TRUE(run_task(should_services_run()));

    stop_all_background_services();
    EXPECT_FALSE(run_task(should_services_run()));
    mark_services_running();

    sign_in("");
    EXPECT_FALSE(run_task(is_authenticated()));
    EXPECT_FALSE(run_task(should_services_run()));
    state_->state.device_token.reset();
    EXPECT_FALSE(run_task(should_services_run()));
    sign_in("token-1");

    ASSERT_TRUE(storage::work_session::end_session());
    EXPECT_FALSE(run_task(is_clocked_in()));
    EXPECT_FALSE(run_task(should_services_run()));
}

TEST_F(Supervisor, UnreadableDatabaseCountsAsNotClockedInSilently) {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    testing::LogCapture capture;
    EXPECT_FALSE(run_task(is_clocked_in()));
    EXPECT_FALSE(run_task(should_services_run()));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Supervisor, RunCheckDebugLineOnlyWhenAdmitted) {
    {
        testing::LogCapture capture;
        EXPECT_TRUE(run_task(should_services_run()));
        EXPECT_TRUE(capture.lines().empty());
    }
    utils::logging::init_with_filter("pelorin_agent::sampling=debug");
    testing::LogCapture capture;
    sign_in("");
    pause_all_background_services();
    EXPECT_FALSE(run_task(should_services_run()));
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[DEBUG] Service check: auth=false, clocked_in=true, "
                                       "running=true, paused=true, should_run=false"});
}

TEST(RunFlags, WritersTouchOnlyTheirFlag) {
    EXPECT_FALSE(is_services_running());
    EXPECT_FALSE(is_services_paused());
    pause_all_background_services();
    mark_services_running();  // a start clears a pause
    EXPECT_TRUE(is_services_running());
    EXPECT_FALSE(is_services_paused());
    pause_all_background_services();
    stop_all_background_services();
    EXPECT_FALSE(is_services_running());
    EXPECT_TRUE(is_services_paused());
    resume_all_background_services();
    EXPECT_FALSE(is_services_running());
    EXPECT_FALSE(is_services_paused());
}

TEST(ServiceState, StartsEmptyAndSerialisesInFieldOrder) {
    EXPECT_EQ(utils::json::to_compact(to_json(run_task(get_service_state()))),
              R"({"app_focus_running":false,"heartbeat_running":false,)"
              R"("idle_detection_running":false,"last_app_check":null,"last_heartbeat":null,)"
              R"("last_idle_check":null})");
    const utils::clock::UtcTime t{std::chrono::seconds{1741079702} + 125ms};
    run_task(update_service_state([&](BackgroundServiceState& s) {
        s.heartbeat_running = true;
        s.last_heartbeat = t;
    }));
    const auto json = to_json(run_task(get_service_state()));
    EXPECT_EQ(json["heartbeat_running"], true);
    EXPECT_EQ(json["last_heartbeat"], "2025-03-04T09:15:02.125Z");
    EXPECT_EQ(json["last_app_check"], nullptr);
}

TEST(ServicePeriod, ShortPeriodsWhenTheVariableHoldsValidText) {
    struct Case {
        const char* value;  // nullptr: unset
        std::chrono::seconds want;
    } cases[] = {{nullptr, 30s}, {"", 10s}, {"1", 10s}, {"yes please", 10s}, {"\xFF", 30s}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("PELORIN_DEV_SHORT_INTERVALS", c.value, 1);
        else
            ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        EXPECT_EQ(service_period(30s, 10s), c.want) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
}

// The loop on a fake clock: passes at 0 s, again at once, then one per period; a stop ends it
// at its next check and frees its slot.
TEST_F(Supervisor, LoopRunsOnItsScheduleAndEndsAfterAStop) {
    asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{});
    int passes = 0;
    bool ended = false;
    ASSERT_TRUE(claim_loop(Loop::Heartbeat));
    EXPECT_FALSE(claim_loop(Loop::Heartbeat));  // one copy at a time
    asio::co_spawn(
        io,
        [&]() -> utils::async::Task<void> {
            co_await run_service_loop({Loop::Heartbeat, 30s,
                                       [&]() -> utils::async::Task<void> {
                                           ++passes;
                                           co_return;
                                       },
                                       nullptr});
            ended = true;
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(passes, 2);
    clock.advance(29s);
    io.poll();
    EXPECT_EQ(passes, 2);
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(passes, 3);

    pause_all_background_services();
    clock.advance(30s);
    io.poll();
    EXPECT_EQ(passes, 3);
    EXPECT_FALSE(ended);

    stop_all_background_services();
    EXPECT_TRUE(is_loop_alive(Loop::Heartbeat));
    clock.advance(30s);
    io.poll();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(is_loop_alive(Loop::Heartbeat));
    EXPECT_TRUE(claim_loop(Loop::Heartbeat));
}

TEST_F(Supervisor, SkippedPassesRunTheSkipHook) {
    asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{});
    int passes = 0, skipped = 0;
    pause_all_background_services();
    asio::co_spawn(io,
                   run_service_loop({Loop::IdleDetection, 5s,
                                     [&]() -> utils::async::Task<void> {
                                         ++passes;
                                         co_return;
                                     },
                                     [&] { ++skipped; }}),
                   asio::detached);
    io.poll();
    EXPECT_EQ(skipped, 2);
    resume_all_background_services();
    clock.advance(5s);
    io.poll();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(skipped, 2);
    stop_all_background_services();
    clock.advance(5s);
    io.poll();
    EXPECT_EQ(clock.sleeping(), 0u);
}

// A start that lands between a loop's "stopped" check and its exit must not leave the
// services without a loop: the ending loop takes its slot back and goes on. A loop that ends
// clears its running flag together with its slot; one that goes on keeps it.
TEST(LoopSlots, AStartDuringTheExitKeepsOneLoop) {
    for (Loop loop : {Loop::Sync, Loop::Heartbeat}) {
        SCOPED_TRACE(int(loop));
        const bool tracked = running_flag(loop) != nullptr;
        run_task(
            update_service_state([](BackgroundServiceState& s) { s.heartbeat_running = true; }));
        ASSERT_TRUE(claim_loop(loop));
        stop_all_background_services();
        mark_services_running();         // the start came in after the check ...
        EXPECT_FALSE(claim_loop(loop));  // ... found the slot taken ...
        EXPECT_TRUE(run_task(release_loop_or_continue(loop)));  // ... so the old loop goes on
        EXPECT_TRUE(is_loop_alive(loop));
        EXPECT_TRUE(run_task(get_service_state()).heartbeat_running);

        stop_all_background_services();
        EXPECT_FALSE(run_task(release_loop_or_continue(loop)));  // plain stop: the loop ends
        EXPECT_FALSE(is_loop_alive(loop));
        EXPECT_EQ(run_task(get_service_state()).heartbeat_running, !tracked);
    }
}

}  // namespace
}  // namespace pelorin_agent::sampling
