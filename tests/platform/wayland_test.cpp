#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fake-input-client-protocol.h"
#include "platform/front_app.hpp"
#include "platform/linux/wayland/idle_steps.hpp"
#include "support/cli_runner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/wayland_compositor.hpp"

namespace pelorin_agent::platform {
namespace {

using namespace std::chrono_literals;
using pelorin_agent::testing::Compositor;
using pelorin_agent::testing::CompositorKind;
using pelorin_agent::testing::wait_until;
using wayland::IdleClock;
using wayland::IdleTracker;

TEST(IdleNotices, StepsUpToTheThreshold) {
    struct Case {
        uint64_t threshold;
        std::vector<std::chrono::milliseconds> steps;
    } cases[] = {
        {120, {10s, 30s, 60s, 120s}},
        {60, {10s, 30s, 60s}},
        {45, {10s, 30s, 45s}},
        {10, {10s}},
        {1, {1s}},
        {0, {1s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        EXPECT_EQ(wayland::idle_steps(c.threshold), c.steps);
    }
}

TEST(IdleNotices, IdleTimeFromNoticesAndInput) {
    const IdleClock::time_point t0{};
    struct Case {
        const char* label;
        std::vector<std::pair<std::optional<size_t>, std::chrono::milliseconds>>
            events;  // step or input, at
        std::chrono::milliseconds now;
        uint64_t expected;
    } cases[] = {
        {"no notice yet", {}, 9s, 0},
        {"first step", {{0, 10s}}, 10s, 10},
        {"grows by the clock after a step", {{0, 10s}}, 25'500ms, 25},
        {"the threshold's notice is right to the second", {{0, 10s}, {1, 120s}}, 185s, 185},
        {"a late notice does not move the input later", {{0, 10s}, {1, 121s}}, 130s, 130},
        {"input ends it", {{0, 10s}, {std::nullopt, 12s}}, 15s, 0},
        {"idle again after input", {{0, 10s}, {std::nullopt, 12s}, {0, 22s}}, 30s, 18},
        {"unknown step ignored", {{7, 10s}}, 20s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IdleTracker idle({10s, 120s});
        for (const auto& [step, at] : c.events) {
            if (step)
                idle.idled(*step, t0 + at);
            else
                idle.resumed();
        }
        EXPECT_EQ(idle.seconds(t0 + c.now), c.expected);
    }
    IdleTracker measured({10s});
    measured.measured(4'200ms, t0 + 100s);
    EXPECT_EQ(measured.seconds(t0 + 103s), 7u);
}

// A compositor for one test, the providers pointed at it before their first query.
class WaylandDesktop : public ::testing::Test {
  protected:
    void start(CompositorKind kind, testing::CompositorOptions options = {}) {
        if (!testing::compositor_installed(kind))
            GTEST_SKIP() << testing::compositor_program(kind)
                         << " is not installed (scripts/setup installs it)";
        // One notice a second: the tests need not wait out the real steps.
        ::setenv("PELORIN_IDLE_THRESHOLD", "1", 1);
        ::unsetenv("DISPLAY");
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        compositor.emplace(kind, options);
        compositor->export_environment();
    }

    static std::string front_id() {
        const auto front = query_front_app();
        return front ? front->app_id : "";
    }
    static uint64_t idle() {
        const auto s = query_idle_seconds();
        return s ? *s : 99999;
    }
    // The idle time counts from no earlier than `input`, within the wait's bound.
    static bool idle_started_again_since(IdleClock::time_point input) {
        return wait_until([&] {
            return idle() <= uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                          IdleClock::now() - input)
                                          .count());
        });
    }

    std::optional<Compositor> compositor;
};

TEST_F(WaylandDesktop, SwayFocusFollowsTheFocusedWindow) {
    start(CompositorKind::sway);
    compositor->open_window("ci.alpha");
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.alpha"; })) << front_id();
    compositor->open_window("ci.beta");
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.beta"; })) << front_id();
    ASSERT_EQ(compositor->run({"swaymsg", "[app_id=\"ci.alpha\"] focus"}), 0);
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.alpha"; })) << front_id();
    // No desktop entry: the app id's last part.
    EXPECT_EQ(query_front_app(), (FrontApp{"alpha", "ci.alpha"}));
}

TEST_F(WaylandDesktop, SwayIdleTimeGrowsAndStartsAgainAfterInput) {
    start(CompositorKind::sway);
    ASSERT_TRUE(wait_until([] { return idle() >= 2; })) << idle();
    const auto moved = IdleClock::now();
    ASSERT_EQ(compositor->run({"swaymsg", "seat seat0 cursor move 3 3"}), 0);
    ASSERT_TRUE(idle_started_again_since(moved)) << idle();
    ASSERT_TRUE(wait_until([] { return idle() >= 1; }));
}

TEST_F(WaylandDesktop, SwayRestartedIsFoundAgain) {
    start(CompositorKind::sway);
    compositor->open_window("ci.first");
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.first"; })) << front_id();
    compositor.reset();
    ASSERT_TRUE(wait_until([] { return front_id().empty(); })) << front_id();
    // The next session's compositor, where the environment now points.
    compositor.emplace(CompositorKind::sway);
    compositor->export_environment();
    compositor->open_window("ci.second");
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.second"; })) << front_id();
}

TEST_F(WaylandDesktop, SwayRunnerReportsTheFocusedApplication) {
    start(CompositorKind::sway);
    const pelorin_agent::testing::TempHome home;
    pelorin_agent::testing::Runner runner;
    ASSERT_TRUE(runner.started());
    const auto app_id = [&] {
        auto answer =
            utils::json::parse_ordered(runner.call(R"({"id":1,"cmd":"get_current_app"})"));
        if (!answer.ok() || !answer->contains("value") || !answer->at("value").is_object())
            return std::string();
        return answer->at("value").value("app_id", std::string());
    };
    compositor->open_window("ci.alpha");
    ASSERT_TRUE(wait_until([&] { return app_id() == "ci.alpha"; })) << app_id();
    compositor->open_window("ci.beta");
    ASSERT_TRUE(wait_until([&] { return app_id() == "ci.beta"; })) << app_id();
    ASSERT_EQ(compositor->run({"swaymsg", "[app_id=\"ci.alpha\"] focus"}), 0);
    ASSERT_TRUE(wait_until([&] { return app_id() == "ci.alpha"; })) << app_id();
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

TEST_F(WaylandDesktop, KwinFocusFollowsTheActiveWindow) {
    start(CompositorKind::kwin);
    compositor->open_window("ci.alpha");
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.alpha"; })) << front_id();
    compositor->open_window("ci.beta");
    ASSERT_TRUE(wait_until([] { return front_id() == "ci.beta"; })) << front_id();
}

// A pointer motion through KWin's fake input, as a remote-control program sends it, on a
// connection of its own to the compositor of this process's environment. KWin lets a program
// bind the interface when an installed desktop entry names it with the interface (the test's
// entry does).
bool kwin_fake_pointer_motion() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return false;
    org_kde_kwin_fake_input* input = nullptr;
    static const wl_registry_listener listener{
        [](void* data, wl_registry* registry, uint32_t name, const char* interface,
           uint32_t version) {
            if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0) return;
            *static_cast<org_kde_kwin_fake_input**>(data) =
                static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
                    registry, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &input);
    bool sent = wl_display_roundtrip(display) >= 0 && input != nullptr;
    if (input != nullptr) {
        org_kde_kwin_fake_input_authenticate(input, "Pelorin test", "input that ends idle time");
        org_kde_kwin_fake_input_pointer_motion(input, wl_fixed_from_int(3), wl_fixed_from_int(2));
        sent = sent && wl_display_roundtrip(display) >= 0;
        org_kde_kwin_fake_input_destroy(input);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return sent;
}

TEST_F(WaylandDesktop, KwinIdleTimeGrowsAndStartsAgainAfterInput) {
    start(CompositorKind::kwin);
    ASSERT_TRUE(wait_until([] { return idle() >= 2; })) << idle();
    const auto moved = IdleClock::now();
    ASSERT_TRUE(kwin_fake_pointer_motion());
    ASSERT_TRUE(idle_started_again_since(moved)) << idle();
}

TEST_F(WaylandDesktop, WestonOffersNothingAndOneLineSaysWhat) {
    pelorin_agent::testing::LogCapture log;
    start(CompositorKind::weston);
    EXPECT_EQ(query_front_app(), std::nullopt);
    EXPECT_EQ(idle(), 0u);
    EXPECT_EQ(query_front_app(), std::nullopt);
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        if (r.find("Wayland session") != std::string::npos) lines.push_back(r);
    ASSERT_EQ(lines.size(), 1u);
    for (const char* part : {"[WARN]", "session type wayland", "no front application",
                             "zwlr_foreign_toplevel_manager_v1", "idle time 0", "no seat"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
}

// A session bus connection to the compositor's bus.
GDBusConnection* bus_of(const Compositor& c) {
    return g_dbus_connection_new_for_address_sync(
        c.environment().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

TEST_F(WaylandDesktop, GnomeShellExtensionTellsTheFocusedApp) {
    start(CompositorKind::gnome_shell);
    GDBusConnection* bus = bus_of(*compositor);
    ASSERT_TRUE(bus);
    compositor->open_window("ci.gnome");
    // The shell starts in the overview, where no window has the focus.
    ASSERT_TRUE(wait_until([&] {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                          g_variant_new_boolean(FALSE)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        return front_id() == "ci.gnome";
    })) << front_id();
    g_object_unref(bus);
}

// Installed but not enabled, as after an installation until the user enables it and logs in
// again: the idle time still comes from Mutter, and one line says what to do.
TEST_F(WaylandDesktop, GnomeShellWithoutTheExtensionOneLineSaysWhatToDo) {
    pelorin_agent::testing::LogCapture log;
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    start(CompositorKind::gnome_shell, {.extension_enabled = false});
    compositor->open_window("ci.gnome");
    EXPECT_EQ(query_front_app(), std::nullopt);
    EXPECT_TRUE(wait_until([] { return idle() >= 1 && idle() < 99999; })) << idle();
    EXPECT_EQ(query_front_app(), std::nullopt);
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        if (r.find("Wayland session") != std::string::npos) lines.push_back(r);
    ASSERT_EQ(lines.size(), 1u);
    for (const char* part :
         {"[WARN]", "session type wayland", "desktop GNOME",
          "no front application: the GNOME Shell extension pelorin-agent-legacy@pelorin.com is not "
          "enabled",
          "gnome-extensions enable pelorin-agent-legacy@pelorin.com", "log out and in again"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
    EXPECT_EQ(lines[0].find("idle time 0"), std::string::npos) << lines[0];
}

TEST_F(WaylandDesktop, MutterIdleMonitorGrowsAndStartsAgainAfterInput) {
    start(CompositorKind::mutter);
    ASSERT_TRUE(wait_until([] { return idle() >= 2; })) << idle();
    // Input as a remote-desktop client sends it.
    GDBusConnection* bus = bus_of(*compositor);
    ASSERT_TRUE(bus);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
        "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(r);
    const char* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    const std::string session = path;
    g_variant_unref(r);
    const auto call = [&](const char* method, GVariant* args) {
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                                        "org.gnome.Mutter.RemoteDesktop.Session", method, args,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    };
    ASSERT_TRUE(call("Start", nullptr));
    const auto moved = IdleClock::now();
    ASSERT_TRUE(call("NotifyPointerMotionRelative", g_variant_new("(dd)", 3.0, 2.0)));
    ASSERT_TRUE(idle_started_again_since(moved)) << idle();
    call("Stop", nullptr);
    g_object_unref(bus);
}

}  // namespace
}  // namespace pelorin_agent::platform
