// Another process on the agent's files (pelorin-lock-holder): it holds the database's write lock
// or an exclusive lock on a file until released, or asks once for one of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/child.hpp"

namespace pelorin_agent::testing {

inline std::string lock_holder_program() {
    return (bench::build_directory() / "pelorin-lock-holder").string();
}

class LockHolder {
  public:
    // "write" (the database at `path`) or "flock" (the file at `path`); returns once it holds.
    LockHolder(const std::string& what, const std::filesystem::path& path)
        : child_(bench::ChildOptions{.argv = {lock_holder_program(), what, path.string()},
                                     .pipe_stdin = true,
                                     .pipe_stdout = true}) {
        const auto line = child_.read_line(std::chrono::seconds(30));
        if (line != "held") throw std::runtime_error("lock holder: " + line.value_or("no answer"));
    }
    // Lets go and waits for the process to end.
    void release() {
        child_.close_stdin();
        if (child_.wait(std::chrono::seconds(30)) != 0)
            throw std::runtime_error("lock holder did not end well");
    }

  private:
    bench::Child child_;
};

// What another process asking at once for a lock meets: "ok" or "locked". `what` is
// "try-write" (BEGIN IMMEDIATE on the database at `path`) or "try-flock" (the file at `path`).
inline std::string try_lock_elsewhere(const std::string& what, const std::filesystem::path& path) {
    bench::Child child(bench::ChildOptions{.argv = {lock_holder_program(), what, path.string()},
                                           .pipe_stdout = true});
    auto line = child.read_line(std::chrono::seconds(30));
    child.wait(std::chrono::seconds(30));
    return line.value_or("no answer");
}

}  // namespace pelorin_agent::testing

namespace pelorin_agent::testing {

inline std::string try_write_elsewhere(const std::filesystem::path& db) {
    return try_lock_elsewhere("try-write", db);
}

}  // namespace pelorin_agent::testing
