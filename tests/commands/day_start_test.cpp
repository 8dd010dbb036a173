// A day begins as the page begins it: the sign-in, the clock-in, then the start command and the
// page's status check, each of which starts the services. The loops the sign-in started do
// their first work at once at the clock-in; the starts after it change nothing.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "sampling/sampling.hpp"
#include "sampling/services.hpp"
#include "storage/database.hpp"
#include "storage/storage.hpp"
#include "support/command_call.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"
#include "support/loops.hpp"
#include "support/sent_times.hpp"
#include "support/temp_home.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using sampling::Loop;
using testing::Answer;
using testing::kAllLoops;
using utils::clock::UtcTime;

// 2025-03-04 09:15:02 UTC
const UtcTime kDayStartTime{std::chrono::seconds{1741079702}};

class DayStart : public testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        ASSERT_TRUE(storage::database::init());
        storage::set_global_app_state(state_);
        desktop_.add_tool("scutil", "printf 'Ada Mac\\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        desktop_.set_front_app("Editor", "org.example.Editor");
        backend_.on("POST", "/api/auth/employee-login",
                    Answer{200, R"({"employee":{"id":"emp-1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":"tok-1"}})"});
        testing::serve_the_services(backend_);
        // The start-up task's drain loops, running before any command as in the program.
        sampling::mark_services_running();
        boost::asio::co_spawn(io_, sampling::start_drain_loops(), boost::asio::detached);
        // A poll carries no time of its own: the backend notes the clock's.
        backend_.on("GET", "/api/ingest/jobs", [this](const testing::RecordedRequest&) {
            std::lock_guard lock(m_);
            polls_.push_back(utils::clock::now_utc());
            return Answer{200, R"({"jobs":[]})"};
        });
    }

    // Stopped, every loop ends at its next tick, before the io_context goes.
    void TearDown() override {
        if (!IsSkipped()) {
            sampling::stop_all_background_services();
            clock_.advance(1h);
            EXPECT_TRUE(run_until([] {
                for (Loop loop : kAllLoops)
                    if (sampling::is_loop_alive(loop)) return false;
                return true;
            }));
        }
        KeychainTest::TearDown();
    }

    // Runs the test's io_context until `done` holds; bounded for a fault only.
    template <class Done>
    bool run_until(Done done) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            if (io_.stopped()) io_.restart();
            io_.run_for(5ms);
        }
        return done();
    }

    std::string call(const std::string& name, Json args = Json::object()) {
        std::vector<Result<OrderedJson>> answers;
        EXPECT_TRUE(dispatch_command(name, std::move(args), {state_, io_.get_executor()},
                                     [&](Result<OrderedJson> r) { answers.push_back(r); }));
        EXPECT_TRUE(run_until([&] { return !answers.empty(); })) << name;
        return answers.empty() ? "no answer" : testing::value_text(answers.front());
    }

    // The times at which each service did its work, in the order sent.
    std::vector<std::string> heartbeats() const { return testing::heartbeat_times(backend_); }
    std::vector<std::string> focus_events() const {
        return testing::event_times(backend_, "app_focus");
    }
    std::vector<std::string> polls() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const UtcTime t : polls_) out.push_back(utils::time_text::format_rfc3339(t));
        return out;
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    testing::FakeBackend backend_;
    storage::AppStateHandle state_ = std::make_shared<storage::SharedAppState>();
    boost::asio::io_context io_;
    testing::FakeClock clock_{kDayStartTime};
    std::mutex m_;
    std::vector<UtcTime> polls_;
};

std::size_t count_of(const std::vector<std::string>& times, const std::string& time) {
    return std::size_t(std::count(times.begin(), times.end(), time));
}

bool any_after(const std::vector<std::string>& times, const std::string& first) {
    return std::any_of(times.begin(), times.end(), [&](const auto& t) { return t != first; });
}

TEST_F(DayStart, TheClockInSendsEachServiceOnceAndTheLaterStartsNothing) {
    EXPECT_EQ(call("login", Json{{"request",
                                  {{"email", "ada@example.com"},
                                   {"password", "pw"},
                                   {"server_url", backend_.url()}}}}),
              R"({"is_authenticated":true,"email":"ada@example.com","device_id":"dev-1"})");
    // The sign-in's loops, not clocked in, do nothing and sleep: each of the six on the clock.
    const auto settled = [&] { return clock_.sleeping() >= std::size(kAllLoops); };
    ASSERT_TRUE(run_until(settled));
    clock_.advance(21s);  // before the heartbeat's next tick, after the others'
    ASSERT_TRUE(run_until(settled));
    EXPECT_TRUE(heartbeats().empty());
    EXPECT_TRUE(focus_events().empty());
    EXPECT_TRUE(polls().empty());

    const UtcTime clock_in = kDayStartTime + 21s;
    EXPECT_EQ(call("clock_in"), "null");
    EXPECT_EQ(call("start_background_services"), "null");
    EXPECT_EQ(call("get_auth_status"),
              R"({"is_authenticated":true,"email":"ada@example.com","device_id":"dev-1"})");

    // At once: the clock still stands at the clock-in.
    ASSERT_TRUE(run_until([&] {
        return !heartbeats().empty() && !focus_events().empty() && !polls().empty();
    })) << heartbeats().size()
        << " heartbeats, " << focus_events().size() << " focus events, " << polls().size()
        << " polls";
    // Each loop's next work comes a period later; what came at the clock-in came before it.
    clock_.advance(30s);
    const std::string beat = utils::time_text::format_millis_z(clock_in);
    const std::string at_clock_in = utils::time_text::format_rfc3339(clock_in);
    ASSERT_TRUE(run_until([&] {
        return any_after(heartbeats(), beat) && any_after(focus_events(), at_clock_in) &&
               any_after(polls(), at_clock_in);
    })) << heartbeats().size()
        << " " << focus_events().size() << " " << polls().size();
    EXPECT_EQ(count_of(heartbeats(), beat), 1u);
    EXPECT_EQ(count_of(focus_events(), at_clock_in), 1u);
    EXPECT_EQ(count_of(polls(), at_clock_in), 1u);
}

}  // namespace
}  // namespace pelorin_agent::commands
