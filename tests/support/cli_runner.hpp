// The headless command runner as a child process fed through its standard input, for tests that
// drive the program end to end. It inherits the test's environment (home, keyring, PATH).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

extern char** environ;

namespace pelorin_agent::testing {

// Next to the test binary; it inherits the test's environment (home, fake tools).
inline std::filesystem::path runner_path() {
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
    pid_t pid() const { return pid_; }
    // The end of the pipe that its standard output writes to.
    int output_fd() const { return stdout_; }

    void send(const std::string& line) { send_bytes(line + "\n"); }
    // The bytes as they are: a line's end only where they hold one.
    void send_bytes(const std::string& bytes) {
        ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next answer line (a line beginning with "{"), or "" when none comes in time. Log
    // lines met on the way are kept.
    std::string next_answer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto line = next_line(deadline)) {
            if (line->starts_with("{")) return *line;
            EXPECT_TRUE(line->starts_with("[")) << line->substr(0, 200);
            log_lines_.push_back(std::move(*line));
        }
        return "";
    }

    // One request and its answer.
    std::string call(const std::string& line) {
        send(line);
        return next_answer();
    }

    // Every line read so far, answers and log lines, in order.
    const std::vector<std::string>& output() const { return output_; }
    // The log lines read so far.
    const std::vector<std::string>& log_lines() const { return log_lines_; }
    bool logged(const std::string& text) const {
        for (const auto& l : log_lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Reads log lines until one holds `text`; no answer may come first.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (logged(text)) return true;
        return wait_for_log_line(
            [&](const std::string& line) { return line.find(text) != std::string::npos; }, limit);
    }
    // Reads log lines until one read now meets `wanted`; no answer may come first.
    template <class Wanted>
    bool wait_for_log_line(Wanted wanted,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto line = next_line(deadline);
            if (!line) return false;
            EXPECT_TRUE(line->starts_with("[")) << line->substr(0, 200);
            log_lines_.push_back(std::move(*line));
            if (wanted(log_lines_.back())) return true;
        }
    }

    // Reads to the end of the output and reaps the child: its exit code, or -1.
    int wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        for (std::string extra; !(extra = next_answer(limit)).empty();)
            ADD_FAILURE() << "answer after the expected ones: " << extra;
        if (!eof_) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reaps the child without reading its output: its exit code, or -1 when it ended by a
    // signal or is still running at the limit.
    int reap(std::chrono::milliseconds limit) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            ::poll(nullptr, 0, 2);
        }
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
                output_.push_back(line);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || eof_) return std::nullopt;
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
    std::vector<std::string> output_, log_lines_;
    bool eof_ = false, reaped_ = false;
};

// Sends each request line to one runner, expects every answer ok and the runner to end with 0:
// the state an earlier run leaves, for a test of the program's start. The first line is the
// sign-in at `backend_url`.
inline void run_after_sign_in(const std::string& backend_url,
                              const std::vector<std::string>& requests) {
    Runner runner;
    ASSERT_TRUE(runner.started());
    const utils::json::Json login = {
        {"cmd", "login"},
        {"args",
         {{"request",
           {{"email", "ada@example.com"}, {"password", "any"}, {"server_url", backend_url}}}}}};
    std::vector<std::string> lines = {login.dump()};
    lines.insert(lines.end(), requests.begin(), requests.end());
    for (const std::string& line : lines) {
        const std::string answer = runner.call(line);
        ASSERT_TRUE(answer.starts_with(R"({"ok":true)")) << line.substr(0, 30) << ": " << answer;
    }
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

}  // namespace pelorin_agent::testing
