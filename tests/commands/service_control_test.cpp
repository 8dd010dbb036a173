#include "commands/service_control.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "sampling/sampling.hpp"
#include "sampling/services.hpp"
#include "storage/database.hpp"
#include "storage/work_session.hpp"
#include "support/command_call.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/loops.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using sampling::Loop;
using testing::value_text;

// 2025-03-04 09:15:02.125431 UTC
const utils::clock::UtcTime kServicesStartTime{std::chrono::seconds{1741079702} +
                                               std::chrono::microseconds{125431}};
using testing::kAllLoops;

class ServiceControl : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        ASSERT_TRUE(storage::database::init());
        testing::serve_the_services(backend_);
    }

    // Every loop a test started ends on the test's io_context, before that goes away.
    void TearDown() override {
        sampling::stop_all_background_services();
        advance(31s);
        EXPECT_TRUE(pump_until([] { return !any_loop_alive(); }));
        testing::pump_a_while(io_);
    }

    void sign_in_and_clock_in() {
        testing::publish_session(backend_.url(), "tok");
        ASSERT_TRUE(storage::work_session::start_session());
    }

    std::string call(const std::string& name) {
        return value_text(testing::call_command(io_, name));
    }

    static void set_flags(bool running, bool paused) {
        sampling::SERVICES_RUNNING = running;
        sampling::SERVICES_PAUSED = paused;
    }
    static std::pair<bool, bool> flags() {
        return {sampling::is_services_running(), sampling::is_services_paused()};
    }
    static bool any_loop_alive() {
        for (Loop loop : kAllLoops)
            if (sampling::is_loop_alive(loop)) return true;
        return false;
    }

    size_t count(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : backend_.requests()) n += r.path() == path;
        return n;
    }
    // Until every live loop is back on its timer.
    void settle() { ASSERT_TRUE(testing::settle_loops(io_, clock_)); }
    // Moves the clock a second at a time, letting every loop run to its rest.
    void advance(std::chrono::seconds total) {
        for (auto s = 0s; s < total; s += 1s) {
            clock_.advance(1s);
            settle();
        }
    }
    template <class Done>
    bool pump_until(Done done) {
        return testing::pump_until(io_, done);
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    testing::FakeBackend backend_;
    boost::asio::io_context io_;
    testing::FakeClock clock_{kServicesStartTime};
};

TEST_F(ServiceControl, StateBeforeAnyStartHasNoRunningTaskAndNoTimes) {
    testing::LogCapture capture;
    EXPECT_EQ(value_text(testing::call_command(io_, "get_background_service_state",
                                               utils::json::Json{{"ignored", 1}})),
              R"({"app_focus_running":false,"heartbeat_running":false,)"
              R"("idle_detection_running":false,"last_app_check":null,"last_heartbeat":null,)"
              R"("last_idle_check":null})");
    EXPECT_TRUE(capture.lines().empty());
}

