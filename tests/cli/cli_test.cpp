// The headless runner end to end, as a child process fed through its standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bad_json.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;
using utils::json::OrderedJson;

std::filesystem::path runner_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelorin-agent-cli";
}

// The runner with a pipe on each side; killed if a test leaves it running.
class Runner {
  public:
    Runner() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = runner_path().string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Runner() {
        close_stdin();
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next answer line (a line beginning with "{"), or "" when none comes in time. Log
    // lines met on the way are kept.
    std::string next_answer(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto line = next_line(deadline)) {
            if (line->starts_with("{")) return *line;
            EXPECT_TRUE(line->starts_with("[")) << line->substr(0, 200);
            log_lines_.push_back(std::move(*line));
        }
        return "";
    }

    // The log lines read so far.
    const std::vector<std::string>& log_lines() const { return log_lines_; }
    bool logged(const std::string& text) const {
        for (const auto& l : log_lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Reads log lines until one holds `text`; no answer may come first.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!logged(text)) {
            auto line = next_line(deadline);
            if (!line) return false;
            EXPECT_TRUE(line->starts_with("[")) << line->substr(0, 200);
            log_lines_.push_back(std::move(*line));
        }
        return true;
    }

    // Reads to the end of the output and reaps the child: its exit code, or -1.
    int wait_for_exit(std::chrono::milliseconds limit = 20s) {
        while (!next_answer(limit).empty()) ADD_FAILURE() << "answer after the expected ones";
        if (!eof_) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // The next whole line of the output, without its line feed; none at the end of the output
    // or at the deadline.
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || eof_) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0)
                eof_ = true;
            else
                buffer_.append(chunk, std::size_t(n));
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string buffer_;
    std::vector<std::string> log_lines_;
    bool eof_ = false, reaped_ = false;
};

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
    for (const auto& c : testing::bad_json_cases())
        cases.emplace_back(c.text, refusal("Invalid request: " +
                                           (c.error.empty() ? "\"cmd\" must be a text" : c.error)));
    cases.emplace_back(R"({"cmd":"get_current_app","args":{"n":1e400}})",
                       refusal("Invalid request: invalid JSON at byte 42: number out of range"));
    cases.emplace_back(
        R"({"cmd":"get_current_app","args":)" + testing::nested_arrays(200'000) + "}",
        refusal("Invalid request: invalid JSON: nested deeper than 128 levels"));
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

}  // namespace
}  // namespace pelorin_agent
