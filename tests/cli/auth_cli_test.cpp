// Sign-in, restore and sign-out end to end: headless runner processes on one home and one
// keyring, against the fake backend.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/cli_runner.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent {
namespace {

using testing::Answer;
using testing::Runner;
using utils::json::OrderedJson;

// What must never show: both parts are in every form the secrets take (raw or JSON-escaped).
constexpr const char* kPasswordMark = "pw-Secret";
constexpr const char* kTokenMark = "TOKEN-Secret";
const std::string kPassword = "pw-Secret-\"7f3a\"";
const std::string kToken = "TOKEN-Secret-91c2";

const std::string kSignedIn =
    R"({"ok":true,"value":{"is_authenticated":true,"email":"ada@example.com","device_id":"dev-1"}})";
const std::string kSignedOut =
    R"({"ok":true,"value":{"is_authenticated":false,"email":null,"device_id":null}})";

std::string login_line(const std::string& server_url) {
    OrderedJson line;
    line["cmd"] = "login";
    line["args"]["request"] = {
        {"email", "ada@example.com"}, {"password", kPassword}, {"server_url", server_url}};
    return utils::json::to_compact(line);
}

// The time a runner's log line is stamped with: "[2025-01-31 14:05:09.123] [INFO] ...", UTC.
utils::clock::UtcTime log_line_time(const std::string& line) {
    const auto stamp = utils::time_text::parse_db(line.substr(1, 23));
    EXPECT_TRUE(stamp.has_value()) << line;
    return stamp.value_or(utils::clock::UtcTime{});
}

std::string error_line(const std::string& text) {
    return utils::json::to_compact(OrderedJson{{"ok", false}, {"error", text}});
}

class SignInRunner : public testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        desktop_.add_tool("scutil", "printf 'Ada Mac\\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        signs_in();
        backend_.on("GET", "/api/auth/simple-session", Answer{200, "{}"});
    }

    void signs_in() {
        backend_.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":")" + kToken + R"("}})"});
    }

    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : backend_.requests()) n += r.path() == path;
        return n;
    }
    std::size_t events_of_type(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& r : backend_.requests()) {
            if (r.path() != "/api/ingest/events") continue;
            const auto body = utils::json::Json::parse(r.body);
            for (const auto& e : body.at("events")) n += e.at("type").get<std::string>() == type;
        }
        return n;
    }

    std::size_t token_checks() const {
        std::size_t n = 0;
        for (const auto& r : backend_.requests()) n += r.path() == "/api/auth/simple-session";
        return n;
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    testing::FakeBackend backend_;
};

TEST_F(SignInRunner, ARestartRestoresTheSessionFromTheKeychain) {
    {
        Runner first;
        ASSERT_TRUE(first.started());
        EXPECT_EQ(first.call(login_line(backend_.url() + "/")), kSignedIn);
        first.close_stdin();
        EXPECT_EQ(first.wait_for_exit(), 0);
    }
    const std::size_t before = token_checks();
    {
        Runner second;
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.call(R"({"id":2,"cmd":"get_auth_status"})"),
                  R"({"id":2,)" + kSignedIn.substr(1));
        EXPECT_GT(token_checks(), before);
        for (const auto& request : backend_.requests()) {
            if (request.path() == "/api/auth/simple-session") {
                EXPECT_EQ(request.target, "/api/auth/simple-session");
            }
        }
        EXPECT_EQ(second.call(R"({"cmd":"logout"})"), R"({"ok":true,"value":null})");
        second.close_stdin();
        EXPECT_EQ(second.wait_for_exit(), 0);
    }
    const std::size_t after_sign_out = token_checks();
    {
        Runner third;
        ASSERT_TRUE(third.started());
        EXPECT_EQ(third.call(R"({"cmd":"get_auth_status"})"), kSignedOut);
        third.close_stdin();
        EXPECT_EQ(third.wait_for_exit(), 0);
    }
    EXPECT_EQ(token_checks(), after_sign_out);
}

