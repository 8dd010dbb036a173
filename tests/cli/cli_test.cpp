// The headless runner end to end, as a child process fed through its standard input.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/requests.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "support/bad_json.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_desktop.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;
using testing::Runner;
using testing::runner_path;
using utils::json::OrderedJson;

TEST(CommandRunner, AnswersEachRequestEchoingItsIdAndEndsAtEof) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started()) << runner_path();

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"cmd":"nope","args":{}})", R"({"ok":false,"error":"Command nope not found"})"},
        {R"({"id":7,"cmd":"plugin:os|hostname"})",
         R"({"id":7,"ok":false,"error":"Command plugin:os|hostname not allowed by ACL"})"},
        {R"({"cmd":"plugin:shell|open","id":"x"})",
         R"({"id":"x","ok":false,"error":"Command plugin:shell|open not found"})"},
        {R"({"cmd":"Get_current_app","id":{"b":1,"a":[null]}})",
         R"({"id":{"b":1,"a":[null]},"ok":false,"error":"Command Get_current_app not found"})"},
        {R"(garbage line)", R"({"ok":false,"error":"Invalid request: invalid JSON at byte 1"})"},
        {R"({"id":3,"cmd":5})",
         R"({"id":3,"ok":false,"error":"Invalid request: \"cmd\" must be a text"})"},
        {R"([1,2])", R"({"ok":false,"error":"Invalid request: \"cmd\" must be a text"})"},
    };
    // Each answer comes while standard input is still open.
    for (const auto& [request, answer] : cases) {
        runner.send(request);
        EXPECT_EQ(runner.next_answer(), answer) << request;
    }

    // A command that exists: its answer carries a value.
    runner.send(R"({"id":null,"cmd":"get_current_app","args":{"ignored":true}})");
    auto answer = utils::json::parse_ordered(runner.next_answer());
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(answer->is_object());
    EXPECT_EQ(answer->begin().key(), "id");
    EXPECT_EQ(answer->at("ok"), true);
    EXPECT_TRUE(answer->contains("value"));

    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

TEST(CommandRunner, RequestsSentBeforeEofAreAllAnsweredFirst) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started());
    for (int i = 0; i < 20; ++i)
        runner.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_current_app"})");
    runner.send("");  // a blank line is no request
    runner.close_stdin();
    std::vector<bool> seen(20, false);
    for (int i = 0; i < 20; ++i) {
        auto answer = utils::json::parse_ordered(runner.next_answer());
        ASSERT_TRUE(answer.ok()) << i;
        const int id = answer->at("id").get<int>();
        ASSERT_TRUE(id >= 0 && id < 20);
        EXPECT_FALSE(seen[id]);
        seen[id] = true;
    }
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

// Input closed at once: the start-up task still runs to its end (database made, its lines
// written) before the runner ends.
TEST(CommandRunner, EmptyInputRunsTheStartUpTaskThenEnds) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started());
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(10s), 0);
    EXPECT_TRUE(std::filesystem::exists(home.db_path()));
    EXPECT_TRUE(runner.logged("[WARN] Failed to sync app rules from server, using defaults: "));
    EXPECT_TRUE(runner.logged("[INFO] Power state monitoring initialized"));
}

std::string refusal(const std::string& error) {
    OrderedJson answer = {{"ok", false}, {"error", error}};
    return utils::json::to_compact(answer);
}

