#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/front_app.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/pump.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::main {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sampling::Loop;
using testing::Answer;
using testing::FakeBackend;

const std::string kNotReady =
    "[INFO] User is not authenticated or not clocked in, services will start after clock-in";
const std::string kReady =
    "[INFO] User is authenticated and clocked in, starting background services";

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(platform::kToolsVariable, std::string(platform::kChildProcessTools).c_str(), 1);
        std::filesystem::create_directories(home_.root() / "bin");
        ::setenv("PATH", (home_.root() / "bin").c_str(), 1);
    }
    template <class Done>
    bool pump_until(Done done) {
        return testing::pump_until(io_, done);
    }
    // Until the delayed start sleeps its second: the clock must not move before.
    void until_the_delayed_start_sleeps() {
        ASSERT_TRUE(pump_until([&] { return clock_.due_within(1s) == 1; }));
    }
    bool logged(const std::string& record) const {
        for (const auto& r : capture_.records())
            if (r == record) return true;
        return false;
    }
    // Each wanted record, in this order, as the start of a record (others may come between).
    void expect_in_order(const std::vector<std::string>& wanted) const {
        const auto records = capture_.records();
        size_t at = 0;
        for (const auto& w : wanted) {
            while (at < records.size() && records[at].rfind(w, 0) != 0) ++at;
            ASSERT_LT(at, records.size()) << "missing or out of order: " << w;
            ++at;
        }
    }

    testing::TempHome home_;
    asio::io_context io_;
    testing::FakeClock clock_{utils::clock::UtcTime{std::chrono::seconds{1741078800}}};
    testing::LogCapture capture_;
};

// Signed out, with a data directory that cannot be made: every step still runs, and the
// delayed start comes a second after the start-up task, after the drain loops.
TEST_F(Startup, FailedStepsAreLoggedAndTheRestRuns) {
    const auto blocker = home_.root() / "not-a-directory";
    std::ofstream(blocker) << "x";
    ::setenv("XDG_DATA_HOME", (blocker / "data").c_str(), 1);
    sampling::pause_all_background_services();

    asio::co_spawn(io_, run_startup_tasks(), asio::detached);
    ASSERT_TRUE(pump_until([&] { return sampling::is_loop_alive(Loop::Sync); }));
    until_the_delayed_start_sleeps();
    EXPECT_TRUE(sampling::is_services_running());
    EXPECT_FALSE(sampling::is_services_paused());
    EXPECT_TRUE(sampling::is_loop_alive(Loop::QueueProcessing));
    EXPECT_FALSE(logged(kNotReady));

    clock_.advance(999ms);
    io_.poll();
    EXPECT_EQ(clock_.due_within(1ms), 1u) << "the delayed start woke early";
    EXPECT_FALSE(logged(kNotReady));
    clock_.advance(1ms);
    ASSERT_TRUE(pump_until([&] { return logged(kNotReady); }));
    expect_in_order({"[ERROR] Failed to initialize database: ",
                     "[ERROR] Failed to initialize app usage database: ",
                     "[WARN] Failed to sync app rules from server, using defaults: No device token "
                     "available",
                     "[INFO] Power state monitoring initialized", kNotReady});
    EXPECT_FALSE(sampling::is_loop_alive(Loop::Heartbeat));
}

// The delayed start needs a non-empty token and an open work session.
TEST_F(Startup, DelayedStartNeedsSignInAndClockIn) {
    FakeBackend backend;
    backend.on("POST", "/api/ingest/heartbeat", Answer{200});
    backend.on("GET", "/api/ingest/jobs", Answer{200, R"({"jobs":[]})"});
    auto state = testing::publish_session(backend.url(), "");
    ASSERT_TRUE(storage::database::init());
    sampling::mark_services_running();
    struct Case {
        const char* label;
        std::string token;
        bool clocked_in;
        const std::string& line;
    } cases[] = {
        {"empty token", "", true, kNotReady},
        {"not clocked in", "tok", false, kNotReady},
        {"ready", "tok", true, kReady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        state->state.device_token = c.token;
        if (c.clocked_in)
            ASSERT_TRUE(storage::work_session::start_session());
        else
            ASSERT_TRUE(storage::work_session::end_session());
        const size_t before = capture_.records().size();
        asio::co_spawn(io_, start_services_when_ready(), asio::detached);
        until_the_delayed_start_sleeps();
        clock_.advance(1s);
        ASSERT_TRUE(pump_until([&] { return capture_.records().size() > before; }));
        EXPECT_EQ(capture_.records().at(before), c.line);
    }
    ASSERT_TRUE(pump_until([&] { return backend.requests().size() >= 2; }));
    for (Loop loop : {Loop::AppFocus, Loop::Heartbeat, Loop::IdleDetection, Loop::JobPolling})
        EXPECT_TRUE(sampling::is_loop_alive(loop)) << int(loop);
}

// Signed in, with a rules answer the reader refuses: the rules step fails as a failed sync, and
// the drain loops and the delayed start follow.
TEST_F(Startup, UnreadableRulesAnswerIsAFailedSyncAndTheRestRuns) {
    FakeBackend backend;
    backend.on("GET", "/api/app-rules", Answer{200, "[1e400]"});
    auto state = testing::publish_session(backend.url(), "tok");
    sampling::pause_all_background_services();

    asio::co_spawn(io_, run_startup_tasks(), asio::detached);
    ASSERT_TRUE(pump_until([&] { return sampling::is_loop_alive(Loop::Sync); }));
    EXPECT_TRUE(sampling::is_loop_alive(Loop::QueueProcessing));
    EXPECT_TRUE(sampling::is_services_running());
    until_the_delayed_start_sleeps();
    clock_.advance(1s);
    ASSERT_TRUE(pump_until([&] { return logged(kNotReady); }));
    expect_in_order(
        {"[WARN] Failed to sync app rules from server, using defaults: error decoding "
         "app rules: invalid JSON at byte 6: number out of range",
         "[INFO] Power state monitoring initialized", kNotReady});
}

// A step that throws is logged with its name and the steps after it run.
TEST_F(Startup, StepThatThrowsIsLoggedAndTheNextRuns) {
    std::vector<StartupStep> steps = startup_steps();
    for (auto& step : steps)
        if (step.name == "app rules")
            step.run = []() -> utils::async::Task<void> {
                co_await utils::async::sleep_for(0s);
                throw std::runtime_error("rules\n[ERROR] forged");
            };
    steps.insert(steps.begin(), StartupStep{"first", []() -> utils::async::Task<void> {
                                                throw 42;
                                                co_return;
                                            }});
    sampling::pause_all_background_services();

    asio::co_spawn(io_, run_startup_steps(std::move(steps)), asio::detached);
    ASSERT_TRUE(pump_until([&] { return sampling::is_loop_alive(Loop::Sync); }));
    EXPECT_TRUE(sampling::is_services_running());
    EXPECT_TRUE(storage::database::init());
    until_the_delayed_start_sleeps();
    clock_.advance(1s);
    ASSERT_TRUE(pump_until([&] { return logged(kNotReady); }));
    expect_in_order({"[ERROR] Start-up step first failed: unknown exception",
                     "[ERROR] Start-up step app rules failed: rules\\n[ERROR] forged",
                     "[INFO] Power state monitoring initialized", kNotReady});
    EXPECT_TRUE(std::filesystem::exists(home_.db_path()));
}

}  // namespace
}  // namespace pelorin_agent::main
