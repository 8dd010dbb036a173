// The agent program itself: started as a user would, driven through its tray over D-Bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/dbus_desktop.hpp"
#include "support/process_state.hpp"
#include "support/silent_secret_service.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "utils/runtime.hpp"

extern char** environ;

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelorin-agent";
}

// The running program with its standard output and error collected; its environment is the
// test's without the variables named in `unset`, with the "NAME=value" entries of `set`.
class Program {
  public:
    explicit Program(const std::vector<std::string>& unset = {},
                     const std::vector<std::string>& set = {}) {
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
            for (const auto& pair : set)
                dropped |= entry.rfind(pair.substr(0, pair.find('=') + 1), 0) == 0;
            if (!dropped) env.push_back(entry);
        }
        env.insert(env.end(), set.begin(), set.end());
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
        kill_now();
        close(out_);
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Whether it has begun to end: its main thread is in the kernel's exit, or it is gone.
    bool ending() const { return testing::process_ending(pid_); }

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
    testing::PrivateBus bus;  // an agent of the test's own session would take the start over
    Program program({"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(program.wait_for_exit(30s), 101);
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

// A left click on the icon.
bool left_click(testing::Desktop& desktop, const std::string& service) {
    GVariant* reply = desktop.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// The quit comes while the start-up's keychain call hangs, as behind an unlock prompt that
// nobody answers: the program ends at once all the same.
TEST(Program, TrayLinesGoToStandardOutputAndQuitEndsWithCode0) {
    SKIP_WITHOUT_SESSION_BUS();
    testing::TempHome home;
    testing::PrivateBus bus;  // before the display: bringing the bus up unsets DISPLAY
    testing::Xvfb xvfb;
    testing::TestWatcher watcher;
    testing::SilentSecretService keyring;
    testing::Desktop desktop;
    Program program;
    ASSERT_TRUE(testing::iterate_until([&] { return !watcher.registrations().empty(); }, 30s))
        << program.output();
    ASSERT_TRUE(testing::iterate_until([&] { return keyring.calls() > 0; }, 30s))
        << program.output();
    const std::string service = watcher.registrations().front().service;

    for (int id : {2, 3, 5}) ASSERT_TRUE(click(desktop, service, id));
    ASSERT_TRUE(testing::iterate_until(
        [&] { return program.output().find("Diagnostics requested") != std::string::npos; }));
    // Whole lines; the start-up task's lines may come before them or after.
    const std::string out = "\n" + program.output();
    for (const char* line :
         {"\nPause tracking requested from tray\n", "\nResume tracking requested from tray\n",
          "\nDiagnostics requested from tray\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:" << out;

    // The quit is answered before the program ends: a tray host that awaits the answer gets it,
    // not the bus's word that the program left without one. How long the system then takes to
    // take a process of this size down is its own (on a busy core, a SIGKILL's takes as long):
    // the program's part ends where it begins to end.
    //
    // A quit that waited for the hanging call would wait for ever, or stop the runtime and wait
    // out its 2 s grace: the runtime's watcher thread, which a stop ends, stays to the end.
    const auto watcher_there = [&] {
        std::error_code error;
        const auto tasks = "/proc/" + std::to_string(program.pid()) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == utils::runtime::kWatcherThreadName) return true;
        }
        return false;
    };
    ASSERT_TRUE(testing::wait_until(watcher_there));
    std::string error;
    GVariant* reply =
        desktop.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply) g_variant_unref(reply);
    EXPECT_TRUE(testing::wait_until([&] { return program.ending() || !watcher_there(); }));
    // The process's other threads may go a moment before its main thread shows its exit.
    EXPECT_TRUE(testing::wait_until([&] { return program.ending(); }, 1s))
        << "the runtime stopped before the program ended";
    EXPECT_EQ(program.wait_for_exit(30s), 0) << program.output();
}

// ---- on a desktop: Xvfb with a window manager and a private session bus ----

using testing::iterate_until;
using testing::kIconicState;
using testing::kNormalState;
using testing::kWithdrawnState;

std::size_t count(Program& program, std::string_view text) {
    std::size_t n = 0;
    const std::string& out = program.output();
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

// The program's window once the window manager shows it.
xcb_window_t wait_for_window(testing::XClient& x, Program& program) {
    std::optional<xcb_window_t> window;
    EXPECT_TRUE(iterate_until(
        [&] {
            window = x.managed_window_of(program.pid());
            return window && x.is_in_state(*window, kNormalState);
        },
        30s))
        << program.output();
    return window.value_or(XCB_NONE);
}

bool reaches(testing::XClient& x, xcb_window_t window, uint32_t state) {
    return iterate_until([&] { return x.is_in_state(window, state); });
}

bool raised(testing::XClient& x, xcb_window_t window) {
    return iterate_until([&] { return x.is_raised(window); });
}

std::size_t files_under(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        n += entry.is_regular_file();
    return n;
}

// Starts the program again and expects it to hand over: exit 0 at once (in the sanitizers' build
// a leak would change that), having written nothing to a home of its own, nor a library's warning.
void start_again(const std::vector<std::string>& set = {}) {
    testing::TempHome elsewhere;
    Program second({}, set);
    EXPECT_EQ(second.wait_for_exit(30s), 0) << second.output();
    EXPECT_NE(second.output().find("already runs in this session: its window is shown"),
              std::string::npos)
        << second.output();
    for (const char* noise : {"-WARNING **", "-CRITICAL **", "[WARN]", "[ERROR]"})
        EXPECT_EQ(second.output().find(noise), std::string::npos) << noise << " in:\n"
                                                                  << second.output();
    EXPECT_EQ(files_under(elsewhere.root()), 0u) << "the second start opened something";
}

constexpr std::string_view kRegistered = "The tray icon is registered with the desktop";
constexpr std::string_view kShown = "[INFO] A tray shows the icon";
constexpr std::string_view kNoHost = "[WARN] The StatusNotifierWatcher reports no tray host";

TEST(ProgramOnADesktop, SecondStartShowsTheRunningWindowAndEnds) {
    testing::TempHome home;
    testing::PrivateBus bus;
    testing::Xvfb xvfb;
    testing::WindowManager wm;
    testing::TestWatcher watcher;
    testing::XClient x;
    Program agent;
    const xcb_window_t window = wait_for_window(x, agent);
    ASSERT_NE(window, XCB_NONE);
    ASSERT_TRUE(iterate_until([&] { return count(agent, kShown) == 1; }, 30s)) << agent.output();
    EXPECT_EQ(count(agent, kRegistered), 1u);

    // Another application's window comes on top.
    const xcb_window_t other = x.create_window();
    ASSERT_TRUE(iterate_until([&] {
        const auto stack = x.stacking();
        return !stack.empty() && stack.back() == other;
    }));
    EXPECT_FALSE(x.is_raised(window));

    // Each time from a launcher that passes its startup-notification id: the id's time becomes
    // the window's user time, which the window manager weighs before it gives the focus.
    start_again({"DESKTOP_STARTUP_ID=launcher-1-test_TIME1111"});
    EXPECT_TRUE(agent.running()) << agent.output();
    EXPECT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    EXPECT_EQ(x.cardinal_property(window, "_NET_WM_USER_TIME"), std::vector<uint32_t>{1111});

    // Closed to the tray.
    x.close(window);
    ASSERT_TRUE(reaches(x, window, kWithdrawnState)) << "WM_STATE " << x.wm_state(window);
    start_again({"DESKTOP_STARTUP_ID=launcher-2-test_TIME4242"});
    EXPECT_TRUE(agent.running()) << agent.output();
    EXPECT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    EXPECT_EQ(x.cardinal_property(window, "_NET_WM_USER_TIME"), std::vector<uint32_t>{4242});
}

// A desktop of the test's own, with a window manager and a panel-like client on the bus.
struct ADesktop {
    testing::TempHome home;
    testing::PrivateBus bus;
    testing::Xvfb xvfb;
    testing::WindowManager wm;
    testing::XClient x;
    testing::Desktop desktop;
};

TEST(ProgramOnADesktop, ClosingMinimisesUnlessATrayShowsTheIcon) {
    ADesktop on;
    auto& [home, bus, xvfb, wm, x, desktop] = on;
    Program agent;
    const xcb_window_t window = wait_for_window(x, agent);
    ASSERT_NE(window, XCB_NONE);
    ASSERT_TRUE(iterate_until(
        [&] { return count(agent, "No StatusNotifierWatcher on the session bus") == 1; }, 30s))
        << agent.output();

    // No tray: closing minimises, and the window stays in the window manager's list.
    x.close(window);
    ASSERT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);

    // A tray appears: a left click on the icon brings the window back; closing now hides it and
    // "Show" brings it back.
    std::optional<testing::TestWatcher> watcher(std::in_place);
    ASSERT_TRUE(iterate_until([&] { return count(agent, kShown) == 1; }, 30s)) << agent.output();
    EXPECT_EQ(count(agent, kRegistered), 1u);
    const std::string service = watcher->registrations().at(0).service;
    ASSERT_TRUE(left_click(desktop, service));
    ASSERT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    // Moved by the user, it comes back there.
    const auto place = [&] {
        const auto at = x.position(window);
        return std::pair(at.x, at.y);
    };
    x.move(window, 80, 60);
    const auto moved = x.position_in_frame_at(window, 80, 60);
    const auto before = std::pair(moved.x, moved.y);
    ASSERT_TRUE(iterate_until([&] { return place() == before; }));
    x.close(window);
    ASSERT_TRUE(reaches(x, window, kWithdrawnState)) << "WM_STATE " << x.wm_state(window);
    ASSERT_TRUE(click(desktop, service, 4));
    ASSERT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    EXPECT_EQ(place(), before);

    // The tray goes while the window is closed into it: the window comes back minimised, and
    // closing minimises again.
    x.close(window);
    ASSERT_TRUE(reaches(x, window, kWithdrawnState));
    watcher.reset();
    ASSERT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);
    start_again();
    ASSERT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    x.close(window);
    EXPECT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);
    EXPECT_TRUE(agent.running()) << agent.output();
}

// A watcher with no host (a panel that is down) is no tray: closing minimises until a host
// registers, and again once it goes.
TEST(ProgramOnADesktop, AWatcherWithoutAHostIsNoTray) {
    ADesktop on;
    auto& [home, bus, xvfb, wm, x, desktop] = on;
    testing::TestWatcher watcher({.hosts = 0});
    Program agent;
    const xcb_window_t window = wait_for_window(x, agent);
    ASSERT_NE(window, XCB_NONE);
    ASSERT_TRUE(iterate_until([&] { return count(agent, kNoHost) == 1; }, 30s)) << agent.output();
    EXPECT_EQ(count(agent, kRegistered), 1u);
    const std::string service = watcher.registrations().at(0).service;

    x.close(window);
    ASSERT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);

