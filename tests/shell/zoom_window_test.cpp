// The page's zoom in the real window: Ctrl+plus, Ctrl+minus and Ctrl+0 pressed as a user would
// (XTest), the levels' bounds, the window growing to the width a level needs, the level kept for
// the next start, and the desktop's larger text setting the first level. Pictures of the page at
// 100 % and at the largest level are left in the build tree (zoom/).
#include <gdk/gdkkeysyms.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/embedded_assets.hpp"
#include "shell/main_window.hpp"
#include "shell/zoom.hpp"
#include "support/main_context.hpp"
#include "support/temp_home.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::shell::zoom_window_test {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::iterate_until;
using testing::page_until;

std::filesystem::path pictures_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zoom";
}

// What the core answers, by command.
using Answers = std::map<std::string, std::string>;

const Answers kSignedOut = {
    {"get_auth_status", R"({"is_authenticated":false,"email":null,"device_id":null})"},
    {"get_consent_status", R"({"accepted":false,"accepted_at":null,"version":"1.0.0"})"},
};

const Answers kToConsent = {
    {"get_auth_status", R"({"is_authenticated":true,"email":"ann@example.com","device_id":"d-1"})"},
    {"get_consent_status", R"({"accepted":false,"accepted_at":null,"version":"1.0.0"})"},
};

const Answers kToPermission = {
    {"get_auth_status", R"({"is_authenticated":true,"email":"ann@example.com","device_id":"d-1"})"},
    {"get_consent_status",
     R"({"accepted":true,"accepted_at":"2026-12-14T08:00:00+00:00","version":"1.0.0"})"},
    {"get_permissions_status", R"({"screen_recording":false,"accessibility":true})"},
};

const Answers kClockedIn = {
    {"get_auth_status",
     R"({"is_authenticated":true,"email":"firstname.lastname@example.com","device_id":"d-1"})"},
    {"get_consent_status",
     R"({"accepted":true,"accepted_at":"2026-12-14T08:00:00+00:00","version":"1.0.0"})"},
    {"get_permissions_status", R"({"screen_recording":true,"accessibility":true})"},
    {"get_work_session",
     R"({"is_active":true,"started_at":"2026-12-14T13:00:00Z","current_app":"Terminal",)"
     R"("idle_time_seconds":0,"is_paused":false})"},
    {"get_tracking_status",
     R"({"is_tracking":true,"is_paused":false,"current_app":"Terminal","idle_time_seconds":0})"},
    {"get_current_app",
     R"({"name":"Terminal","app_id":"org.gnome.Terminal","window_title":"Active Window"})"},
    {"get_recent_sessions",
     R"({"sessions":[)"
     R"({"id":"s1","date":"Mon Dec 14 2026","started_at":"2026-12-14T13:00:00Z","ended_at":null,"duration":0},)"
     R"({"id":"s2","date":"Fri Dec 11 2026","started_at":"2026-12-11T13:00:00Z","ended_at":"2026-12-11T21:30:00Z","duration":30600},)"
     R"({"id":"s3","date":"Thu Dec 10 2026","started_at":"2026-12-10T13:00:00Z","ended_at":"2026-12-10T20:00:00Z","duration":25200}]})"},
};

// The core's answers are those `answers_now` gives when the page asks (on the main thread).
std::unique_ptr<MainWindow> open_window(std::function<const Answers&()> answers_now,
                                        const std::filesystem::path& kept_in) {
    WindowSettings settings;
    settings.kept_in = kept_in;
    return std::make_unique<MainWindow>(
        settings,
        [](std::string_view path) -> std::optional<ServedFile> {
            auto asset = find_asset(path);
            if (!asset) return std::nullopt;
            return ServedFile{std::move(asset->mime_type), std::move(asset->bytes)};
        },
        [answers_now](BridgeCall call,
                      std::function<void(Result<utils::json::OrderedJson>)> reply) {
            const Answers& answers = answers_now();
            const auto found = answers.find(call.cmd);
            std::optional<std::string> answer;
            if (found != answers.end()) answer = found->second;
            // Answers come from another thread, as the runtime's do.
            std::thread([name = call.cmd, answer, reply] {
                if (answer)
                    reply(utils::json::OrderedJson::parse(*answer));
                else
                    reply(Error("Command " + name + " not found"));
            }).detach();
        });
}

std::unique_ptr<MainWindow> open_window(const Answers& answers,
                                        const std::filesystem::path& kept_in) {
    return open_window([&answers]() -> const Answers& { return answers; }, kept_in);
}

void show(MainWindow& window) {
    window.load_page();
    window.show();
    window.centre();
    window.focus();
}

