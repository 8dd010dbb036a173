// Sign-in, session restore and sign-out through the dispatcher, against the fake backend and the
// real keychain.
#include "commands/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "commands/backend_request.hpp"
#include "platform/credential_store.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/silent_listener.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using storage::AppState;
using storage::secure_store::SessionData;
using testing::Answer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using ::testing::StartsWith;
namespace store = storage::secure_store;

const std::string kPassword = "pw-Secret-\"7f3a\"";
const std::string kToken = "TOKEN-Secret-91c2";
const std::string kSignedOut = R"({"is_authenticated":false,"email":null,"device_id":null})";
const std::string kSignedIn =
    R"({"is_authenticated":true,"email":"ada@example.com","device_id":"dev-1"})";
// A session from before the call under test.
const SessionData kEarlier{"OLD-TOKEN", "old@example.com", "old-dev", "https://old.example/",
                           "old-emp"};

std::string text_of(const Result<OrderedJson>& answer) {
    return answer ? utils::json::to_compact(*answer) : "error: " + answer.error().message();
}

Json login_args(const std::string& server_url, const std::string& email = "ada@example.com") {
    return Json{
        {"request", {{"email", email}, {"password", kPassword}, {"server_url", server_url}}}};
}

std::string device_reply(const std::string& id, const std::string& token) {
    return Json{{"device", {{"id", id}, {"token", token}, {"name", "ignored"}}}}.dump();
}

AppState as_state(const SessionData& session, bool paused = false) {
    return {session.device_token, session.device_id,   session.email,
            session.server_url,   session.employee_id, paused};
}

// The six fields in one line, so a mismatch shows them all.
std::string describe(const AppState& s) {
    const auto text = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : "-"; };
    return text(s.device_token) + " " + text(s.device_id) + " " + text(s.email) + " " +
           text(s.server_url) + " " + text(s.employee_id) + (s.is_paused ? " paused" : "");
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool services_started() {
    return eventually([] { return sampling::is_loop_alive(sampling::Loop::AppFocus); });
}

bool services_not_started() {
    // Sound code starts nothing here: the pause can miss a wrong start, never fail a right one.
    std::this_thread::sleep_for(300ms);
    return !sampling::is_loop_alive(sampling::Loop::AppFocus) && !sampling::SERVICES_RUNNING.load();
}

class AuthCommands : public testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(storage::database::init());
        storage::set_global_app_state(state_);
        desktop_.add_tool("scutil", "printf ' Ada Mac \\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        backend_.on("POST", "/api/auth/employee-login",
                    Answer{200, R"({"employee":{"id":"emp-1","name":"Ada"},"token":"unused"})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, device_reply("dev-1", kToken)});
        backend_.on("GET", "/api/auth/simple-session", Answer{200, "{}"});
    }

    void TearDown() override {
        // Whatever happened, no secret reached a log line.
        for (const auto& line : log_.lines()) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_EQ(line.find("OLD-TOKEN"), std::string::npos) << line;
        }
        api::http::set_default_deadline_for_testing(30s);
        end_services();
        KeychainTest::TearDown();
    }

    // The services a command started must be over before the process's static objects go:
    // stopped and signed out, each loop wakes on the fake clock, finds nothing to do and ends.
    void end_services() {
        sampling::stop_all_background_services();
        hold(AppState{});
        using sampling::Loop;
        const auto any_alive = [] {
            for (Loop loop : {Loop::AppFocus, Loop::Heartbeat, Loop::IdleDetection,
                              Loop::JobPolling, Loop::QueueProcessing, Loop::Sync})
                if (sampling::is_loop_alive(loop)) return true;
            return false;
        };
        const bool ended = eventually([&] {
            clock_.advance(1h);
            return !any_alive();
        });
        EXPECT_TRUE(ended) << "a service loop did not end";
        if (!ended) runtime_.stop();
        runtime_.join();
    }

    std::future<Result<OrderedJson>> start(const std::string& name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
        auto future = promise->get_future();
        const bool handled = dispatch_command(
            name, std::move(args), {state_, runtime_.get_executor()},
            [promise](Result<OrderedJson> r) { promise->set_value(std::move(r)); });
        EXPECT_TRUE(handled) << name;
        return future;
    }
    static Result<OrderedJson> answer_of(std::future<Result<OrderedJson>>& future) {
        if (future.wait_for(20s) != std::future_status::ready) return Error("no answer in time");
        return future.get();
    }
    std::string call(const std::string& name, Json args = Json::object()) {
        auto future = start(name, std::move(args));
        return text_of(answer_of(future));
    }

    AppState held() { return testing::run_task(copy_app_state(state_)); }
    void hold(AppState state) {
        testing::run_task(
            [](storage::AppStateHandle handle, AppState value) -> utils::async::Task<void> {
                auto guard = co_await handle->mutex.lock();
                handle->state = std::move(value);
            }(state_, std::move(state)));
    }

    static void keep(const SessionData& session) {
        ASSERT_TRUE(store::store_session_data(session));
        ASSERT_TRUE(store::store_device_token(session.device_token));
    }
    static std::optional<SessionData> kept_record() {
        auto record = store::get_session_data();
        EXPECT_TRUE(record.ok());
        return record ? *record : std::nullopt;
    }
    static std::optional<std::string> kept_token() {
        auto token = platform::credential_store::get(store::kService, store::kDeviceTokenAccount);
        EXPECT_TRUE(token.ok());
        return token ? *token : std::nullopt;
    }

    std::vector<std::string> records_since(std::size_t mark) const {
        auto records = log_.records();
        records.erase(records.begin(), records.begin() + std::ptrdiff_t(mark));
        return records;
    }

    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (auto& r : backend_.requests())
            if (r.path() == path) found.push_back(r);
        return found;
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    testing::FakeBackend backend_;
    testing::LogCapture log_;
    storage::AppStateHandle state_ = std::make_shared<storage::SharedAppState>();
    // The commands' runtime, and the services'; their sleeps wait on the fake clock.
    boost::asio::thread_pool runtime_{4};
    testing::FakeClock clock_{utils::clock::now_utc()};
};

