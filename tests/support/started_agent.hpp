// An agent program started from outside the test (by a desktop's launcher, or from a package's
// files), seen where a user would see it: its application id owned on the session bus.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/dbus_desktop.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace pelorin_agent::testing {

// Starts `program` with `args`, its output in `log`, and this process's environment with the
// "NAME=value" entries of `set` in place of the variables they name. -1 when it cannot start.
inline pid_t spawn_with(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& set, const std::filesystem::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& pair : set)
            replaced |= entry.rfind(pair.substr(0, pair.find('=') + 1), 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit code of a child once it ended within the limit; nullopt otherwise.
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit))
        return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The agent that owns `name` on the session bus (the test's private one): the process, which
// has become this test's child once its launcher ended (this process adopts orphans), ended
// with the test.
class StartedAgent {
  public:
    // Makes this process the one that adopts what a launcher it starts leaves behind.
    static void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    explicit StartedAgent(const char* name) : connection_(new_bus_connection()), name_(name) {}
    ~StartedAgent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (connection_ != nullptr) g_object_unref(connection_);
    }
    StartedAgent(const StartedAgent&) = delete;
    StartedAgent& operator=(const StartedAgent&) = delete;

    // Waits for the name's owner; its process id, or -1 when nobody took the name in time.
    pid_t wait(std::chrono::milliseconds limit) {
        if (connection_ == nullptr) return -1;
        wait_until([&] { return (pid_ = owner()) > 0; }, limit);
        return pid_;
    }
    // The program the owner runs.
    std::filesystem::path executable() const {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    }

  private:
    pid_t owner() {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name_.c_str()),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply == nullptr) return -1;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return pid_t(pid);
    }

    GDBusConnection* connection_;
    std::string name_;
    pid_t pid_ = -1;
};

}  // namespace pelorin_agent::testing