double zoom_of(MainWindow& window) {
    return webkit_web_view_get_zoom_level(window.web_view());
}

int width_of(MainWindow& window) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window.widget()), &width, &height);
    return width;
}

// The window is as wide as the level needs, and nothing of the page lies beyond its sides: the
// page does not scroll sideways. At most levels the page's width is a fraction of a CSS pixel,
// which innerWidth rounds.
constexpr const char* kFitsSideways =
    "document.scrollingElement.scrollWidth <= document.documentElement.clientWidth &&"
    " [...document.querySelectorAll('#root *')].every((element) => {"
    "   const box = element.getBoundingClientRect();"
    "   return box.width === 0 ||"
    "     (box.left >= -0.5 && box.right <= visualViewport.width + 0.5);"
    " })";

void expect_fits(MainWindow& window, double level) {
    SCOPED_TRACE(fmt::format("at {} %", level * 100));
    const int needed = width_for_zoom(380, 500, level);
    EXPECT_TRUE(iterate_until([&] { return width_of(window) >= needed; })) << width_of(window);
    EXPECT_LE(width_of(window), 500);
    // The page sees the window's width at the level: CSS pixels are the level's size.
    EXPECT_TRUE(page_until(
        window.web_view(),
        fmt::format("Math.abs(visualViewport.width * {} - {}) <= 1", level, width_of(window))))
        << evaluate(window.web_view(), "visualViewport.width");
    EXPECT_TRUE(page_until(window.web_view(), kFitsSideways, 5s))
        << evaluate(window.web_view(),
                    "[innerWidth, document.documentElement.clientWidth,"
                    " document.scrollingElement.scrollWidth, visualViewport.width,"
                    " ...[...document.querySelectorAll('#root *')].map((e) => "
                    "e.className + ':' + e.getBoundingClientRect().left + '-' + "
                    "e.getBoundingClientRect().right).slice(0, 8)]");
}

class ZoomWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    testing::TempHome home_;
    testing::Xvfb xvfb_;
    const std::filesystem::path kept_in_ = window_settings_file();
};

struct Chord {
    std::vector<uint32_t> keys;
    double level;  // after it
};

TEST_F(ZoomWindowTest, CtrlPlusMinusAndZeroZoomWithinTheLevelsAndTheLevelIsKept) {
    auto window = open_window(kSignedOut, kept_in_);
    show(*window);
    ASSERT_TRUE(page_until(window->web_view(), "document.activeElement?.id === 'email'"));
    EXPECT_EQ(zoom_of(*window), 1.0);
    EXPECT_EQ(width_of(*window), 420);
    testing::XClient x;
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(window->widget()), &left, &top);
    x.fake_pointer_to(left + 200, top + 200);

    // The key alone is typing: it reaches the page's focused field.
    x.fake_chord({GDK_KEY_equal});
    ASSERT_TRUE(page_until(window->web_view(), "document.activeElement.value === '='"));
    EXPECT_EQ(zoom_of(*window), 1.0);

    // A level that cannot change (at either end) is seen by the step after it.
    const uint32_t ctrl = GDK_KEY_Control_L, shift = GDK_KEY_Shift_L;
    const std::vector<Chord> chords = {
        {{ctrl, shift, GDK_KEY_plus}, 1.1}, {{ctrl, GDK_KEY_equal}, 1.25},
        {{ctrl, GDK_KEY_KP_Add}, 1.25},     {{ctrl, GDK_KEY_minus}, 1.1},
        {{ctrl, GDK_KEY_0}, 1.0},           {{ctrl, GDK_KEY_minus}, 0.9},
        {{ctrl, GDK_KEY_KP_Subtract}, 0.8}, {{ctrl, GDK_KEY_minus}, 0.8},
        {{ctrl, GDK_KEY_equal}, 0.9},       {{ctrl, GDK_KEY_equal}, 1.0},
        {{ctrl, GDK_KEY_equal}, 1.1},       {{ctrl, GDK_KEY_equal}, 1.25},
    };
    for (size_t i = 0; i < chords.size(); ++i) {
        SCOPED_TRACE(fmt::format("chord {}", i + 1));
        x.fake_chord(chords[i].keys);
        EXPECT_TRUE(iterate_until([&] { return zoom_of(*window) == chords[i].level; }))
            << zoom_of(*window);
        expect_fits(*window, chords[i].level);
    }
    // The page saw none of the chords.
    EXPECT_EQ(evaluate(window->web_view(), "document.activeElement.value"), "\"=\"");
    EXPECT_EQ(read_kept_zoom(kept_in_), 1.25);

    // The next start opens at the kept level, as wide as it needs.
    window.reset();
    window = open_window(kSignedOut, kept_in_);
    EXPECT_EQ(zoom_of(*window), 1.25);
    show(*window);
    ASSERT_TRUE(page_until(window->web_view(), "document.querySelector('#email')"));
    expect_fits(*window, 1.25);

    // Back to the default: nothing is kept.
    gdk_window_get_origin(gtk_widget_get_window(window->widget()), &left, &top);
    x.fake_pointer_to(left + 200, top + 200);
    x.fake_chord({ctrl, GDK_KEY_0});
    EXPECT_TRUE(iterate_until([&] { return zoom_of(*window) == 1.0; })) << zoom_of(*window);
    EXPECT_EQ(read_kept_zoom(kept_in_), std::nullopt);
}