// ---- sign-in ---------------------------------------------------------------------------------

// A clock-out waiting from the sign-in before goes out under that sign-in's token or not at all.
TEST_F(AuthCommands, ASignInWithAnotherTokenTriesAWaitingClockOutOnceUnderTheOldOne) {
    const struct {
        std::string held_token;
        Answer events;
        size_t sent;       // clock-outs the backend got so far
        const char* rows;  // processed|retry_count of the clock-out row afterwards
        size_t warnings;   // so far
    } cases[] = {
        {"OLD-TOKEN", Answer{200, "{}"}, 1, "1|0", 0},
        {"OLD-TOKEN", Answer{503, "down"}, 2, "0|3", 1},
        {kToken, Answer{200, "{}"}, 2, "0|0", 1},  // the same token again: it waits on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held_token) + " " + std::to_string(c.events.status));
        testing::query_rows("DELETE FROM event_queue");
        testing::query_rows("DELETE FROM sqlite_sequence");
        ASSERT_TRUE(storage::offline_queue::queue_event_at(
            "clock_out", Json{{"source", "desktop_agent"}}, utils::clock::now_utc()));
        backend_.on("POST", "/api/ingest/events", c.events);
        hold(AppState{c.held_token, "old-dev", "old@example.com", backend_.url(), "old-emp"});
        EXPECT_EQ(call("login", login_args(backend_.url())), kSignedIn);
        const auto sent = requests_to("/api/ingest/events");
        size_t clock_outs = 0;
        for (const auto& r : sent) {
            if (r.body.find(R"("type":"clock_out")") == std::string::npos) continue;
            ++clock_outs;
            EXPECT_EQ(r.header("Authorization"), "Bearer OLD-TOKEN");
        }
        EXPECT_EQ(clock_outs, c.sent);
        EXPECT_THAT(testing::query_rows("SELECT processed, retry_count FROM event_queue"),
                    ElementsAre(c.rows));
        size_t warnings = 0;
        for (const auto& r : log_.records())
            warnings += r.starts_with("[WARN] Sign in: Dropped queued clock out 1: ");
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(AuthCommands, SignInSendsTwoExactRequestsAndKeepsTheSession) {
    AppState before;
    before.is_paused = true;
    hold(before);
    const std::string server_url = backend_.url() + "//";
    EXPECT_EQ(call("login", login_args(server_url)), kSignedIn);

    const auto sign_in = requests_to("/api/auth/employee-login");
    const auto registration = requests_to("/api/devices/employee-register");
    ASSERT_EQ(sign_in.size(), 1u);
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(sign_in[0].method, "POST");
    EXPECT_EQ(sign_in[0].target, "/api/auth/employee-login");
    EXPECT_EQ(sign_in[0].body, R"({"email":"ada@example.com","password":"pw-Secret-\"7f3a\""})");
    EXPECT_EQ(registration[0].method, "POST");
    EXPECT_EQ(registration[0].target, "/api/devices/employee-register");
    EXPECT_EQ(registration[0].body,
              R"({"appVersion":"1.0.0","deviceName":"Ada Mac","employeeId":"emp-1",)"
              R"("osVersion":"macOS 14.2.1","platform":"macOS"})");
    for (const auto& request : {sign_in[0], registration[0]}) {
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
    }

    // The address is kept as it came, trailing "/" and all; is_paused is not the sign-in's.
    const SessionData session{kToken, "ada@example.com", "dev-1", server_url, "emp-1"};
    EXPECT_EQ(describe(held()), describe(as_state(session, true)));
    EXPECT_EQ(kept_record(), session);
    EXPECT_EQ(kept_token(), kToken);
    EXPECT_TRUE(services_started());
    EXPECT_THAT(log_.records(),
                ::testing::Not(::testing::Contains(StartsWith("[WARN] Failed to"))));
}

TEST_F(AuthCommands, SignInRequestFromAnArrayOrWithExtraKeysButNotWithoutItsAddress) {
    EXPECT_EQ(call("login", Json{{"request", {"ada@example.com", kPassword, backend_.url()}}}),
              kSignedIn);
    EXPECT_EQ(call("login", Json{{"request",
                                  {{"email", "ada@example.com"},
                                   {"password", kPassword},
                                   {"server_url", backend_.url()},
                                   {"remember", true}}}}),
              kSignedIn);
    const std::size_t sent = requests_to("/api/auth/employee-login").size();
    EXPECT_EQ(
        call("login", Json{{"request", {{"email", "ada@example.com"}, {"password", kPassword}}}}),
        "error: invalid args `request` for command `login`: missing field `server_url`");
    EXPECT_EQ(requests_to("/api/auth/employee-login").size(), sent);
}

TEST_F(AuthCommands, EachRefusedOrMalformedAnswerHasItsTextAndChangesNothing) {
    const Answer ok_sign_in{200, R"({"employee":{"id":"emp-1"}})"};
    const Answer ok_device{200, device_reply("dev-1", kToken)};
    // A head that promises more body than ever comes.
    const Answer cut_body{.raw = "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nshort"};
    const auto parse_error = [](const std::string& body) {
        return utils::json::parse(body).error().message();
    };
    struct Case {
        Answer answer;
        std::string error;
    };
    const std::vector<Case> sign_in_cases = {
        {{401, R"({"message":"nope"})"},
         "Login failed (401 Unauthorized): Invalid email or password. Please check your "
         "credentials."},
        {{404, "<html>"},
         "Login failed (404 Not Found): Server not found. Please check your network connection."},
        {{500, "trace"},
         "Login failed (500 Internal Server Error): Server error. Please try again later."},
        {{403, "Account disabled"}, "Login failed (403 Forbidden): Account disabled"},
        {{502, ""}, "Login failed (502 Bad Gateway): "},
        {{599, "odd \xff"}, "Login failed (599 <unknown status code>): odd \xef\xbf\xbd"},
        {{301, "", {{"Location", "https://elsewhere.example/"}}},
         "Login failed (301 Moved Permanently): "},
        {cut_body, "Login failed (403 Forbidden): Unknown error"},
        {{200, "not json"}, "Failed to parse response: " + parse_error("not json")},
        {{200, ""}, "Failed to parse response: " + parse_error("")},
        {{200, "{}"}, "Login failed"},
        {{200, "[]"}, "Login failed"},
        {{200, R"({"employee":{"id":7}})"}, "Missing employee ID"},
        {{200, R"({"employee":{}})"}, "Missing employee ID"},
        {{200, R"({"employee":null})"}, "Missing employee ID"},
        {{200, R"({"employee":"emp-1"})"}, "Missing employee ID"},
    };
    const std::vector<Case> registration_cases = {
        {{500, "boom"}, "Device registration failed: boom"},
        {{401, ""}, "Device registration failed: "},
        {cut_body, "Device registration failed: Unknown error"},
        {{201, "{"}, "Failed to parse device response: " + parse_error("{")},
        {{200, R"({"id":"dev-1"})"}, "Login failed"},
        {{200, R"({"device":{"token":"t"}})"}, "Missing device ID"},
        {{200, R"({"device":{"id":5,"token":"t"}})"}, "Missing device ID"},
        {{200, R"({"device":{"id":"dev-1"}})"}, "Missing device token"},
        {{200, R"({"device":{"id":"dev-1","token":null}})"}, "Missing device token"},
        // An empty token would be a session that nothing counts as signed in.
        {{200, R"({"device":{"id":"dev-1","token":""}})"}, "Missing device token"},
        // Nor can a request carry one that no header can hold.
        {{200, R"({"device":{"id":"dev-1","token":"tok\r\nX-Extra: 1"}})"}, "Invalid device token"},
        {{200, R"({"device":{"id":"dev-1","token":"tok\u0000"}})"}, "Invalid device token"},
        {{200, R"({"device":{"id":"dev-1","token":"\ttok"}})"}, "Invalid device token"},
        {{200, R"({"device":{"id":"dev-1","token":"tok\u007f"}})"}, "Invalid device token"},
    };
    hold(as_state(kEarlier, true));
    keep(kEarlier);
    const auto check = [&](const Case& c, bool registers) {
        SCOPED_TRACE(c.error);
        const std::size_t registrations = requests_to("/api/devices/employee-register").size();
        EXPECT_EQ(call("login", login_args(backend_.url())), "error: " + c.error);
        EXPECT_EQ(requests_to("/api/devices/employee-register").size(),
                  registrations + (registers ? 1 : 0));
        EXPECT_EQ(describe(held()), describe(as_state(kEarlier, true)));
        EXPECT_EQ(kept_record(), kEarlier);
        EXPECT_EQ(kept_token(), kEarlier.device_token);
    };
    backend_.on("POST", "/api/devices/employee-register", ok_device);
    for (const auto& c : sign_in_cases) {
        backend_.on("POST", "/api/auth/employee-login", c.answer);
        check(c, false);
    }
    backend_.on("POST", "/api/auth/employee-login", ok_sign_in);
    for (const auto& c : registration_cases) {
        backend_.on("POST", "/api/devices/employee-register", c.answer);
        check(c, true);
    }
    EXPECT_THAT(log_.records(), IsEmpty());
    EXPECT_TRUE(services_not_started());
}

TEST_F(AuthCommands, RequestsThatGetNoAnswerHaveTheTransportTexts) {
    api::http::set_default_deadline_for_testing(300ms);
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    const testing::SilentListener full(testing::SilentListener::Queue::Full);
    const testing::SilentListener mute(testing::SilentListener::Queue::Open);
    hold(as_state(kEarlier));
    keep(kEarlier);
    struct Case {
        std::string server_url;
        std::optional<Answer> sign_in, device;  // set on the fake backend, whose address is used
        std::string error;
        bool prefix_only = false;
    };
    const std::vector<Case> cases = {
        {closed, {}, {}, "Cannot connect to server. Please check your network connection."},
        // The deadline passes before there is a connection.
        {full.url(), {}, {}, "Cannot connect to server. Please check your network connection."},
        {mute.url("https"),
         {},
         {},
         "Cannot connect to server. Please check your network connection."},
        {mute.url(), {}, {}, "Connection timeout. Please check your network connection."},
        {"", {}, {}, "Network error: invalid URL"},
        {"not a url", {}, {}, "Network error: invalid URL"},
        {"ftp://127.0.0.1/", {}, {}, "Network error: unsupported URL scheme", true},
        {"http://pelorin.example", {}, {}, "Network error: plain http is sent only", true},
        {"", Answer{.hang = true}, {}, "Connection timeout. Please check your network connection."},
        {"", Answer{.close = true}, {}, "Network error: error reading response", true},
        {"", Answer{200, "{\"employee\":{\"id\":\"e\"}}"}, Answer{.hang = true},
         "Device registration error: error reading response: operation timed out", true},
        {"", Answer{200, "{\"employee\":{\"id\":\"e\"}}"}, Answer{.close = true},
         "Device registration error: error reading response", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.sign_in) backend_.on("POST", "/api/auth/employee-login", *c.sign_in);
        if (c.device) backend_.on("POST", "/api/devices/employee-register", *c.device);
        const auto began = std::chrono::steady_clock::now();
        const std::string answer =
            call("login", login_args(c.sign_in ? backend_.url() : c.server_url));
        // A backend that never answers is given up within the deadline, not after 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        if (c.prefix_only)
            EXPECT_THAT(answer, StartsWith("error: " + c.error));
        else
            EXPECT_EQ(answer, "error: " + c.error);
        EXPECT_EQ(describe(held()), describe(as_state(kEarlier)));
        EXPECT_EQ(kept_record(), kEarlier);
    }
}

// ---- session restore --------------------------------------------------------------------------

TEST_F(AuthCommands, NothingHeldAndNothingStoredIsSignedOutWithoutARequest) {
    EXPECT_EQ(call("get_auth_status", Json{{"ignored", 1}}), kSignedOut);
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(AuthCommands, HeldTokenIsCheckedAndStartsTheServicesOnlyWhenClockedIn) {
    const SessionData session{kToken, "ada@example.com", "dev-1", backend_.url() + "///", "emp-1"};
    hold(as_state(session));
    EXPECT_EQ(call("get_auth_status"), kSignedIn);
    const auto checks = requests_to("/api/auth/simple-session");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].method, "GET");
    EXPECT_EQ(checks[0].target, "/api/auth/simple-session");
    EXPECT_EQ(checks[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(checks[0].body, "");
    EXPECT_TRUE(services_not_started());

    ASSERT_TRUE(storage::work_session::start_session());
    EXPECT_EQ(call("get_auth_status"), kSignedIn);
    EXPECT_TRUE(services_started());
    EXPECT_EQ(describe(held()), describe(as_state(session)));
}

TEST_F(AuthCommands, RefusedHeldTokenEndsTheSessionAndDeletesItsRecord) {
    const SessionData session{"OLD-TOKEN", "old@example.com", "old-dev", backend_.url(), "old-emp"};
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        backend_.on("GET", "/api/auth/simple-session", Answer{status, "expired"});
        hold(as_state(session, true));
        keep(session);
        const std::size_t checks = requests_to("/api/auth/simple-session").size();
        EXPECT_EQ(call("get_auth_status"), kSignedOut);
        AppState emptied;
        emptied.is_paused = true;  // not the check's to change
        EXPECT_EQ(describe(held()), describe(emptied));
        EXPECT_EQ(kept_record(), std::nullopt);
        EXPECT_EQ(kept_token(), session.device_token);  // the plain copy is not this command's
        // The record is gone, so nothing more is checked.
        EXPECT_EQ(requests_to("/api/auth/simple-session").size(), checks + 1);
    }
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(AuthCommands, HeldTokenThatCannotBeCheckedStaysSignedIn) {
    api::http::set_default_deadline_for_testing(300ms);
    hold(as_state(kEarlier));
    keep(kEarlier);
    const SessionData here{"OLD-TOKEN", "old@example.com", "old-dev", backend_.url(), "old-emp"};
    const std::string still_in =
        R"({"is_authenticated":true,"email":"old@example.com","device_id":"old-dev"})";
    const struct {
        std::optional<Answer> answer;  // none: nothing listens at the address
        const char* logged;            // nullptr: nothing
    } cases[] = {
        {Answer{500, "down"}, nullptr},
        {Answer{404, ""}, nullptr},
        {Answer{.close = true}, "[ERROR] Failed to validate token: error reading response"},
        {Answer{.hang = true},
         "[ERROR] Failed to validate token: error reading response: operation timed out"},
        {std::nullopt, "[ERROR] Failed to validate token: error connecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged ? c.logged : "status");
        const std::size_t mark = log_.records().size();
        SessionData session = here;
        if (c.answer)
            backend_.on("GET", "/api/auth/simple-session", *c.answer);
        else
            session.server_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
        hold(as_state(session));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(call("get_auth_status"), still_in);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_EQ(describe(held()), describe(as_state(session)));
        EXPECT_EQ(kept_record(), kEarlier);
        if (c.logged)
            EXPECT_THAT(records_since(mark), ElementsAre(StartsWith(c.logged)));
        else
            EXPECT_THAT(records_since(mark), IsEmpty());
    }
}

TEST_F(AuthCommands, StoredRecordRestoresTheSessionAndStartsTheServices) {
    const SessionData session{kToken, "ada@example.com", "dev-1", backend_.url() + "/", "emp-1"};
    keep(session);
    AppState paused;
    paused.is_paused = true;
    hold(paused);
    // Not clocked in: a restored record starts the services all the same.
    EXPECT_EQ(call("get_auth_status"), kSignedIn);
    const auto checks = requests_to("/api/auth/simple-session");
    ASSERT_GE(checks.size(), 1u);
    EXPECT_EQ(checks[0].target, "/api/auth/simple-session");
    EXPECT_EQ(checks[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(describe(held()), describe(as_state(session, true)));
    EXPECT_TRUE(services_started());
    EXPECT_EQ(kept_record(), session);
}

TEST_F(AuthCommands, StoredRecordWithoutEmployeeIdRestoresButStartsNothing) {
    const SessionData session{kToken, "ada@example.com", "dev-1", backend_.url(), std::nullopt};
    keep(session);
    ASSERT_TRUE(storage::work_session::start_session());
    EXPECT_EQ(call("get_auth_status"), kSignedIn);
    EXPECT_EQ(describe(held()), describe(as_state(session)));
    EXPECT_TRUE(services_not_started());
}

TEST_F(AuthCommands, StoredRecordIsDeletedOnlyWhenItsTokenIsRefused) {
    api::http::set_default_deadline_for_testing(300ms);
    const SessionData session{kToken, "ada@example.com", "dev-1", backend_.url(), "emp-1"};
    const struct {
        Answer answer;
        bool deleted;
        const char* logged;
    } cases[] = {
        {{401, ""}, true, nullptr},
        {{403, ""}, true, nullptr},
        {{500, ""}, false, nullptr},
        {{302, "", {{"Location", "/login"}}}, false, nullptr},
        {{.hang = true}, false, "[ERROR] Failed to validate token: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        const std::size_t mark = log_.records().size();
        keep(session);
        backend_.on("GET", "/api/auth/simple-session", c.answer);
        EXPECT_EQ(call("get_auth_status"), kSignedOut);
        EXPECT_EQ(kept_record(), c.deleted ? std::nullopt : std::optional(session));
        EXPECT_EQ(describe(held()), describe(AppState{}));
        if (c.logged)
            EXPECT_THAT(records_since(mark), ElementsAre(StartsWith(c.logged)));
        else
            EXPECT_THAT(records_since(mark), IsEmpty());
    }
    EXPECT_TRUE(services_not_started());
}

// A token too long for a header field is a check that could not be made: the same road as a
// backend out of reach, never an internal error.
TEST_F(AuthCommands, StoredTokenTooLongToSendIsACheckThatCouldNotBeMade) {
    const SessionData session{std::string(64 * 1024, 't'), "ada@example.com", "dev-1",
                              backend_.url(), "emp-1"};
    keep(session);
    EXPECT_EQ(call("get_auth_status"), kSignedOut);
    EXPECT_EQ(kept_record(), session);
    EXPECT_THAT(log_.records(),
                ElementsAre("[ERROR] Failed to validate token: value of header Authorization too "
                            "long to send (65543 bytes, at most 65533)"));
    EXPECT_THAT(requests_to("/api/auth/simple-session"), IsEmpty());
}

TEST_F(AuthCommands, UnreadableRecordIsLoggedKeptAndNotChecked) {
    for (const std::string& stored : {std::string("not json"), std::string(R"({"email":"a"})")}) {
        SCOPED_TRACE(stored);
        const std::size_t mark = log_.records().size();
        ASSERT_TRUE(
            platform::credential_store::set(store::kService, store::kSessionDataAccount, stored));
        EXPECT_EQ(call("get_auth_status"), kSignedOut);
        EXPECT_THAT(records_since(mark),
                    ElementsAre(StartsWith("[ERROR] Failed to parse session data: ")));
        EXPECT_EQ(
            platform::credential_store::get(store::kService, store::kSessionDataAccount).value(),
            stored);
    }
    EXPECT_THAT(backend_.requests(), IsEmpty());
}

// An empty device token is no session, held or stored: it is never sent as "Bearer " for the
// backend to accept, and a stored record of it is kept as it is.
TEST_F(AuthCommands, EmptyTokenHeldOrStoredIsNoSession) {
    const SessionData empty{"", "ada@example.com", "dev-1", backend_.url(), "emp-1"};
    // Without an employee id, so a restore starts no services.
    const SessionData good{kToken, "ada@example.com", "dev-1", backend_.url(), std::nullopt};
    const struct {
        const char* name;
        std::optional<SessionData> held, stored;
        std::string answer;
        std::optional<std::string> bearer;  // the one token check, none: no request
    } cases[] = {
        {"stored", std::nullopt, empty, kSignedOut, std::nullopt},
        {"held", empty, std::nullopt, kSignedOut, std::nullopt},
        {"held and stored", empty, empty, kSignedOut, std::nullopt},
        {"held, a good record stored", empty, good, kSignedIn, "Bearer " + kToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hold(c.held ? as_state(*c.held) : AppState{});
        ASSERT_TRUE(store::delete_session_data());
        if (c.stored) keep(*c.stored);
        const std::size_t checks = requests_to("/api/auth/simple-session").size();
        EXPECT_EQ(call("get_auth_status"), c.answer);
        const auto sent = requests_to("/api/auth/simple-session");
        ASSERT_EQ(sent.size(), checks + (c.bearer ? 1 : 0));
        if (c.bearer) {
            EXPECT_EQ(sent.back().header("Authorization"), c.bearer);
        }
        const AppState expected = c.answer == kSignedIn ? as_state(good)
                                  : c.held              ? as_state(*c.held)
                                                        : AppState{};
        EXPECT_EQ(describe(held()), describe(expected));
        const auto raw =
            platform::credential_store::get(store::kService, store::kSessionDataAccount);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(*raw, c.stored ? std::optional(store::to_json_text(*c.stored)) : std::nullopt);
    }
    EXPECT_THAT(log_.records(), IsEmpty());
}

// A sign-in that finishes while an older token is being refused keeps its session.
TEST_F(AuthCommands, ASignInDuringARefusedCheckSurvivesIt) {
    backend_.on("GET", "/api/auth/simple-session", [](const RecordedRequest& request) {
        if (request.header("Authorization") == "Bearer OLD-TOKEN")
            return Answer{.status = 401, .delay = 700ms};
        return Answer{200, "{}"};
    });
    const SessionData older{"OLD-TOKEN", "old@example.com", "old-dev", backend_.url(), "old-emp"};
    const SessionData newer{kToken, "ada@example.com", "dev-1", backend_.url(), "emp-1"};
    for (const bool held_in_memory : {true, false}) {
        SCOPED_TRACE(held_in_memory ? "held token" : "stored record");
        hold(held_in_memory ? as_state(older) : AppState{});
        keep(older);
        const auto old_checks = [&] {
            std::size_t n = 0;
            for (const auto& r : requests_to("/api/auth/simple-session"))
                n += r.header("Authorization") == "Bearer OLD-TOKEN";
            return n;
        };
        const std::size_t checks = old_checks();
        auto checking = start("get_auth_status");
        ASSERT_TRUE(eventually([&] { return old_checks() > checks; }));
        EXPECT_EQ(call("login", login_args(backend_.url())), kSignedIn);
        const std::string status = text_of(answer_of(checking));
        // From memory the new session's record is then checked and found good; from the record
        // the answer is about the refused one.
        EXPECT_EQ(status, held_in_memory ? kSignedIn : kSignedOut);
        EXPECT_EQ(describe(held()), describe(as_state(newer)));
        EXPECT_EQ(kept_record(), newer);
        EXPECT_EQ(kept_token(), kToken);
    }
}

// ---- sign-out ---------------------------------------------------------------------------------

TEST_F(AuthCommands, SignOutForgetsTheSessionAndKeepsTheWorkSessionAndTheServices) {
    ASSERT_TRUE(storage::work_session::start_session());
    hold(as_state(kEarlier, true));
    keep(kEarlier);
    sampling::mark_services_running();
    EXPECT_EQ(call("logout", Json{{"request", 1}}), "null");
    EXPECT_EQ(describe(held()), describe(AppState{}));
    EXPECT_EQ(kept_record(), std::nullopt);
    EXPECT_EQ(kept_token(), std::nullopt);
    auto active = storage::work_session::is_session_active();
    ASSERT_TRUE(active);
    EXPECT_TRUE(*active);
    EXPECT_TRUE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_THAT(log_.records(), IsEmpty());

    // Nobody signed in: the same, quietly.
    EXPECT_EQ(call("logout"), "null");
    EXPECT_EQ(describe(held()), describe(AppState{}));
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(AuthCommands, SignInAfterSignOutAndRestoreAfterSignInMeetTheSameSession) {
    EXPECT_EQ(call("login", login_args(backend_.url())), kSignedIn);
    EXPECT_EQ(call("get_auth_status"), kSignedIn);
    EXPECT_EQ(call("logout"), "null");
    EXPECT_EQ(call("get_auth_status"), kSignedOut);
    EXPECT_EQ(call("login", login_args(backend_.url(), "bo@example.com")),
              R"({"is_authenticated":true,"email":"bo@example.com","device_id":"dev-1"})");
    EXPECT_EQ(kept_record()->email, "bo@example.com");
}

// ---- a keychain that refuses everything -------------------------------------------------------

// Sign-in, sign-out and restore in a process whose session bus leads nowhere, so that every
// keychain call fails; exits 0 when each answered as usual and logged what it should.
[[noreturn]] void run_with_a_refusing_keychain() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelorin-test-bus", 1);
    testing::TempHome home;
    testing::FakeDesktop desktop;
    testing::FakeBackend backend;
    backend.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"emp-1"}})"});
    backend.on("POST", "/api/devices/employee-register",
               Answer{200, device_reply("dev-1", kToken)});
    auto state = std::make_shared<storage::SharedAppState>();
    storage::set_global_app_state(state);
    const CommandContext context{state, utils::runtime::executor()};
    const auto run = [&](const char* name, Json args) {
        std::promise<Result<OrderedJson>> promise;
        auto future = promise.get_future();
        dispatch_command(name, std::move(args), context,
                         [&promise](Result<OrderedJson> r) { promise.set_value(r); });
        return future.wait_for(20s) == std::future_status::ready ? text_of(future.get())
                                                                 : "no answer";
    };
    const auto wanted = [](const std::vector<std::string>& records) {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.find("session data") != std::string::npos ||
                r.find("device token") != std::string::npos)
                out.push_back(r);
        return out;
    };
    bool ok = true;
    const auto expect = [&](bool good, const std::string& what) {
        if (!good) std::fprintf(stderr, "not as expected: %s\n", what.c_str());
        ok = ok && good;
    };
    const auto lines_are = [&](const std::vector<std::string>& got,
                               const std::vector<std::string>& prefixes) {
        bool same = got.size() == prefixes.size();
        for (std::size_t i = 0; same && i < got.size(); ++i) same = got[i].starts_with(prefixes[i]);
        for (const auto& g : got) std::fprintf(stderr, "  %s\n", g.c_str());
        return same;
    };
    {
        testing::LogCapture log;
        const std::string answer = run("login", login_args(backend.url()));
        expect(answer == kSignedIn, answer);
        expect(lines_are(wanted(log.records()), {"[WARN] Failed to store session data securely: ",
                                                 "[WARN] Failed to store device token securely: "}),
               "login's two warnings");
    }
    {
        testing::LogCapture log;
        const std::string answer = run("logout", Json::object());
        expect(answer == "null", answer);
        expect(lines_are(wanted(log.records()), {"[ERROR] Failed to delete session data: ",
                                                 "[WARN] Failed to clear stored session data: ",
                                                 "[ERROR] Failed to delete device token: ",
                                                 "[WARN] Failed to clear stored device token: "}),
               "logout's lines");
        expect(!state->state.device_token && !state->state.email, "state emptied");
    }
    {
        testing::LogCapture log;
        const std::string answer = run("get_auth_status", Json::object());
        expect(answer == kSignedOut, answer);
        expect(lines_are(wanted(log.records()), {"[ERROR] Failed to retrieve session data: "}),
               "the reader's line");
    }
    // Service loops may still run: no static object may be torn down under them.
    std::_Exit(ok ? 0 : 1);
}

TEST(AuthCommandsDeathTest, KeychainFailuresAreLoggedAndNeverFailACommand) {
    // A fresh process: the bus connection of this one is cached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_with_a_refusing_keychain(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelorin_agent::commands