// Each command writes its flag and leaves the other alone; only start brings up a loop.
TEST_F(ServiceControl, FlagCommandsWriteOnlyTheirFlag) {
    const struct {
        const char* command;
        bool running, paused;  // before
        bool running_after, paused_after;
    } cases[] = {
        {"stop_background_services", true, true, false, true},
        {"stop_background_services", false, false, false, false},  // nothing runs
        {"pause_background_services", true, false, true, true},
        {"pause_background_services", false, true, false, true},
        {"resume_background_services", true, true, true, false},
        // After a stop, resume restarts nothing.
        {"resume_background_services", false, true, false, false},
        // Start also ends a pause.
        {"start_background_services", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        set_flags(c.running, c.paused);
        testing::LogCapture capture;
        EXPECT_EQ(call(c.command), "null");
        EXPECT_EQ(flags(), std::make_pair(c.running_after, c.paused_after));
        const bool start = std::string(c.command) == "start_background_services";
        EXPECT_EQ(any_loop_alive(), start);
        // The started loops may log; the commands themselves never do.
        if (!start) {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

// Signed out, the started loops idle: they run but send nothing. The drain loops are the
// start-up task's, started first as in the program.
TEST_F(ServiceControl, StartWhileSignedOutStartsLoopsThatIdle) {
    boost::asio::co_spawn(io_, sampling::start_drain_loops(), boost::asio::detached);
    EXPECT_EQ(call("start_background_services"), "null");
    for (Loop loop : kAllLoops) EXPECT_TRUE(sampling::is_loop_alive(loop)) << int(loop);
    advance(31s);
    EXPECT_TRUE(backend_.requests().empty());
    for (Loop loop : kAllLoops) EXPECT_TRUE(sampling::is_loop_alive(loop)) << int(loop);
}

// A second start while the loops run adds no copy. A loop passes once at its start and once at
// its first tick, which comes at once; two copies would double that. The loops are at work, so
// they keep their phase: one heartbeat per period afterwards.
TEST_F(ServiceControl, StartingTwiceKeepsOneCopyAndTheStateShowsTheTasks) {
    sign_in_and_clock_in();
    EXPECT_EQ(call("start_background_services"), "null");
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 2; }));
    settle();
    EXPECT_EQ(count("/api/ingest/heartbeat"), 2u);
    EXPECT_EQ(call("start_background_services"), "null");
    const std::string expected =
        R"({"app_focus_running":true,"heartbeat_running":true,"idle_detection_running":true,)"
        R"("last_app_check":"2025-03-04T09:15:02.125431Z",)"
        R"("last_heartbeat":"2025-03-04T09:15:02.125431Z",)"
        R"("last_idle_check":"2025-03-04T09:15:02.125431Z"})";
    std::string state;
    ASSERT_TRUE(pump_until([&] {
        state = call("get_background_service_state");
        return state == expected;
    })) << state;
    advance(30s);
    // The heartbeats before the one at 30 s are in once it is: two at the start, no others.
    const std::string late = "\"timestamp\":\"2025-03-04T09:15:32.125Z\"";
    ASSERT_TRUE(pump_until([&] {
        const auto requests = backend_.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
            return r.path() == "/api/ingest/heartbeat" && r.body.find(late) != std::string::npos;
        });
    }));
    EXPECT_EQ(count("/api/ingest/heartbeat"), 3u);
}

// A stop ends every loop at its next pass; a resume afterwards brings none of them back.
TEST_F(ServiceControl, StopEndsTheLoopsAndResumeStartsNothing) {
    sign_in_and_clock_in();
    EXPECT_EQ(call("start_background_services"), "null");
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 1; }));
    EXPECT_EQ(call("stop_background_services"), "null");
    advance(31s);
    ASSERT_TRUE(pump_until([&] { return !any_loop_alive(); }));

    EXPECT_EQ(call("resume_background_services"), "null");
    const size_t before = backend_.requests().size();
    advance(31s);
    EXPECT_FALSE(any_loop_alive());
    EXPECT_EQ(backend_.requests().size(), before);
    EXPECT_FALSE(sampling::is_services_running());
    // The tasks have ended; the times they recorded stay.
    std::string state;
    EXPECT_TRUE(pump_until([&] {
        state = call("get_background_service_state");
        return state.starts_with(
            R"({"app_focus_running":false,"heartbeat_running":false,)"
            R"("idle_detection_running":false,"last_app_check":"2025-03-04T09:15:02.125431Z",)");
    })) << state;
}

// Paused loops go on without working; a resume lets them work again.
TEST_F(ServiceControl, PauseHoldsTheWorkAndResumeLetsItGoOn) {
    sign_in_and_clock_in();
    EXPECT_EQ(call("start_background_services"), "null");
    ASSERT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 2; }));
    settle();
    EXPECT_EQ(call("pause_background_services"), "null");
    advance(61s);
    EXPECT_EQ(count("/api/ingest/heartbeat"), 2u);
    EXPECT_TRUE(sampling::is_loop_alive(Loop::Heartbeat));
    EXPECT_EQ(call("resume_background_services"), "null");
    advance(30s);
    EXPECT_TRUE(pump_until([&] { return count("/api/ingest/heartbeat") >= 3; }));
}

}  // namespace
}  // namespace pelorin_agent::commands