// GTK's font resolution, in 1024ths of a dot per inch (-1: the default, 96), as the desktop
// sets it; a kept level wins over it.
TEST_F(ZoomWindowTest, TheDesktopsLargerTextSetsTheFirstLevelWithinTheBounds) {
    struct Case {
        int xft_dpi;
        std::optional<double> kept;
        double level;
    };
    for (const Case& c : std::vector<Case>{{-1, {}, 1.0},
                                           {96 * 1024, {}, 1.0},
                                           {72 * 1024, {}, 1.0},
                                           {int(96 * 1.1 * 1024), {}, 1.1},
                                           {120 * 1024, {}, 1.25},
                                           {192 * 1024, {}, 1.25},
                                           {120 * 1024, 0.9, 0.9},
                                           {-1, 3.0, 1.25}}) {
        SCOPED_TRACE(fmt::format("gtk-xft-dpi {}, kept {}", c.xft_dpi, c.kept.value_or(0)));
        g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", c.xft_dpi, nullptr);
        ASSERT_TRUE(keep_zoom(kept_in_, c.kept).ok());
        auto window = open_window(kSignedOut, kept_in_);
        EXPECT_EQ(zoom_of(*window), c.level);
    }
}

TEST_F(ZoomWindowTest, GnomesTextScalingFactorSetsTheFirstLevel) {
    // Before anything in this process reads a setting: GSettings picks its backend once.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME's desktop schemas are not installed";
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    ASSERT_TRUE(g_settings_set_double(settings, "text-scaling-factor", 1.25));
    g_object_unref(settings);
    auto window = open_window(kSignedOut, kept_in_);
    EXPECT_EQ(zoom_of(*window), 1.25);
}

// Each view (the main view clocked in with three sessions listed and a long address) at 100 %
// and at the largest level; the consent wizard's buttons stay in the window at both.
TEST_F(ZoomWindowTest, ViewsFitAtEveryLevelsWidth) {
    std::filesystem::remove_all(pictures_dir());
    struct View {
        const char* name;
        const Answers* answers;
        const char* shown;
    };
    const char* const buttons_in_window =
        "[...document.querySelectorAll('.consent-actions button')].every((button) =>"
        " button.getBoundingClientRect().bottom <= innerHeight)";
    const std::vector<View> views = {
        View{"sign-in", &kSignedOut, "document.querySelector('#email')"},
        View{"consent", &kToConsent, "document.querySelector('.next-button')"},
        View{"permissions", &kToPermission, "document.querySelector('.permissions-actions')"},
        View{"main", &kClockedIn,
             "document.querySelectorAll('.recent-session-item').length === 3"}};
    // One window for each level, the page loaded again for each view.
    for (const double level : {1.0, 1.25}) {
        ASSERT_TRUE(keep_zoom(kept_in_, level).ok());
        const Answers* answers = views.front().answers;
        auto window = open_window([&answers]() -> const Answers& { return *answers; }, kept_in_);
        show(*window);
        for (const View& view : views) {
            SCOPED_TRACE(fmt::format("{} at {} %", view.name, level * 100));
            answers = view.answers;
            window->load_page();
            ASSERT_TRUE(page_until(window->web_view(), view.shown))
                << evaluate(window->web_view(), "document.body.innerText");
            expect_fits(*window, level);
            if (view.answers == &kToConsent) {
                EXPECT_TRUE(page_until(window->web_view(), buttons_in_window, 5s));
            }
            EXPECT_TRUE(page_until(window->web_view(),
                                   "document.getAnimations().every((a) => a.playState === "
                                   "'finished' || a.effect.getComputedTiming().endTime === "
                                   "Infinity)"));
            EXPECT_TRUE(testing::save_snapshot(
                window->web_view(),
                pictures_dir() / fmt::format("{}-{:.0f}.png", view.name, level * 100)));
        }
    }
}

}  // namespace
}  // namespace pelorin_agent::shell::zoom_window_test
