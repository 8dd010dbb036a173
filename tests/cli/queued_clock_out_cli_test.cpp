// The end of a working day that the backend never answered, through the headless runner on the
// real database and keychain: a kill -9 while its post waits keeps it, and after the restart it
// goes out once, with the time of the click, before the next day's start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pelorin_agent {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordedRequest;

constexpr const char* kClockedOut =
    R"({"ok":true,"value":{"is_active":false,"started_at":null,"current_app":"Pelorin Agent",)"
    R"("idle_time_seconds":0,"is_paused":false}})";

std::string field(const std::string& body, const char* name) {
    std::smatch m;
    const std::regex re(std::string("\"") + name + R"re(":"([^"]*)")re");
    return std::regex_search(body, m, re) ? std::string(m[1]) : "";
}

class QueuedClockOutRunner : public testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        desktop_.add_tool("scutil", "printf 'Ada Mac\\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        backend_.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
        testing::serve_the_services(backend_);
        // The backend holds the day open until it has its end.
        backend_.on("GET", "/api/devices/sessions",
                    Answer{200, R"({"sessions":[{"clockIn":"2025-03-04T08:00:00.000Z"}]})"});
        // The first clock-out is never answered.
        backend_.on("POST", "/api/ingest/events", [this](const RecordedRequest& r) {
            if (field(r.body, "type") == "clock_out" && clock_outs_.fetch_add(1) == 0)
                return Answer{.hang = true};
            return Answer{200, "{}"};
        });
    }

    // The clock events the backend received, as "type" or "type from" (the queue's envelope).
    std::vector<RecordedRequest> clock_events() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : backend_.requests()) {
            if (r.path() != "/api/ingest/events") continue;
            const std::string type = field(r.body, "type");
            if (type == "clock_in" || type == "clock_out") out.push_back(r);
        }
        return out;
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    testing::FakeBackend backend_;
    std::atomic<int> clock_outs_{0};
};

TEST_F(QueuedClockOutRunner, AClockOutCutOffByAKillGoesOutOnceAfterTheRestart) {
    {
        testing::Runner runner;
        ASSERT_TRUE(runner.started());
        ASSERT_TRUE(runner
                        .call(R"({"cmd":"login","args":{"request":{"email":"ada@example.com",)"
                              R"("password":"pw","server_url":")" +
                              backend_.url() + R"("}}})")
                        .starts_with(R"({"ok":true)"));
        ASSERT_EQ(runner.call(R"({"cmd":"clock_in"})"), R"({"ok":true,"value":null})");
        runner.send(R"({"cmd":"clock_out"})");
        ASSERT_TRUE(testing::wait_until([&] { return clock_outs_.load() == 1; }));
        ::kill(runner.pid(), SIGKILL);
    }
    EXPECT_THAT(testing::query_rows("SELECT event_type, processed, retry_count FROM event_queue "
                                    "WHERE event_type = 'clock_out'"),
                ElementsAre("clock_out|0|0"));

    testing::Runner runner;
    ASSERT_TRUE(runner.started());
    ASSERT_THAT(runner.call(R"({"cmd":"get_auth_status"})"),
                HasSubstr(R"("is_authenticated":true)"));
    // Sent at the start or by the clock-in below: before it, and once.
    const std::string view = runner.call(R"({"cmd":"get_work_session"})");
    if (clock_outs_.load() == 1) {
        EXPECT_EQ(view, kClockedOut);
    }
    ASSERT_EQ(runner.call(R"({"cmd":"clock_in"})"), R"({"ok":true,"value":null})");
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);

    const auto events = clock_events();
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> types;
    for (const auto& r : events) types.push_back(field(r.body, "type"));
    EXPECT_THAT(types, ElementsAre("clock_in", "clock_out", "clock_out", "clock_in"));
    // The live one carried no "from"; the queue's carries it, and the click's time.
    EXPECT_EQ(events[1].body.find("\"from\""), std::string::npos);
    EXPECT_EQ(field(events[2].body, "from"), "send_event_to_backend");
    EXPECT_EQ(field(events[2].body, "timestamp"), field(events[1].body, "timestamp"));
    EXPECT_EQ(events[2].header("Authorization"), "Bearer token-1");
    EXPECT_THAT(testing::query_rows("SELECT event_type, processed FROM event_queue "
                                    "WHERE event_type = 'clock_out'"),
                ElementsAre("clock_out|1"));
}

}  // namespace
}  // namespace pelorin_agent
