// The agent program itself: started as a user would, driven through its tray over D-Bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/dbus_desktop.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelorin-agent";
}

// The running program with its standard output and error collected.
class Program {
  public:
    explicit Program(const std::vector<std::string>& unset = {}) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool dropped = false;
            for (const auto& name : unset) dropped |= entry.rfind(name + "=", 0) == 0;
            if (!dropped) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program_path();
        char* argv[] = {path.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    // Its exit code once it ended by itself within the limit; -1 otherwise.
    int wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            testing::iterate_until([] { return false; }, 20ms);
        }
        return -1;
    }
    const std::string& output() {
        drain();
        return output_;
    }

  private:
    void drain() {
        pollfd p{out_, POLLIN, 0};
        char buffer[4096];
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, size_t(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

TEST(Program, NoDisplayIsAFailureWithCode101) {
    testing::TempHome home;
    Program program({"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(program.wait_for_exit(20s), 101);
    EXPECT_NE(program.output().find("cannot open the display"), std::string::npos)
        << program.output();
}

// Menu rows are numbered in the order the items are made: quit 1, pause 2, resume 3, show 4,
// diagnostics 5.
bool click(testing::Desktop& desktop, const std::string& service, int id) {
    std::string error;
    GVariant* reply =
        desktop.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

TEST(Program, TrayLinesGoToStandardOutputAndQuitEndsWithCode0) {
    SKIP_WITHOUT_SESSION_BUS();
    testing::TempHome home;
    testing::PrivateBus bus;  // before the display: bringing the bus up unsets DISPLAY
    testing::Xvfb xvfb;
    testing::TestWatcher watcher;
    testing::Desktop desktop;
    Program program;
    ASSERT_TRUE(testing::iterate_until([&] { return !watcher.registrations().empty(); }, 30s))
        << program.output();
    const std::string service = watcher.registrations().front().service;

    for (int id : {2, 3, 5}) ASSERT_TRUE(click(desktop, service, id));
    ASSERT_TRUE(testing::iterate_until(
        [&] { return program.output().find("Diagnostics requested") != std::string::npos; }, 5s));
    // Whole lines; the start-up task's lines may come before them or after.
    const std::string out = "\n" + program.output();
    for (const char* line :
         {"\nPause tracking requested from tray\n", "\nResume tracking requested from tray\n",
          "\nDiagnostics requested from tray\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:" << out;

    // The program may be gone before its reply is: only the exit code tells.
    click(desktop, service, 1);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.output();
}

}  // namespace
}  // namespace pelorin_agent
