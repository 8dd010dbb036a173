// The whole application as a native Wayland client (GTK's Wayland backend, no Xwayland) under a
// real compositor run headless: its window, its tray, a second start, and what it reports.
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/front_app.hpp"
#include "shell/application.hpp"
#include "support/cli_runner.hpp"
#include "support/dbus_desktop.hpp"
#include "support/fake_backend.hpp"
#include "support/held_session.hpp"
#include "support/keychain.hpp"
#include "support/log_capture.hpp"
#include "support/main_context.hpp"
#include "support/run_program.hpp"
#include "support/started_agent.hpp"
#include "support/temp_home.hpp"
#include "support/wayland_compositor.hpp"
#include "support/web_view.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Compositor;
using testing::CompositorKind;
using testing::iterate_until;
using testing::page_until;
using utils::json::Json;

// The warnings and criticals of GTK, GDK and GLib in this process, which GLib's own writer
// still prints.
class GLibWarnings {
  public:
    GLibWarnings() {
        g_log_set_writer_func(
            [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
                if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
                    std::string domain, message;
                    for (gsize i = 0; i < n; ++i) {
                        const std::string key = fields[i].key;
                        const auto* value = static_cast<const char*>(fields[i].value);
                        if (key == "GLIB_DOMAIN" && value) domain = value;
                        if (key == "MESSAGE" && value) message = value;
                    }
                    auto* self = static_cast<GLibWarnings*>(data);
                    std::lock_guard lock(self->m_);
                    self->lines_.push_back(domain + ": " + message);
                }
                return g_log_writer_default(level, fields, n, nullptr);
            },
            this, nullptr);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// The agent's window as sway has it: in its tree only while mapped.
struct SwayView {
    bool mapped = false;
    bool visible = false;
    bool focused = false;
    std::string app_id;
};

void find_sway_view(const Json& node, pid_t pid, SwayView& out) {
    if (!node.is_object()) return;
    if (node.contains("pid") && node["pid"].is_number_integer() && node["pid"].get<int>() == pid) {
        out.mapped = true;
        out.visible = node.value("visible", false);
        out.focused = node.value("focused", false);
        if (node.contains("app_id") && node["app_id"].is_string())
            out.app_id = node["app_id"].get<std::string>();
        return;
    }
    for (const char* list : {"nodes", "floating_nodes"})
        if (node.contains(list) && node[list].is_array())
            for (const auto& child : node[list]) find_sway_view(child, pid, out);
}

SwayView sway_view_of(Compositor& sway, pid_t pid) {
    SwayView view;
    const Json tree =
        Json::parse(sway.output_of({"swaymsg", "-t", "get_tree", "-r"}), nullptr, false);
    if (!tree.is_discarded()) find_sway_view(tree, pid, view);
    return view;
}

// Waits for something a compositor's command tool reports. Each check takes a program's run, so
// the window's own work is done first, its redraws at idle priority among it: a wait that only
// ran what was due at the highest priority would starve them.
bool sway_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return iterate_until(
        [&] {
            for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
            }
            return done();
        },
        limit);
}

fs::path agent_program() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "pelorin-agent";
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

// A left click on the icon, as the panel sends it.
bool activate_icon(testing::Desktop& desktop, const std::string& service) {
    GVariant* reply = desktop.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// The whole application in this process on a headless sway, its windows GTK's Wayland ones. The
// program reads the sign-in state: the keychain's lock is held, and with it the tray's watcher
// may take its well-known name on the shared session bus.
#define SKIP_WITHOUT_COMPOSITOR(kind)                 \
    if (!testing::compositor_installed(kind))         \
    GTEST_SKIP() << testing::compositor_program(kind) \
                 << " is not installed (scripts/setup installs it)"

class WaylandSession : public testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        home_.emplace();
        ::unsetenv("DISPLAY");
        ::setenv("GDK_BACKEND", "wayland", 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    }
    // The compositor, the environment pointed at it.
    void start(CompositorKind kind, testing::CompositorOptions options = {}) {
        desk_.emplace(kind, options);
        desk_->export_environment();
    }
    void TearDown() override {
        desk_.reset();
        home_.reset();
        KeychainTest::TearDown();
    }

    // Starts the program again, as a launcher would, and expects it to hand over: exit 0, with
    // nothing written to a home of its own and no library's warning.
    void start_again() {
        const fs::path elsewhere = desk_->folder() / "second-home";
        fs::create_directories(elsewhere);
        const fs::path log = desk_->folder() / "second.log";
        fs::remove(log);
        const pid_t second = testing::spawn_with(
            agent_program(), {},
            {"HOME=" + elsewhere.string(), "XDG_DATA_HOME=" + (elsewhere / "data").string(),
             "XDG_CONFIG_HOME=" + (elsewhere / "config").string()},
            log);
        ASSERT_GT(second, 0);
        std::optional<int> code;
        // A whole start under the sanitizers: on one busy core it takes most of a minute.
        const bool ended = iterate_until(
            [&] {
                int status = 0;
                if (::waitpid(second, &status, WNOHANG) != second) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            120s);
        if (!ended) {
            ::kill(second, SIGKILL);
            ::waitpid(second, nullptr, 0);
        }
        ASSERT_TRUE(ended) << file_text(log);
        const std::string out = file_text(log);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("already runs in this session: its window is shown"), std::string::npos)
            << out;
        for (const char* noise : {"-WARNING **", "-CRITICAL **", "[WARN]", "[ERROR]"})
            EXPECT_EQ(out.find(noise), std::string::npos) << noise << " in:\n" << out;
        EXPECT_EQ(files_in(elsewhere), 0u) << "the second start opened something";
    }

    SwayView view() { return sway_view_of(*desk_, ::getpid()); }

    std::optional<testing::TempHome> home_;
    std::optional<Compositor> desk_;
};

