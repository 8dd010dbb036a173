// Programs the benchmark starts: the agent, its runner, the demo backend, the baselines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin_agent::bench {

// The directory of the benchmark's own executable, where the programs it measures are built.
std::filesystem::path build_directory();

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no "/"
    std::vector<std::pair<std::string, std::string>> set_env{};
    bool pipe_stdin = false;
    // Standard output and error: into a pipe to read lines from, else appended to this file
    // (none: /dev/null).
    bool pipe_stdout = false;
    std::optional<std::filesystem::path> log_file{};
};

class Child {
  public:
    // Throws std::runtime_error when the program cannot be started.
    explicit Child(ChildOptions options);
    ~Child();  // stop()
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    bool write(std::string_view text);
    void close_stdin();
    // The next whole line of its output without the line feed; none when the time ran out or
    // the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);

    // Its exit status once it ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after two seconds; reaps it.
    void stop();

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// Sleeps for a real duration.
void pause_for(std::chrono::milliseconds duration);

}  // namespace pelorin_agent::bench
