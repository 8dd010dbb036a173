// The whole application in a real window: the embedded page, its bridge and the commands, signed
// in against the demo backend through the page as a user would, clocked in and out, signed out.
// A picture of every view on the way is left in the build tree (window-road/).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "build_settings.hpp"
#include "shell/application.hpp"
#include "storage/secure_store.hpp"
#include "support/dbus_desktop.hpp"
#include "support/demo_backend.hpp"
#include "support/gtk_x11.hpp"
#include "support/keychain.hpp"
#include "support/run_program.hpp"
#include "support/temp_home.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::iterate_until;
using testing::page_until;
using testing::run_in_page;
using utils::json::Json;

std::filesystem::path pictures_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "window-road";
}

std::string js(const std::string& text) {
    return Json(text).dump();
}

// What the road needs besides the window.
struct Road {
    Road(testing::DemoBackend& b, testing::XClient& c) : backend(b), x(c) {}

    testing::DemoBackend& backend;
    testing::XClient& x;
    // The sign-ins the page sent, with the address it sent.
    int logins = 0;
    std::string sent_server_url;
    int pictures = 0;
};

class Page {
  public:
    explicit Page(WebKitWebView* view) : view_(view) {}

    // The visible text of the page.
    std::string text() { return evaluate(view_, "document.getElementById('root').innerText"); }

    bool shows(const std::string& selector, std::chrono::milliseconds limit = 30s) {
        return page_until(view_, "document.querySelector(" + js(selector) + ")", limit);
    }
    bool says(const std::string& words, std::chrono::milliseconds limit = 30s) {
        return page_until(
            view_, "document.getElementById('root').innerText.includes(" + js(words) + ")", limit);
    }

    // Types into an input the way React sees typing: the element's own value setter, then an
    // input event.
    bool fill(const std::string& selector, const std::string& value) {
        return run_in_page(view_, "const field = document.querySelector(" + js(selector) +
                                      ");"
                                      "if (!field) return false;"
                                      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,"
                                      " 'value').set.call(field, " +
                                      js(value) +
                                      ");"
                                      "field.dispatchEvent(new Event('input', {bubbles: true}));"
                                      "return field.value === " +
                                      js(value) + ";") == "true";
    }

    // Clicks the button with this label once it is enabled: the clock button, for one, waits
    // for the view's first status answer.
    bool click(const std::string& label) {
        const std::string button =
            "[...document.querySelectorAll('button')]"
            ".find((b) => b.textContent.trim() === " +
            js(label) + " && !b.disabled)";
        if (!page_until(view_, button, 30s)) return false;
        return run_in_page(view_, "const button = " + button +
                                      ";"
                                      "if (!button) return false;"
                                      "button.click();"
                                      "return true;") == "true";
    }

    std::string text_of(const std::string& selector) {
        return evaluate(view_, "document.querySelector(" + js(selector) + ")?.textContent ?? null");
    }

    // Taken once the page's transitions have run (the consent's progress bar slides).
    void picture(Road& road, const std::string& name) {
        EXPECT_TRUE(page_until(view_,
                               "document.getAnimations().every((a) => a.playState === 'finished'"
                               " || a.effect.getComputedTiming().endTime === Infinity)"))
            << name;
        const std::string file = fmt::format("{:02}-{}.png", ++road.pictures, name);
        EXPECT_TRUE(testing::save_snapshot(view_, pictures_dir() / file)) << file;
    }

  private:
    WebKitWebView* view_;
};