using WaylandWindow = WaylandSession;

TEST_F(WaylandWindow, ShowsThePageHidesToTheTrayComesBackAndASecondStartHandsOver) {
    SKIP_WITHOUT_COMPOSITOR(CompositorKind::sway);
    start(CompositorKind::sway);
    GLibWarnings warnings;
    testing::LogCapture log;
    testing::TestWatcher watcher;
    testing::Desktop desktop;
    const auto drive = [&](MainWindow& window) {
        ASSERT_TRUE(sway_until([&] { return view().focused; }))
            << "the window never showed: " << Json(log.records()).dump(1)
            << Json(warnings.lines()).dump(1);
        // The app id names the desktop entry, as the desktop finds it.
        EXPECT_EQ(view().app_id, kApplicationId);
        // Signed out: the sign-in form.
        EXPECT_TRUE(page_until(window.web_view(), "document.querySelector('#email')"))
            << testing::evaluate(window.web_view(), "document.body.innerText");
        ASSERT_TRUE(iterate_until([&] { return log.contains("A tray shows the icon"); }));
        const std::string service = watcher.registrations().at(0).service;

        // Closed by the compositor, as its close button or key does: hidden into the tray.
        ASSERT_EQ(desk_->run({"swaymsg", "[pid=" + std::to_string(::getpid()) + "] kill"}), 0);
        ASSERT_TRUE(sway_until([&] { return !window.is_visible() && !view().mapped; }));
        ASSERT_TRUE(activate_icon(desktop, service));
        ASSERT_TRUE(sway_until([&] { return window.is_visible() && view().focused; }))
            << "the icon did not bring the window back";

        // A second start while another window has the focus, then while it is in the tray.
        desk_->open_window("ci.other");
        ASSERT_TRUE(sway_until([&] { return !view().focused; }));
        start_again();
        // Shown; taking the focus from another application needs the launcher's activation
        // token, which this start has none of.
        EXPECT_TRUE(sway_until([&] { return window.is_visible() && view().visible; }));
        ASSERT_EQ(desk_->run({"swaymsg", "[pid=" + std::to_string(::getpid()) + "] kill"}), 0);
        ASSERT_TRUE(sway_until([&] { return !window.is_visible() && !view().mapped; }));
        start_again();
        EXPECT_TRUE(sway_until([&] { return window.is_visible() && view().focused; }))
            << "the hand-over did not bring the window back";

        // Wayland leaves the place to the compositor: putting the window back said nothing.
        EXPECT_EQ(warnings.lines(), std::vector<std::string>{});
    };
    RunHooks hooks;
    hooks.drive = [&](MainWindow& window) {
        drive(window);
        return 0;
    };
    EXPECT_EQ(testing::run_program(hooks), 0);
}

// The app ids the backend was told of: in the heartbeats' current application, and in the
// focus events.
struct ToldApps {
    std::vector<std::string> heartbeats, focus_events;
};

ToldApps told_apps(const testing::FakeBackend& backend) {
    ToldApps told;
    for (const auto& r : backend.requests()) {
        const Json body = Json::parse(r.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) continue;
        if (r.path() == "/api/ingest/heartbeat" && body.contains("currentApp") &&
            body["currentApp"].is_object())
            told.heartbeats.push_back(body["currentApp"].value("app_id", ""));
        if (r.path() == "/api/ingest/events" && body.contains("events") &&
            body["events"].is_array())
            for (const auto& e : body["events"])
                if (e.is_object() && e.value("type", "") == "app_focus" && e.contains("data") &&
                    e["data"].is_object())
                    told.focus_events.push_back(e["data"].value("app_id", ""));
    }
    return told;
}

