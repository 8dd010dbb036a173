// The whole application in a real window too short for every section of the main view at its full
// height: clocked in, with three sessions listed, the wheel over the recent list scrolls
// it to its last card and the page itself never scrolls. A picture of each size is left in the
// build tree (recent-list/).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell/application.hpp"
#include "support/cli_runner.hpp"
#include "support/dbus_desktop.hpp"
#include "support/demo_backend.hpp"
#include "support/keychain.hpp"
#include "support/run_program.hpp"
#include "support/temp_home.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::page_until;

std::filesystem::path recent_list_pictures() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "recent-list";
}

// An earlier run's state, as the program finds it at its start: signed in, consent given, two
// work sessions finished and a third one open, so the list holds three.
void three_sessions_the_last_open(const std::string& backend_url) {
    std::vector<std::string> requests = {R"({"cmd":"accept_consent","args":{"version":"1.0.0"}})"};
    for (int i = 0; i < 2; ++i) {
        requests.push_back(R"({"cmd":"clock_in"})");
        requests.push_back(R"({"cmd":"clock_out"})");
    }
    requests.push_back(R"({"cmd":"clock_in"})");
    testing::run_after_sign_in(backend_url, requests);
}

// Where the page's point (x, y) is on the screen.
std::pair<int, int> on_screen(MainWindow& window, int x, int y) {
    GtkWidget* top = window.widget();
    int left = 0, up = 0, dx = 0, dy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &left, &up);
    gtk_widget_translate_coordinates(GTK_WIDGET(window.web_view()), top, 0, 0, &dx, &dy);
    return {left + dx + x, up + dy + y};
}

int rounded(WebKitWebView* view, const std::string& expression) {
    return std::stoi(evaluate(view, "Math.round(" + expression + ")"));
}

constexpr const char* kLastTimesShown =
    "(() => {"
    "  const values = document.querySelectorAll('.recent-session-item .session-values')[2];"
    "  const row = values.getBoundingClientRect();"
    "  const list = document.querySelector('.recent-sessions-list').getBoundingClientRect();"
    "  return row.top >= list.top && row.bottom <= list.bottom && row.bottom <= innerHeight;"
    "})()";

void scroll_at(MainWindow& window, testing::XClient& x, int width, int height) {
    SCOPED_TRACE(fmt::format("{} x {}", width, height));
    WebKitWebView* view = window.web_view();
    gtk_window_resize(GTK_WINDOW(window.widget()), width, height);
    ASSERT_TRUE(
        page_until(view, fmt::format("innerWidth === {} && innerHeight === {}", width, height)));
    ASSERT_EQ(evaluate(view, "document.querySelector('.recent-sessions-list').scrollTop = 0"), "0");
    ASSERT_TRUE(page_until(view, std::string("!") + kLastTimesShown));

    // The list ends inside the window, so the pointer can reach all of it.
    const std::string list =
        "document.querySelector('.recent-sessions-list').getBoundingClientRect()";
    const int top = rounded(view, list + ".top"), bottom = rounded(view, list + ".bottom");
    ASSERT_LE(bottom, height);
    const auto [px, py] = on_screen(window, width / 2, (top + bottom) / 2);
    x.fake_pointer_to(px, py);
    x.fake_wheel(10);
    ASSERT_TRUE(page_until(view, kLastTimesShown));

    // At its end, more turns down would go to the page if anything could scroll it; the turn up
    // after them moves the list, so they have been handled by then.
    const std::string scroll_top = "document.querySelector('.recent-sessions-list').scrollTop";
    const int at_end = rounded(view, scroll_top);
    x.fake_wheel(3);
    x.fake_wheel(-1);
    EXPECT_TRUE(page_until(view, fmt::format("{} < {}", scroll_top, at_end)));
    EXPECT_EQ(evaluate(view,
                       "[document.scrollingElement.scrollTop,"
                       " document.querySelector('.pelorin-main').scrollTop]"),
              "[0,0]");
    x.fake_wheel(10);
    EXPECT_TRUE(page_until(view, kLastTimesShown));
    EXPECT_TRUE(testing::save_snapshot(
        view, recent_list_pictures() / fmt::format("{}x{}.png", width, height)));
}

// Signing in writes the keychain.
using RecentListWindow = testing::KeychainTest;

TEST_F(RecentListWindow, WheelReachesTheLastCardAndThePageNeverScrolls) {
    testing::TempHome home;
    testing::DemoBackend backend({.port = 0, .screenshot_every = 0, .verbose = false});
    testing::Xvfb xvfb;
    testing::XClient x;
    std::filesystem::remove_all(recent_list_pictures());
    three_sessions_the_last_open(backend.url());
    if (HasFatalFailure()) return;

    RunHooks hooks;
    hooks.application_id = testing::own_application_id();
    hooks.drive = [&](MainWindow& window) {
        WebKitWebView* view = window.web_view();
        EXPECT_TRUE(page_until(view,
                               "document.querySelector('.clock-out') &&"
                               " document.querySelectorAll('.recent-session-item').length === 3"))
            << evaluate(view, "document.body.innerText");
        if (!::testing::Test::HasFailure()) {
            scroll_at(window, x, 420, 520);
            scroll_at(window, x, 380, 480);
        }
        // Clocked out as the user would, so that no service outlives the test.
        testing::run_in_page(view, "document.querySelector('.clock-out')?.click();");
        EXPECT_TRUE(page_until(view, "document.querySelector('.clock-in')"));
        return 0;
    };
    EXPECT_EQ(testing::run_program(hooks), 0);
}

}  // namespace
}  // namespace pelorin_agent::shell