    // A host registers: the icon brings the window back, and closing now hides it.
    watcher.add_host();
    ASSERT_TRUE(iterate_until([&] { return count(agent, kShown) == 1; }, 30s)) << agent.output();
    ASSERT_TRUE(left_click(desktop, service));
    ASSERT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    x.close(window);
    ASSERT_TRUE(reaches(x, window, kWithdrawnState)) << "WM_STATE " << x.wm_state(window);

    // The host goes while the window is closed into it: the window comes back minimised, and
    // closing minimises again.
    watcher.remove_host();
    ASSERT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);
    EXPECT_EQ(count(agent, kNoHost), 2u) << agent.output();
    start_again();
    ASSERT_TRUE(raised(x, window)) << "WM_STATE " << x.wm_state(window);
    x.close(window);
    EXPECT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);
    EXPECT_TRUE(agent.running()) << agent.output();
}

TEST(ProgramOnADesktop, AStartAfterTheAgentWasKilledIsTheAgent) {
    testing::TempHome home;
    testing::PrivateBus bus;
    testing::Xvfb xvfb;
    testing::WindowManager wm;
    testing::XClient x;
    Program first;
    ASSERT_NE(wait_for_window(x, first), XCB_NONE);
    first.kill_now();
    Program second;
    ASSERT_NE(wait_for_window(x, second), XCB_NONE);
    EXPECT_TRUE(second.running()) << second.output();
}

TEST(ProgramOnADesktop, WithoutASessionBusItRunsAloneWithAWarning) {
    testing::TempHome home;
    testing::Xvfb xvfb;
    testing::WindowManager wm;
    testing::XClient x;
    Program agent({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.root() / "no-bus").string()});
    const xcb_window_t window = wait_for_window(x, agent);
    ASSERT_NE(window, XCB_NONE);
    EXPECT_NE(agent.output().find("[WARN] Cannot tell whether an agent already runs in this "
                                  "session, starting anyway: Failed to connect to the session bus"),
              std::string::npos)
        << agent.output();
    // No bus, no tray: closing minimises.
    x.close(window);
    EXPECT_TRUE(reaches(x, window, kIconicState)) << "WM_STATE " << x.wm_state(window);
}

}  // namespace
}  // namespace pelorin_agent
