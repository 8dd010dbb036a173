#include "sampling/services.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "platform/front_app.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/loops.hpp"
#include "support/pump.hpp"
#include "support/sent_times.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::sampling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeBackend;

const utils::clock::UtcTime kStart{std::chrono::seconds{1741078800}};
using testing::kAllLoops;

// A signed-in, clocked-in user; the platform tools are missing, so no application is in front.
class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(platform::kToolsVariable, std::string(platform::kChildProcessTools).c_str(), 1);
        std::filesystem::create_directories(home_.root() / "bin");
        ::setenv("PATH", (home_.root() / "bin").c_str(), 1);
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        ASSERT_TRUE(storage::database::init());
        ASSERT_TRUE(storage::work_session::start_session());
        testing::serve_the_services(backend_);
    }
    size_t count(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : backend_.requests()) n += r.path() == path;
        return n;
    }
    template <class Done>
    bool pump_until(Done done) {
        return testing::pump_until(io_, done);
    }
    // Until every live loop is back on its timer.
    void settle() { ASSERT_TRUE(testing::settle_loops(io_, clock_)); }
    // The first start comes after the start-up task's drain loops, as in the program.
    void start_all() {
        asio::co_spawn(
            io_,
            [this]() -> utils::async::Task<void> {
                if (!started_up_) {
                    started_up_ = true;
                    mark_services_running();
                    co_await start_drain_loops();
                }
                co_await start_all_background_services();
            },
            asio::detached);
    }
    // Moves the clock a second at a time, letting every loop run to its rest.
    void advance(std::chrono::seconds total) {
        for (auto s = 0s; s < total; s += 1s) {
            clock_.advance(1s);
            settle();
        }
    }
    std::vector<std::string> heartbeat_times() const { return testing::heartbeat_times(backend_); }
    std::vector<std::string> event_times(const std::string& type) const {
        return testing::event_times(backend_, type);
    }
    BackgroundServiceState state() {
        std::optional<BackgroundServiceState> copy;
        asio::co_spawn(
            io_, [&]() -> utils::async::Task<void> { copy = co_await get_service_state(); },
            asio::detached);
        EXPECT_TRUE(pump_until([&] { return copy.has_value(); }));
        return copy.value_or(BackgroundServiceState{});
    }

    testing::TempHome home_;
    FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "tok");
    asio::io_context io_;
    testing::FakeClock clock_{kStart};
    bool started_up_ = false;
};

// The second start finds the loops at work: they keep their phase, and the drain loops it
// leaves alone. One copy of each: one heartbeat per period afterwards.
TEST_F(Services, StartingTwiceKeepsOneCopyOfEachLoop) {
    start_all();
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 2; }));
    settle();
    EXPECT_EQ(count("/api/ingest/heartbeat"), 2u);
    EXPECT_EQ(count("/api/ingest/jobs"), 2u);
    start_all();
    settle();
    for (Loop loop : kAllLoops) EXPECT_TRUE(is_loop_alive(loop)) << int(loop);
    EXPECT_EQ(count("/api/ingest/heartbeat"), 2u);
    EXPECT_EQ(count("/api/ingest/jobs"), 2u);
    EXPECT_EQ(count("/api/auth/simple-session"), 2u);
    // The heartbeats before the one at 30 s are in once it is.
    advance(30s);
    const std::string at_0 = utils::time_text::format_millis_z(kStart);
    const std::string at_30 = utils::time_text::format_millis_z(kStart + 30s);
    ASSERT_TRUE(pump_until([&] { return heartbeat_times().size() >= 3; }));
    EXPECT_EQ(heartbeat_times(), (std::vector<std::string>{at_0, at_0, at_30}));

    const BackgroundServiceState running = state();
    EXPECT_TRUE(running.app_focus_running);
    EXPECT_TRUE(running.heartbeat_running);
    EXPECT_TRUE(running.idle_detection_running);
    EXPECT_EQ(running.last_heartbeat, kStart);
    EXPECT_EQ(running.last_app_check, kStart);
    EXPECT_EQ(running.last_idle_check.has_value(), true);
}