// The page starts the services right after the sign-in. A clock-in a few seconds later finds
// the loops alive and waiting; it must not wait for their next tick, 30 s away for the heartbeat.
TEST_F(SignInRunner, AClockInAfterTheStartSendsItsHeartbeatAndFocusEventAtOnce) {
    using namespace std::chrono_literals;
    testing::serve_the_services(backend_);
    desktop_.set_front_app("Safari", "com.apple.Safari");
    // Every loop starts after this, so none of them ticks on its own before its period is over
    // from here: a heartbeat seen earlier came from the clock-in.
    const auto before_any_loop = std::chrono::steady_clock::now();
    ::setenv("PELORIN_LOG", "pelorin_agent::sampling=debug", 1);  // each loop's check
    Runner runner;
    ::unsetenv("PELORIN_LOG");
    ASSERT_TRUE(runner.started());
    EXPECT_EQ(runner.call(login_line(backend_.url())), kSignedIn);
    EXPECT_EQ(runner.call(R"({"cmd":"start_background_services"})"), R"({"ok":true,"value":null})");
    // Past the loops' first passes, where they wait on their timers. The starts give every loop
    // but the focus one its checks at once; the focus loop's come after 2 s. A check the
    // runner stamps 4 s or more after the first is a loop's own next tick (the idle loop's at
    // 5 s, the focus loop's at 2 + 3 s), which comes after all of those.
    std::optional<utils::clock::UtcTime> first_check;
    EXPECT_TRUE(runner.wait_for_log_line(
        [&](const std::string& line) {
            if (line.find("] [DEBUG] Service check: ") == std::string::npos) return false;
            const auto stamp = log_line_time(line);
            if (!first_check) first_check = stamp;
            return stamp - *first_check >= 4s;
        },
        30s));
    EXPECT_EQ(requests_to("/api/ingest/heartbeat"), 0u);
    EXPECT_EQ(events_of_type("app_focus"), 0u);

    EXPECT_EQ(runner.call(R"({"cmd":"clock_in"})"), R"({"ok":true,"value":null})");
    const auto heartbeat_tick = before_any_loop + 30s;  // the heartbeat loop's period
    bool before_the_tick = false;
    while (std::chrono::steady_clock::now() < heartbeat_tick) {
        if (requests_to("/api/ingest/heartbeat") > 0 && events_of_type("app_focus") > 0) {
            before_the_tick = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(before_the_tick);
    EXPECT_EQ(events_of_type("clock_in"), 1u);
    EXPECT_GE(requests_to("/api/ingest/heartbeat"), 1u);
    EXPECT_GE(events_of_type("app_focus"), 1u);
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

TEST_F(SignInRunner, NoPasswordOrTokenInAnyAnswerOrLogLineWhateverFails) {
    // Every level of every module, so that nothing written anywhere escapes the search.
    ::setenv("PELORIN_LOG", "pelorin_agent=trace", 1);
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    Runner runner;
    ASSERT_TRUE(runner.started());
    const auto login_with = [&](Answer sign_in, Answer device) {
        backend_.on("POST", "/api/auth/employee-login", std::move(sign_in));
        backend_.on("POST", "/api/devices/employee-register", std::move(device));
        return runner.call(login_line(backend_.url()));
    };
    const Answer employee{200, R"({"employee":{"id":"e1"}})"};
    const Answer device{200, R"({"device":{"id":"dev-1","token":")" + kToken + R"("}})"};

    EXPECT_EQ(login_with({401, "bad password"}, device),
              error_line("Login failed (401 Unauthorized): Invalid email or password. Please "
                         "check your credentials."));
    EXPECT_EQ(login_with({422, "rejected"}, device),
              error_line("Login failed (422 Unprocessable Entity): rejected"));
    EXPECT_EQ(login_with(employee, {500, "db down"}),
              error_line("Device registration failed: db down"));
    EXPECT_EQ(login_with(employee, {200, R"({"device":{"id":"dev-1","token":""}})"}),
              error_line("Missing device token"));
    EXPECT_EQ(login_with(employee, {200, R"({"device":{"token":")" + kToken + R"("}})"}),
              error_line("Missing device ID"));
    EXPECT_EQ(login_with(employee, {.close = true})
                  .rfind(R"({"ok":false,"error":"Device registration error: )", 0),
              0u);
    EXPECT_EQ(runner.call(login_line(closed)),
              error_line("Cannot connect to server. Please check your network connection."));
    EXPECT_EQ(runner.call(login_line("ftp://127.0.0.1/"))
                  .rfind(R"({"ok":false,"error":"Network error: )", 0),
              0u);

    EXPECT_EQ(login_with(employee, device), kSignedIn);
    // A backend that cannot vouch for the token does not end the session.
    for (const Answer& check : {Answer{500, "down"}, Answer{.close = true}}) {
        backend_.on("GET", "/api/auth/simple-session", check);
        EXPECT_EQ(runner.call(R"({"cmd":"get_auth_status"})"), kSignedIn);
    }
    backend_.on("GET", "/api/auth/simple-session", Answer{401, ""});
    EXPECT_EQ(runner.call(R"({"cmd":"get_auth_status"})"), kSignedOut);

    EXPECT_EQ(login_with(employee, device), kSignedIn);
    EXPECT_EQ(runner.call(R"({"cmd":"logout"})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(runner.call(R"({"cmd":"get_auth_status"})"), kSignedOut);
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);

    bool logged_the_failed_check = false;
    for (const auto& line : runner.output()) {
        EXPECT_EQ(line.find(kPasswordMark), std::string::npos) << line;
        EXPECT_EQ(line.find(kTokenMark), std::string::npos) << line;
        logged_the_failed_check |=
            line.find("] [ERROR] Failed to validate token: ") != std::string::npos;
    }
    // The search saw log lines, not only answers.
    EXPECT_TRUE(logged_the_failed_check);
}

}  // namespace
}  // namespace pelorin_agent