bool includes(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The latest heartbeat and focus event both name this app.
bool backend_told_of(const testing::FakeBackend& backend, const std::string& app_id) {
    const auto told = told_apps(backend);
    return !told.heartbeats.empty() && told.heartbeats.back() == app_id &&
           !told.focus_events.empty() && told.focus_events.back() == app_id;
}

std::string what_backend_was_told(const testing::FakeBackend& backend) {
    const auto told = told_apps(backend);
    return "heartbeats: " + Json(told.heartbeats).dump() +
           ", focus events: " + Json(told.focus_events).dump();
}

void serve_sign_in_and_services(testing::FakeBackend& backend) {
    backend.on("POST", "/api/auth/employee-login",
               testing::Answer{200, R"({"employee":{"id":"e1"}})"});
    backend.on("POST", "/api/devices/employee-register",
               testing::Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
    testing::serve_the_services(backend);
}

using WaylandAgent = WaylandSession;

TEST_F(WaylandAgent, SwayFocusedApplicationReachesFocusEventsAndHeartbeats) {
    SKIP_WITHOUT_COMPOSITOR(CompositorKind::sway);
    start(CompositorKind::sway);
    testing::FakeBackend backend;
    serve_sign_in_and_services(backend);
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
    testing::sign_in_and_clock_in(backend.url());
    testing::TestWatcher watcher;
    const auto front_id = [] {
        const auto front = platform::query_front_app();
        return front ? front->app_id : "";
    };
    const auto drive = [&](MainWindow& window) {
        ASSERT_TRUE(page_until(window.web_view(), "document.querySelector('.clock-out')"))
            << testing::evaluate(window.web_view(), "document.body.innerText");
        ASSERT_TRUE(sway_until([&] { return view().focused; }));
        for (const char* app : {"ci.alpha", "ci.beta"}) {
            desk_->open_window(app);
            ASSERT_TRUE(iterate_until([&] { return front_id() == app; })) << front_id();
        }
        for (const char* app : {"ci.alpha", "ci.beta", "ci.alpha"}) {
            SCOPED_TRACE(app);
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_EQ(desk_->run({"swaymsg", std::string("[app_id=\"") + app + "\"] focus"}), 0);
            ASSERT_TRUE(iterate_until([&] { return front_id() == app; })) << front_id();
            std::printf(
                "sway: the focus on %s reached the front application after %lld ms\n", app,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
            // The focus loop's next pass and the heartbeat's (10 s apart here) tell the backend.
            EXPECT_TRUE(iterate_until([&] { return backend_told_of(backend, app); }, 60s))
                << what_backend_was_told(backend);
        }
        EXPECT_TRUE(includes(told_apps(backend).focus_events, "ci.beta"));
        testing::clock_out_through_the_page(window.web_view());
    };
    RunHooks hooks;
    hooks.drive = [&](MainWindow& window) {
        drive(window);
        return 0;
    };
    EXPECT_EQ(testing::run_program(hooks), 0);
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
}

// A session bus connection to GNOME's bus, for what the shell's user would do.
GDBusConnection* gnome_session_bus(const Compositor& gnome) {
    return g_dbus_connection_new_for_address_sync(
        gnome.environment().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// The overview, where the shell starts, gives no window the focus.
void leave_the_overview(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(FALSE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
}

// The agent program itself on GNOME's session bus, where its keyring is; ended with SIGTERM, as
// a session's end does.
class AgentProcess {
  public:
    explicit AgentProcess(const fs::path& log)
        : pid_(testing::spawn_with(agent_program(), {}, {}, log)) {}
    ~AgentProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!testing::wait_for_exit(pid_, 30s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

TEST_F(WaylandAgent, GnomeShellFocusedApplicationReachesFocusEventsAndHeartbeats) {
    SKIP_WITHOUT_COMPOSITOR(CompositorKind::gnome_shell);
    start(CompositorKind::gnome_shell, {.secret_service = true});
    testing::FakeBackend backend;
    serve_sign_in_and_services(backend);
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
    // On the shell's bus from here on, the keyring there.
    testing::sign_in_and_clock_in(backend.url());
    testing::TestWatcher watcher;
    GDBusConnection* bus = gnome_session_bus(*desk_);
    ASSERT_TRUE(bus);
    const fs::path log = desk_->folder() / "agent.log";
    {
        AgentProcess agent(log);
        ASSERT_GT(agent.pid(), 0);
        ASSERT_TRUE(iterate_until([&] { return !watcher.registrations().empty(); }, 60s))
            << file_text(log);
        for (const char* app : {"ci.gnome", "ci.other"}) {
            SCOPED_TRACE(app);
            desk_->open_window(app);
            EXPECT_TRUE(iterate_until(
                [&] {
                    leave_the_overview(bus);
                    return backend_told_of(backend, app);
                },
                60s))
                << what_backend_was_told(backend) << "\n"
                << file_text(log);
        }
    }
    g_object_unref(bus);
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
    const std::string out = file_text(log);
    for (const char* noise : {"-WARNING **", "-CRITICAL **", "Wayland session"})
        EXPECT_EQ(out.find(noise), std::string::npos) << noise << " in:\n" << out;
}

}  // namespace
}  // namespace pelorin_agent::shell