// A stop ends every loop at its next pass; the next start brings all six back, and the drain
// loops send what was queued meanwhile.
TEST_F(Services, StartAfterAStopRestartsEveryLoopAndTheDrains) {
    start_all();
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 2; }));
    stop_all_background_services();
    advance(31s);
    ASSERT_TRUE(pump_until([&] {
        for (Loop loop : kAllLoops)
            if (is_loop_alive(loop)) return false;
        return true;
    }));
    const BackgroundServiceState stopped = state();
    EXPECT_FALSE(stopped.app_focus_running);
    EXPECT_FALSE(stopped.heartbeat_running);
    EXPECT_FALSE(stopped.idle_detection_running);
    EXPECT_EQ(stopped.last_heartbeat, kStart);  // the start time stays

    ASSERT_TRUE(storage::offline_queue::queue_heartbeat(utils::json::Json{{"queued", true}}));
    const size_t before = backend_.requests().size();
    start_all();
    ASSERT_TRUE(pump_until([&] {
        for (const auto& r : backend_.requests())
            if (r.body == R"({"queued":true})") return true;
        return false;
    }));
    for (Loop loop : kAllLoops) EXPECT_TRUE(is_loop_alive(loop)) << int(loop);
    EXPECT_GT(backend_.requests().size(), before);
    EXPECT_TRUE(state().heartbeat_running);
}

// Signed in, not clocked in: the loops run and do no work. The clock-in's start finds them alive
// and has them begin again: each its pass at once, its period counted from then, the idle
// loop's gap too (the 21 s before are no sleep). A real pause is still a wake.
TEST_F(Services, AStartThatFindsTheLoopsAliveHasThemBeginAgain) {
    ASSERT_TRUE(storage::work_session::end_session());
    std::optional<testing::FakeDesktop> desktop;
    desktop.emplace();  // on the PATH that SetUp has set
    desktop->set_front_app("Safari", "com.apple.Safari");
    testing::LogCapture capture;
    start_all();
    settle();
    advance(21s);  // past the heartbeat's tick at 0 s, before the one at 30 s
    settle();
    EXPECT_TRUE(heartbeat_times().empty());
    EXPECT_TRUE(event_times("app_focus").empty());

    ASSERT_TRUE(storage::work_session::start_session());
    start_all();
    const utils::clock::UtcTime clock_in = kStart + 21s;
    // The fake clock stands still: whatever comes, comes at once.
    ASSERT_TRUE(pump_until(
        [&] { return !heartbeat_times().empty() && !event_times("app_focus").empty(); }));
    ASSERT_TRUE(pump_until([&] { return state().last_idle_check == clock_in; }));
    settle();
    const std::string beat = utils::time_text::format_millis_z(clock_in);
    EXPECT_EQ(heartbeat_times(), (std::vector<std::string>{beat}));
    const std::string focus = utils::time_text::format_rfc3339(clock_in);
    EXPECT_EQ(event_times("app_focus"), (std::vector<std::string>{focus}));
    for (Loop loop : kAllLoops) EXPECT_TRUE(is_loop_alive(loop)) << int(loop);
    const BackgroundServiceState restarted = state();
    EXPECT_EQ(restarted.last_heartbeat, clock_in);
    EXPECT_EQ(restarted.last_app_check, clock_in);
    EXPECT_FALSE(capture.contains("time gap"));
    EXPECT_FALSE(capture.contains("System woke up"));

    // One copy, its period from the clock-in: nothing at 30 s, the next heartbeat at 51 s.
    advance(29s);
    settle();
    EXPECT_EQ(heartbeat_times().size(), 1u);
    advance(1s);
    ASSERT_TRUE(pump_until([&] { return heartbeat_times().size() >= 2; }));
    settle();
    EXPECT_EQ(heartbeat_times(),
              (std::vector<std::string>{beat, utils::time_text::format_millis_z(clock_in + 30s)}));

    ASSERT_TRUE(pump_until([&] { return state().last_idle_check == clock_in + 30s; }));
    clock_.jump_wall_clock(60s);
    advance(5s);
    EXPECT_TRUE(pump_until([&] { return capture.contains("System woke up after 65 seconds"); }));
    EXPECT_TRUE(capture.contains("Detected large time gap of 65 seconds"));
}

// Start-up's drain loops alone: starting them again while they run adds none.
TEST_F(Services, DrainLoopsStartOnce) {
    mark_services_running();
    for (int i = 0; i < 2; ++i) asio::co_spawn(io_, start_drain_loops(), asio::detached);
    ASSERT_TRUE(pump_until([&] { return count("/api/auth/simple-session") >= 2; }));
    settle();
    EXPECT_EQ(count("/api/auth/simple-session"), 2u);
    EXPECT_TRUE(is_loop_alive(Loop::QueueProcessing));
    EXPECT_TRUE(is_loop_alive(Loop::Sync));
    EXPECT_FALSE(is_loop_alive(Loop::Heartbeat));
}