// Lines the reader refuses are answered with their error, and the runner answers the next.
TEST(CommandRunner, BadLinesAreAnsweredAndTheNextRequestsToo) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started());
    std::vector<std::pair<std::string, std::string>> cases;
    const std::string too_long = refusal("Invalid request: message longer than 65536 bytes");
    for (const auto& c : testing::bad_json_cases())
        cases.emplace_back(c.text,
                           c.text.size() > commands::kMaxCallMessageBytes
                               ? too_long
                               : refusal("Invalid request: " +
                                         (c.error.empty() ? "\"cmd\" must be a text" : c.error)));
    cases.emplace_back(R"({"cmd":"get_current_app","args":{"n":1e400}})",
                       refusal("Invalid request: invalid JSON at byte 42: number out of range"));
    cases.emplace_back(R"({"cmd":"get_current_app","args":)" + testing::nested_arrays(20'000) + "}",
                       refusal("Invalid request: invalid JSON: nested deeper than 128 levels"));
    cases.emplace_back(
        R"({"cmd":"get_current_app","args":)" + testing::nested_arrays(200'000) + "}", too_long);
    cases.emplace_back(
        R"({"id":1,"cmd":"get_current_app","args":[1]})",
        R"({"id":1,"ok":false,"error":"Invalid request: arguments must be an object"})");
    cases.emplace_back(
        R"({"id":2,"cmd":"get_current_app","args":"x"})",
        R"({"id":2,"ok":false,"error":"Invalid request: arguments must be an object"})");
    int n = 0;
    for (const auto& [line, answer] : cases) {
        SCOPED_TRACE(line.substr(0, 60));
        runner.send(line);
        EXPECT_EQ(runner.next_answer(), answer);
        const std::string id = std::to_string(++n);
        runner.send(R"({"id":)" + id + R"(,"cmd":"nope","args":null})");
        EXPECT_EQ(runner.next_answer(),
                  R"({"id":)" + id + R"(,"ok":false,"error":"Command nope not found"})");
    }
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

// A field that the sign-in request repeats is refused before anything is sent, with the first
// fault in member order; a repeated key that the request does not read is skipped.
TEST(CommandRunner, ARepeatedFieldOfTheSignInRequestIsRefused) {
    testing::TempHome home;
    testing::FakeBackend backend;
    backend.on("POST", "/api/auth/employee-login", testing::Answer{401, "{}"});
    Runner runner;
    ASSERT_TRUE(runner.started());
    const std::string url = R"("server_url":")" + backend.url() + R"(")";
    const auto login = [&](const std::string& members) {
        runner.send(R"({"cmd":"login","args":{"request":{)" + members + "}}}");
        return runner.next_answer();
    };
    const std::string refused = "invalid args `request` for command `login`: ";
    EXPECT_EQ(login(R"("email":"a","email":"b","password":"p",)" + url),
              refusal(refused + "duplicate field `email`"));
    EXPECT_EQ(login(R"("email":"a","password":"p",)" + url + "," + url),
              refusal(refused + "duplicate field `server_url`"));
    EXPECT_EQ(login(R"("email":1,"email":"b","password":"p",)" + url),
              refusal(refused + "invalid type: number, expected a string"));
    EXPECT_TRUE(backend.requests().empty());

    EXPECT_EQ(login(R"("note":1,"note":2,"email":"a","password":"p",)" + url),
              refusal("Login failed (401 Unauthorized): Invalid email or password. Please check "
                      "your credentials."));
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(utils::json::Json::parse(backend.requests()[0].body).at("email"), "a");
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

// A field of the runner's /proc/<pid>/status in bytes.
std::uint64_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    ADD_FAILURE() << "no " << field << " in the runner's status";
    return 0;
}

// A line longer than any request is refused without being held, and the lines after it are read
// as ever; a request of the longest length is taken, also when it ends in "\r\n".
TEST(CommandRunner, AnOverlongLineIsRefusedWithoutBeingHeld) {
    constexpr std::size_t kLongest = commands::kMaxCallMessageBytes;
    constexpr std::uint64_t kMiB = 1u << 20;
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started());
    const std::string too_long = refusal("Invalid request: message longer than 65536 bytes");
    // {"id":<id>,"cmd":"nope","pad":"   …"}, `size` bytes long.
    const auto padded = [](int id, std::size_t size) {
        const std::string head = R"({"id":)" + std::to_string(id) + R"(,"cmd":"nope","pad":")";
        return head + std::string(size - head.size() - 2, ' ') + "\"}";
    };
    const auto not_found = [](int id) {
        return R"({"id":)" + std::to_string(id) +
               R"(,"ok":false,"error":"Command nope not found"})";
    };
    const std::pair<std::string, std::string> cases[] = {
        {padded(1, kLongest), not_found(1)}, {padded(2, kLongest) + "\r", not_found(2)},
        {padded(3, kLongest + 1), too_long}, {padded(4, kLongest + 1) + "\r", too_long},
        {padded(5, 3 * kLongest), too_long},
    };
    for (const auto& [line, answer] : cases) {
        EXPECT_EQ(runner.call(line), answer) << line.size();
        EXPECT_EQ(runner.call(R"({"id":0,"cmd":"nope"})"), not_found(0));
    }

    // 50 MB of small objects, which the reader would build into gigabytes.
    std::string objects = ",{}";
    while (objects.size() < 50 * kMiB) objects += objects;
    objects.resize(50 * kMiB / 3 * 3);
    const std::string flood = "[{}" + objects + "]";
    std::ofstream(fmt::format("/proc/{}/clear_refs", runner.pid())) << "5";
    const std::uint64_t rest = status_bytes(runner.pid(), "VmHWM");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.call(flood), too_long);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::uint64_t peak = status_bytes(runner.pid(), "VmHWM");
    // The peak can read a few pages below the rest: file pages the kernel took back meanwhile.
    const std::uint64_t growth = peak > rest ? peak - rest : 0;
    std::cout << fmt::format("overlong line: 50 MB refused in {:.2f} s, {:.1f} MB above rest\n",
                             took.count(), double(growth) / double(kMiB));
    EXPECT_LT(growth, 64 * kMiB);
    EXPECT_EQ(runner.call(R"({"id":6,"cmd":"nope"})"), not_found(6));

    // The last line, without its line feed.
    runner.send_bytes(padded(7, 2 * kLongest));
    runner.close_stdin();
    EXPECT_EQ(runner.next_answer(), too_long);
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

// Long answers and the log lines written meanwhile reach the reader each whole, also while
// the pipe is full and every writer waits for room. Each runner writes its delayed start's line
// while the answers wait for a reader; three of them make a split all but certain where there
// is one.
TEST(CommandRunner, LongAnswersAndLogLinesNeverSplitEachOther) {
    testing::TempHome home;
    testing::FakeDesktop desktop;
    const std::string name(200'000, 'n');
    desktop.set_front_app(name, "app.id");
    std::vector<std::unique_ptr<Runner>> runners;
    for (int r = 0; r < 3; ++r) {
        runners.push_back(std::make_unique<Runner>());
        ASSERT_TRUE(runners.back()->started());
        for (int i = 0; i < 20; ++i)
            runners.back()->send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_current_app"})");
    }
    // Left unread past the delayed start (1 s), so its line meets answers that wait for room.
    // This pause only makes the meeting likely: nothing outside the runner shows the moment a
    // line waits behind an answer, and no check below depends on it. A slower machine makes
    // the meeting rarer, never a check fail.
    std::this_thread::sleep_for(1500ms);
    for (auto& runner : runners) {
        std::vector<bool> seen(20, false);
        for (int i = 0; i < 20; ++i) {
            const std::string line = runner->next_answer();
            auto answer = utils::json::parse_ordered(line);
            ASSERT_TRUE(answer.ok()) << i << ": " << line.substr(0, 100);
            const int id = answer->at("id").get<int>();
            ASSERT_TRUE(id >= 0 && id < 20);
            EXPECT_FALSE(seen[id]);
            seen[id] = true;
            EXPECT_EQ(answer->at("value").at("name"), name);
        }
        EXPECT_TRUE(
            runner->wait_for_log("[INFO] User is not authenticated or not clocked in, "
                                 "services will start after clock-in"));
        runner->close_stdin();
        EXPECT_EQ(runner->wait_for_exit(), 0);
    }
}

TEST(CommandRunner, StatusAndSendCommandsWhileSignedOut) {
    testing::TempHome home;
    ASSERT_TRUE(storage::database::init());
    ASSERT_TRUE(storage::offline_queue::queue_heartbeat(utils::json::Json{{"n", 1}}));
    ASSERT_TRUE(storage::offline_queue::queue_event("app_focus", utils::json::Json::object()));
    Runner runner;
    ASSERT_TRUE(runner.started());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"get_work_session",
         R"({"ok":true,"value":{"is_active":false,"started_at":null,)"
         R"("current_app":"Pelorin Agent","idle_time_seconds":0,"is_paused":false}})"},
        {"get_recent_sessions", R"({"ok":false,"error":"Not authenticated"})"},
        {"get_tracking_status", R"({"ok":true,"value":{"is_tracking":false,"is_paused":false,)"
                                R"("current_app":"Pelorin Agent","idle_time_seconds":0}})"},
        {"send_heartbeat", R"({"ok":false,"error":"Not authenticated"})"},
        {"send_app_focus_event", R"({"ok":false,"error":"Not authenticated"})"},
        {"check_pending_jobs", R"({"ok":false,"error":"Not authenticated"})"},
        {"trigger_sync", R"({"ok":true,"value":"Sync completed: 0 heartbeats, 0 events synced"})"},
    };
    for (const auto& [command, answer] : cases) {
        runner.send(R"({"cmd":")" + command + R"(","args":{}})");
        EXPECT_EQ(runner.next_answer(), answer) << command;
    }
    runner.send(R"({"cmd":"take_screenshot","args":{}})");
    EXPECT_TRUE(
        runner.next_answer().starts_with(R"({"ok":true,"value":"data:image/jpeg;base64,/9j/)"));
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
    EXPECT_EQ(testing::query_rows("SELECT processed, retry_count FROM heartbeat_queue"),
              std::vector<std::string>{"0|0"});
    EXPECT_EQ(testing::query_rows("SELECT processed, retry_count FROM event_queue"),
              std::vector<std::string>{"0|0"});
}

}  // namespace
}  // namespace pelorin_agent