void travel(MainWindow& window, Road& road) {
    Page page(window.web_view());

    // Sign-in form.
    ASSERT_TRUE(page.shows("#email")) << page.text();
    // The window carries the class the desktop entry names.
    EXPECT_EQ(road.x.text_property(testing::x11_window_of(window.widget()), "WM_CLASS"),
              std::string(kWindowInstance) + '\0' + kWindowClass + '\0');
    EXPECT_TRUE(page.says("Welcome back! Please sign in to continue"));
    page.picture(road, "sign-in");
    // The browser's own check keeps an empty form from being sent: the filled form's sign-in,
    // which the page posts behind anything that click posted, is the only one (below).
    ASSERT_TRUE(page.click("Sign In"));

    ASSERT_TRUE(page.fill("#email", "ada@example.com"));
    ASSERT_TRUE(page.fill("#password", "any password"));
    page.picture(road, "sign-in-filled");
    ASSERT_TRUE(page.click("Sign In"));

    // Consent wizard, four steps.
    ASSERT_TRUE(page.says("Step 1 of 4")) << page.text();
    EXPECT_EQ(road.logins, 1) << "the empty form was sent";
    EXPECT_EQ(road.sent_server_url, config::kDefaultBackendUrl);
    EXPECT_EQ(road.backend.counts().registrations, 1u);
    page.picture(road, "consent-step-1");
    for (int step = 2; step <= 4; ++step) {
        ASSERT_TRUE(page.click("Next"));
        ASSERT_TRUE(page.says("Step " + std::to_string(step) + " of 4")) << page.text();
        page.picture(road, "consent-step-" + std::to_string(step));
    }
    ASSERT_TRUE(page.click("Accept & Continue"));

    // Screen recording needs no grant on X11: the permission check passes straight to the
    // main view.
    ASSERT_TRUE(page.shows(".pelorin-main")) << page.text();
    EXPECT_TRUE(page.says("Ready to start tracking"));
    EXPECT_EQ(page.text_of(".user-email"), "\"ada@example.com\"");
    page.picture(road, "main-clocked-out");

    // Another application comes to the front, as a window manager would say.
    const xcb_window_t editor = road.x.create_window();
    road.x.set_text_property(editor, "WM_CLASS", "STRING", std::string_view("gedit\0Gedit\0", 12));
    road.x.set_active_window(editor);

    ASSERT_TRUE(page.click("Clock In"));
    ASSERT_TRUE(page.shows(".clock-out")) << page.text();
    const std::string first = page.text_of(".timer-display");
    ASSERT_TRUE(page_until(window.web_view(),
                           "document.querySelector('.timer-display').textContent !== " + first))
        << first;
    EXPECT_TRUE(page.says("Gedit")) << page.text();
    page.picture(road, "main-clocked-in");

    // The heartbeat service's next pass (a 10 s period here) reaches the backend.
    ASSERT_TRUE(iterate_until([&] { return road.backend.counts().heartbeats > 0; }));
    page.picture(road, "main-after-heartbeat");

    ASSERT_TRUE(page.click("Clock Out"));
    ASSERT_TRUE(page.shows(".clock-in")) << page.text();
    // The backend made a work session of the two clock events, and the view lists it with its
    // clock-out time ("---" while it is open).
    ASSERT_TRUE(page_until(window.web_view(),
                           "['---', undefined].indexOf(document.querySelector("
                           "'.recent-session-item .session-values span:nth-child(2)')"
                           "?.textContent) < 0"))
        << page.text();
    const auto events = road.backend.counts().events_by_type;
    for (const char* type : {"clock_in", "clock_out"})
        EXPECT_EQ(events.contains(type) ? events.at(type) : 0, 1u) << type;
    page.picture(road, "main-clocked-out-with-session");

    ASSERT_TRUE(page.click("Logout"));
    ASSERT_TRUE(page.shows("#email")) << page.text();
    page.picture(road, "signed-out");
    auto kept = storage::secure_store::get_session_data();
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_FALSE(kept->has_value());
}

// Signing in writes the keychain.
using WindowRoad = testing::KeychainTest;

TEST_F(WindowRoad, SignInConsentClockInAndOutSignOut) {
    testing::TempHome home;
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
    testing::DemoBackend backend({.port = 0, .screenshot_every = 0, .verbose = false});
    testing::Xvfb xvfb;
    testing::XClient x;
    std::filesystem::remove_all(pictures_dir());

    Road road(backend, x);
    RunHooks hooks;
    hooks.application_id = testing::own_application_id();
    // The page signs in at the build's backend address; the test sends it to the demo backend.
    hooks.wrap_router = [&road, url = backend.url()](CommandRouter inner) -> CommandRouter {
        return [&road, url, inner](BridgeCall call, auto reply) {
            Json& args = call.args;
            if (call.cmd == "login" && args.contains("request") && args["request"].is_object()) {
                ++road.logins;
                Json& request = args["request"];
                if (request.contains("server_url") && request["server_url"].is_string())
                    road.sent_server_url = request["server_url"].get<std::string>();
                request["server_url"] = url;
            }
            inner(std::move(call), std::move(reply));
        };
    };
    hooks.drive = [&road](MainWindow& window) {
        travel(window, road);
        if (::testing::Test::HasFailure()) Page(window.web_view()).picture(road, "failure");
        return 0;
    };
    EXPECT_EQ(testing::run_program(hooks), 0);
}

}  // namespace
}  // namespace pelorin_agent::shell