// A command's start before the start-up task's leaves the drain loops to it; once started, a
// drain loop that has ended is started again by the next start.
TEST_F(Services, TheFirstStartOfTheDrainLoopsIsTheStartUpTasks) {
    asio::co_spawn(io_, start_all_background_services(), asio::detached);
    ASSERT_TRUE(pump_until([&] { return is_loop_alive(Loop::Heartbeat); }));
    settle();
    EXPECT_FALSE(is_loop_alive(Loop::QueueProcessing));
    EXPECT_FALSE(is_loop_alive(Loop::Sync));
    EXPECT_EQ(count("/api/auth/simple-session"), 0u);

    asio::co_spawn(io_, start_drain_loops(), asio::detached);
    ASSERT_TRUE(pump_until([&] { return count("/api/auth/simple-session") >= 2; }));
    settle();
    EXPECT_TRUE(is_loop_alive(Loop::QueueProcessing));
    EXPECT_TRUE(is_loop_alive(Loop::Sync));

    stop_all_background_services();
    advance(31s);
    ASSERT_TRUE(pump_until([&] {
        for (Loop loop : kAllLoops)
            if (is_loop_alive(loop)) return false;
        return true;
    }));
    asio::co_spawn(io_, start_all_background_services(), asio::detached);
    ASSERT_TRUE(pump_until([&] {
        for (Loop loop : kAllLoops)
            if (!is_loop_alive(loop)) return false;
        return true;
    }));
    settle();
}

// A heartbeat whose request hangs ends at the deadline and waits in the queue, and the loop goes
// on. A stop and a start during the hang find the loop alive, so it stays the only one; as the
// hung pass did its work, the loop keeps its phase.
TEST_F(Services, AHungHeartbeatIsQueuedAndItsLoopStaysTheOnlyOne) {
    api::http::set_default_deadline_for_testing(1s);
    backend_.on_sequence("POST", "/api/ingest/heartbeat", {Answer{.hang = true}});
    start_all();
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 1; }));
    stop_all_background_services();
    start_all();
    // The loop's next pass comes at once after the hung one's 1 s deadline; a second copy
    // would have sent twice at once from its start.
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 2; }));
    settle();
    EXPECT_EQ(count("/api/ingest/heartbeat"), 2u);
    auto queued = storage::offline_queue::get_pending_heartbeats();
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(queued->size(), 1u);

    // After the hung one, the first tick's at once; the loop's next heartbeat at 30 s, and the
    // queued one sent by the 10 s drain.
    advance(30s);
    settle();
    const std::string late = "\"timestamp\":\"2025-03-04T09:00:30.000Z\"";
    size_t late_heartbeats = 0;
    for (const auto& r : backend_.requests())
        late_heartbeats +=
            r.path() == "/api/ingest/heartbeat" && r.body.find(late) != std::string::npos;
    EXPECT_EQ(late_heartbeats, 1u);
    EXPECT_EQ(count("/api/ingest/heartbeat"), 4u);
    queued = storage::offline_queue::get_pending_heartbeats();
    ASSERT_TRUE(queued.ok());
    EXPECT_TRUE(queued->empty());
    EXPECT_TRUE(is_loop_alive(Loop::Heartbeat));
    EXPECT_TRUE(state().heartbeat_running);
}

// A start that comes right after a loop has given up its slot, before that loop's task has
// ended: the new copy runs, and the state says so (the old copy's end must not clear its flag).
TEST_F(Services, AStartRightAfterALoopGaveUpItsSlotShowsTheNewCopyRunning) {
    start_all();
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 2; }));
    bool restarted = false;
    set_loop_end_hook_for_testing([&](Loop loop) -> utils::async::Task<void> {
        if (loop != Loop::Heartbeat || restarted) co_return;
        restarted = true;
        co_await start_all_background_services();
        // Until the new copy has recorded its start.
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 1000; ++i) {
            const BackgroundServiceState now = co_await get_service_state();
            if (now.last_heartbeat == clock_.now_utc()) break;
            co_await asio::post(executor, asio::use_awaitable);
        }
    });
    stop_all_background_services();
    advance(30s);
    settle();
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(is_loop_alive(Loop::Heartbeat));
    const BackgroundServiceState now = state();
    EXPECT_EQ(now.last_heartbeat, kStart + 30s);
    EXPECT_TRUE(now.heartbeat_running);
    set_loop_end_hook_for_testing(nullptr);
}

}  // namespace
}  // namespace pelorin_agent::sampling
