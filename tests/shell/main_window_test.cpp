#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "page_shell.hpp"
#include "shell/bridge.hpp"
#include "shell/embedded_assets.hpp"
#include "storage/storage.hpp"
#include "support/bridge_calls.hpp"
#include "support/fake_backend.hpp"
#include "support/gtk_x11.hpp"
#include "support/keychain.hpp"
#include "support/log_capture.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::iterate_until;

// The page and its script come as files of their own: the page's policy admits no inline script.
constexpr const char* kPage =
    R"(<!doctype html><html><body><div id="root"></div><script src="/page.js"></script></body></html>)";
const std::string kPageScript = std::string(R"(
window.kept = 0;
window.seen = [];
document.addEventListener('visibilitychange', () => window.seen.push(document.visibilityState));
)") + testing::kBridgeCalls;

// The page, served by a small table; commands answered by a tiny router.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = std::make_unique<MainWindow>(
            settings_,
            [](std::string_view path) -> std::optional<ServedFile> {
                if (path == "/index.html") return ServedFile{"text/html", kPage};
                if (path == "/page.js") return ServedFile{"text/javascript", kPageScript};
                return std::nullopt;
            },
            [](BridgeCall call, std::function<void(Result<utils::json::OrderedJson>)> reply) {
                // Answers come from another thread, as the runtime's do.
                std::thread([name = call.cmd, args = call.args, reply] {
                    if (name == "echo")
                        reply(utils::json::OrderedJson(args));
                    else
                        reply(Error("Command " + name + " not found"));
                }).detach();
            });
        window_->load_page();
        window_->show();
        window_->centre();
        window_->focus();
        ASSERT_TRUE(page_is_up());
    }

    bool page_is_up() {
        return iterate_until([&] {
            return !webkit_web_view_is_loading(window_->web_view()) &&
                   evaluate(window_->web_view(), "typeof invoke") == "\"function\"";
        });
    }

    WindowSettings settings_;
    testing::Xvfb xvfb_;
    std::unique_ptr<MainWindow> window_;
};

// What the page is told of its visibility: the states of the visibilitychange events so far,
// then the one it sees now.
std::string visibility(WebKitWebView* view) {
    return evaluate(view, "[...window.seen, document.visibilityState].join(' ')");
}

TEST_F(MainWindowTest, GeometryAndHints) {
    GtkWindow* w = GTK_WINDOW(window_->widget());
    // Centred on the test display (1024 x 768, no window manager).
    int x = -1, y = -1;
    gtk_window_get_position(w, &x, &y);
    EXPECT_EQ(x, (1024 - 420) / 2);
    EXPECT_EQ(y, (768 - 520) / 2);
    EXPECT_STREQ(gtk_window_get_title(w), "Pelorin Agent");
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 420);
    EXPECT_EQ(height, 520);
    // The hints reach the X server as WM_NORMAL_HINTS; resizing outside them is refused. Each
    // resize is seen once the window's size is no longer the one before it.
    const auto resized_from = [&](int was_width, int was_height) {
        return iterate_until([&] {
            gtk_window_get_size(w, &width, &height);
            return width != was_width || height != was_height;
        });
    };
    gtk_window_get_size(w, &width, &height);
    gtk_window_resize(w, 2000, 2000);
    ASSERT_TRUE(resized_from(width, height));
    EXPECT_LE(width, 500);
    EXPECT_LE(height, 600);
    gtk_window_resize(w, 10, 10);
    ASSERT_TRUE(resized_from(width, height)) << width << " x " << height;
    EXPECT_GE(width, 380);
    EXPECT_GE(height, 480);
}

// Window managers read the icon from _NET_WM_ICON: pictures one after another, each its width,
// its height, then its pixels as ARGB.
TEST_F(MainWindowTest, IconReachesTheWindowManagerInSizesUpTo256) {
    window_->set_icon(config::make_default_icon());
    gdk_display_sync(gtk_widget_get_display(window_->widget()));
    testing::XClient x;
    const std::vector<uint32_t> icon =
        x.cardinal_property(testing::x11_window_of(window_->widget()), "_NET_WM_ICON");
    std::vector<uint32_t> sizes;
    size_t at = 0;
    while (at + 2 <= icon.size()) {
        const uint32_t width = icon[at], height = icon[at + 1];
        ASSERT_EQ(width, height);
        ASSERT_LE(at + 2 + size_t(width) * height, icon.size());
        const uint32_t* pixels = &icon[at + 2];
        EXPECT_EQ(pixels[0] >> 24, 0u) << width;  // a transparent corner
        const uint32_t dot = pixels[(height / 2) * width + width / 2];
        EXPECT_EQ(dot >> 24, 0xFFu) << width;
        EXPECT_GE((dot >> 16) & 0xFF, 0xF0u) << width;  // white, where the logo is teal
        sizes.push_back(width);
        at += 2 + size_t(width) * height;
    }
    EXPECT_EQ(at, icon.size());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(MainWindowTest, BridgeCallsResolveAndRejectWithTheTextItself) {
    WebKitWebView* view = window_->web_view();
    EXPECT_EQ(evaluate(view, "invoke('echo', {b: 2, a: 1}).then(v => JSON.stringify(v))"),
              R"("{\"a\":1,\"b\":2}")");
    EXPECT_EQ(evaluate(view, "invoke('nope', {}).catch(e => typeof e + ':' + e)"),
              R"("string:Command nope not found")");
}

TEST_F(MainWindowTest, UnknownPathsAre404AndNavigationStaysHome) {
    WebKitWebView* view = window_->web_view();
    EXPECT_EQ(evaluate(view, "fetch('/missing.js').then(r => r.status)"), "404");
    EXPECT_EQ(evaluate(view, "fetch('/index.html').then(r => r.headers.get('content-type'))"),
              R"("text/html")");
    testing::LogCapture logs;
    evaluate(view, "(window.location.href = 'https://example.invalid/', 1)");
    // The refusal is the navigation's decision: no load follows it.
    ASSERT_TRUE(iterate_until([&] { return logs.contains("Refused navigation away"); }));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "pelorin://localhost/index.html");
}

// Served with its policy, the page reaches nothing but its own files: a fetch, an image, a frame
// or a style sheet aimed at a server on this machine sends it no request, and says that the
// policy refused it.
TEST_F(MainWindowTest, PagePolicyAdmitsOnlyItsOwnOrigin) {
    WebKitWebView* view = window_->web_view();
    testing::FakeBackend elsewhere;
    elsewhere.on("GET", "/probe", testing::Answer{200, "reached"});
    const std::string probe = elsewhere.url() + "/probe";
    EXPECT_EQ(
        evaluate(view, "fetch('/index.html').then(r => r.headers.get('content-security-policy'))"),
        utils::json::Json(kPagePolicy).dump());
    const std::string outcome = testing::run_in_page(view, R"(
        const refused = [];
        document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
        const url = )" + utils::json::Json(probe).dump() + R"(;
        const fetched = await fetch(url).then(() => 'fetched', () => 'failed');
        const image = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('loaded');
          img.onerror = () => resolve('failed');
          img.src = url + '?image';
        });
        const sheet = await new Promise((resolve) => {
          const link = document.createElement('link');
          link.rel = 'stylesheet';
          link.onload = () => resolve('loaded');
          link.onerror = () => resolve('failed');
          link.href = url + '?sheet';
          document.head.append(link);
        });
        const frame = document.createElement('iframe');
        frame.src = url + '?frame';
        document.body.append(frame);
        // The frame's refusal comes on its own time; 10 s is far more than it needs.
        for (let i = 0; i < 500 && refused.length < 4; ++i)
          await new Promise((resolve) => setTimeout(resolve, 20));
        return {fetched, image, sheet, refused: refused.sort()};
    )");
    EXPECT_EQ(
        outcome,
        R"({"fetched":"failed","image":"failed",)"
        R"("refused":["connect-src","frame-src","img-src","style-src-elem"],"sheet":"failed"})");
    EXPECT_TRUE(elsewhere.requests().empty());
    // Its own files still load, and the bridge still answers.
    EXPECT_EQ(evaluate(view, "fetch('/page.js').then(r => r.status)"), "200");
    EXPECT_EQ(evaluate(view, "invoke('echo', {a: 1}).then(v => v.a)"), "1");
}

// Only the bridge script can reach the core: the page's own scripts cannot, and a frame inside
// the page gets no bridge script, so its calls are never taken.
TEST_F(MainWindowTest, OnlyTheTopFramesBridgeScriptReachesTheCore) {
    WebKitWebView* view = window_->web_view();
    EXPECT_EQ(evaluate(view, "typeof window.webkit?.messageHandlers?.pelorin"), R"("undefined")");
    EXPECT_EQ(evaluate(view, "typeof window.webkit.messageHandlers.pelorin", kBridgeWorld),
              R"("object")");
    EXPECT_EQ(testing::run_in_page(view, R"(
        const frame = document.createElement('iframe');
        document.body.append(frame);
        const inner = frame.contentWindow;
        return {
          handler: typeof inner.webkit?.messageHandlers?.pelorin,
          call: await post({cmd: 'echo', args: {a: 1}}, inner.document).then(() => 'answered', (e) => e),
        };
    )"),
              R"({"call":"not taken","handler":"undefined"})");
    // The top frame's own call still goes through.
    EXPECT_EQ(evaluate(view, "invoke('echo', {b: 2}).then(v => v.b)"), "2");
}

// The page is small and resident all day: no GPU context, no caches or storage of a browser.
TEST_F(MainWindowTest, WebViewIsSetUpForASmallResidentPage) {
    WebKitWebView* view = window_->web_view();
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_FALSE(webkit_settings_get_enable_page_cache(settings));
    EXPECT_FALSE(webkit_settings_get_enable_webgl(settings));
    EXPECT_FALSE(webkit_settings_get_enable_html5_local_storage(settings));
    WebKitWebContext* context = webkit_web_view_get_context(view);
    EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
    EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page still loads and answers through the bridge on that context.
    EXPECT_EQ(evaluate(view, "invoke('echo', {a: 1}).then(v => v.a)"), "1");
}

TEST_F(MainWindowTest, ClosingHidesAndThePageKeepsItsState) {
    window_->set_tray_shows_icon(true);
    WebKitWebView* view = window_->web_view();
    evaluate(view, "(window.kept = 42)");
    testing::close_window(window_->widget());
    EXPECT_FALSE(window_->is_visible());
    window_->show();
    window_->focus();
    EXPECT_TRUE(window_->is_visible());
    EXPECT_EQ(evaluate(view, "window.kept"), "42");
}

// The same window managed by a window manager, as on a desktop: whatever closing does, the
// window stays reachable and the page keeps its state.
class DesktopWindow : public MainWindowTest {
  protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (HasFatalFailure()) return;
        evaluate(window_->web_view(), "(window.kept = 42)");
        ASSERT_TRUE(reaches(testing::kNormalState));
    }

    xcb_window_t xid() const { return testing::x11_window_of(window_->widget()); }
    bool reaches(uint32_t state) {
        return iterate_until([&] { return x_.is_in_state(xid(), state); });
    }
    void close() { x_.close(xid()); }
    void show() {
        window_->show();
        window_->focus();
    }
    std::string kept() { return evaluate(window_->web_view(), "window.kept"); }

    testing::WindowManager wm_;
    testing::XClient x_;
};

TEST_F(DesktopWindow, WithoutATrayClosingMinimises) {
    close();
    ASSERT_TRUE(reaches(testing::kIconicState)) << "WM_STATE " << x_.wm_state(xid());
    EXPECT_TRUE(window_->is_visible());
    show();
    ASSERT_TRUE(reaches(testing::kNormalState));
    EXPECT_EQ(kept(), "42");
}

TEST_F(DesktopWindow, WithATrayClosingHidesAndATrayThatGoesLeavesItMinimised) {
    window_->set_tray_shows_icon(true);
    close();
    ASSERT_TRUE(reaches(testing::kWithdrawnState)) << "WM_STATE " << x_.wm_state(xid());
    EXPECT_FALSE(window_->is_visible());
    show();
    ASSERT_TRUE(reaches(testing::kNormalState));

    // The tray goes while the window is closed into it: it comes back minimised.
    close();
    ASSERT_TRUE(reaches(testing::kWithdrawnState));
    window_->set_tray_shows_icon(false);
    ASSERT_TRUE(reaches(testing::kIconicState)) << "WM_STATE " << x_.wm_state(xid());
    EXPECT_TRUE(window_->is_visible());
    show();
    ASSERT_TRUE(reaches(testing::kNormalState));

    // Minimised once, it still shows normally after the next close into a tray.
    window_->set_tray_shows_icon(true);
    close();
    ASSERT_TRUE(reaches(testing::kWithdrawnState));
    show();
    ASSERT_TRUE(reaches(testing::kNormalState)) << "WM_STATE " << x_.wm_state(xid());
    EXPECT_EQ(kept(), "42");
}

// Closed to the tray and shown again, the window comes back where it was, each time: where it was
// centred at the start, and where the user then moved it. Its place is read from the X server:
// the window manager has placed it by the time it is mapped again.
TEST_F(DesktopWindow, ComesBackWhereItWasAfterEachCloseToTheTray) {
    window_->set_tray_shows_icon(true);
    using Point = testing::XClient::Point;
    const auto place = [&] { return x_.position(xid()); };
    // fmt, not operator+: g++ 12 at -O3 takes the latter's inlined copy for an overflow.
    const auto text = [](Point p) { return fmt::format("({}, {})", p.x, p.y); };
    struct Case {
        std::string name;
        Point frame;  // where the frame's corner is
        bool moved;
    };
    const std::vector<Case> cases = {
        {"as centred", {(1024 - 420) / 2, (768 - 520) / 2}, false},
        {"moved to (60, 90)", {60, 90}, true},
        {"moved to (400, 30)", {400, 30}, true},
    };
    for (const auto& c : cases) {
        if (c.moved) x_.move(xid(), c.frame.x, c.frame.y);
        const Point before = x_.position_in_frame_at(xid(), c.frame.x, c.frame.y);
        ASSERT_TRUE(iterate_until([&] { return place() == before; }))
            << c.name << ": at " << text(place()) << ", not " << text(before);
        for (int round = 1; round <= 2; ++round) {
            const std::string label = c.name + ", round " + std::to_string(round);
            close();
            ASSERT_TRUE(reaches(testing::kWithdrawnState)) << label;
            show();
            ASSERT_TRUE(reaches(testing::kNormalState)) << label;
            const Point after = place();
            std::printf("%s: at %s before the close, at %s once shown again\n", label.c_str(),
                        text(before).c_str(), text(after).c_str());
            EXPECT_EQ(text(after), text(before)) << label;
        }
    }
    EXPECT_EQ(kept(), "42");
}

// When its web process ends the page starts over, at most once per spacing (longer here, so
// that a slow start of the new web process on a busy machine still leaves some to wait out).
class DyingPage : public MainWindowTest {
  protected:
    DyingPage() { settings_.reload_spacing = 10s; }
};

TEST_F(DyingPage, IsLoggedWithTheReasonAndLoadedAgainAtMostOncePerSpacing) {
    WebKitWebView* view = window_->web_view();
    testing::PageEvents seen(view);
    testing::LogCapture logs;
    evaluate(view, "(window.kept = 42)");
    const auto first = testing::web_processes();
    ASSERT_EQ(first.size(), 1u);

    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 1; }));
    EXPECT_THAT(logs.records(), ::testing::ElementsAre("[WARN] The page's web process ended "
                                                       "(terminated by the program): loading the "
                                                       "page again"));

    // The page dies again as it loads: the next load waits for the spacing to pass.
    ASSERT_GT(testing::kill_web_process(first[0]), 0);
    // A sanitizer's build on a busy core may take longer than that to start the new one.
    if (const auto late = std::chrono::steady_clock::now() - seen.ends[0]; late > 8s)
        GTEST_SKIP() << "the web process took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                     << " ms to start again: too late to tell the spacing";
    ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 2; }));
    ASSERT_EQ(seen.ends.size(), 2u);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[1], ::testing::StartsWith("[WARN] The page's web process ended (crashed): "
                                                  "loading the page again in "));
    EXPECT_THAT(records[1], ::testing::EndsWith(" s (at most once every 10 s)"));
    // The first end's time is taken just after the window loaded the page again.
    EXPECT_GE(seen.loads[1] - seen.ends[0], 10s - 50ms);
    ASSERT_TRUE(page_is_up());
    EXPECT_EQ(evaluate(view, "window.kept"), "0") << "a fresh page";
    EXPECT_EQ(evaluate(view, "invoke('echo', {a: 1}).then(v => v.a)"), "1");
    EXPECT_EQ(seen.loads.size(), 2u);
}

// The page's main view stops its timers while it is hidden; WebKit tells it so.
TEST_F(MainWindowTest, ThePageIsHiddenWhileTheWindowIsClosedOrHidden) {
    window_->set_tray_shows_icon(true);
    WebKitWebView* view = window_->web_view();
    EXPECT_EQ(visibility(view), R"("visible")");
    testing::close_window(window_->widget());
    ASSERT_TRUE(testing::page_until(view, "document.hidden")) << visibility(view);
    EXPECT_EQ(visibility(view), R"("hidden hidden")");
    window_->show();
    window_->focus();
    ASSERT_TRUE(testing::page_until(view, "!document.hidden")) << visibility(view);
    window_->hide();
    ASSERT_TRUE(testing::page_until(view, "document.hidden")) << visibility(view);
    window_->show();
    ASSERT_TRUE(testing::page_until(view, "!document.hidden")) << visibility(view);
    EXPECT_EQ(visibility(view), R"("hidden visible hidden visible visible")");
}

TEST_F(DesktopWindow, ThePageIsHiddenWhileTheWindowIsIconified) {
    WebKitWebView* view = window_->web_view();
    GtkWindow* window = GTK_WINDOW(window_->widget());
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window_->widget()); }));
    EXPECT_EQ(visibility(view), R"("visible")");
    gtk_window_iconify(window);
    ASSERT_TRUE(iterate_until([&] {
        return gdk_window_get_state(gtk_widget_get_window(window_->widget())) &
               GDK_WINDOW_STATE_ICONIFIED;
    }));
    ASSERT_TRUE(testing::page_until(view, "document.hidden")) << visibility(view);
    EXPECT_EQ(visibility(view), R"("hidden hidden")");
    // What the tray's click does.
    window_->show();
    window_->focus();
    ASSERT_TRUE(testing::page_until(view, "!document.hidden")) << visibility(view);
    EXPECT_EQ(visibility(view), R"("hidden visible visible")");
}

}  // namespace
}  // namespace pelorin_agent::shell

namespace pelorin_agent::shell {
namespace {

// The embedded page in the real web view, its calls routed as the program routes them.
class RealPage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto state = std::make_shared<storage::SharedAppState>();
        window_ = std::make_unique<MainWindow>(
            WindowSettings{},
            [](std::string_view path) -> std::optional<ServedFile> {
                auto asset = find_asset(path);
                if (!asset) return std::nullopt;
                return ServedFile{asset->mime_type, asset->bytes};
            },
            [state, this](BridgeCall call,
                          std::function<void(Result<utils::json::OrderedJson>)> reply) {
                commands::route_invocation(
                    authority_,
                    commands::Invocation{std::move(call.cmd), std::move(call.args),
                                         MainWindow::kLabel, true, std::move(call.repeated)},
                    commands::CommandContext{state, utils::runtime::executor()}, std::move(reply));
            });
        window_->load_page();
        window_->show();
    }

    const permissions::CommandAuthority authority_ = *permissions::build_command_authority();
    // The page asks for the sign-in state at once, which reads (and may delete) the keychain
    // entries that other test processes use.
    testing::KeychainLock keychain_;
    testing::Xvfb xvfb_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(RealPage, BootsAndItsCallsGetTheRoutersTexts) {
    WebKitWebView* view = window_->web_view();
    // The root view renders once its first status check has come back.
    ASSERT_TRUE(
        testing::page_until(view, "document.getElementById('root').childElementCount === 1"));
    EXPECT_EQ(evaluate(view, "document.querySelector('script[type=module]').getAttribute('src')"),
              R"("/assets/index-wefnDetD.js")");
    const auto post = [&](const std::string& message) {
        return evaluate(view, "window.webkit.messageHandlers.pelorin.postMessage(" + message + ")",
                        kBridgeWorld);
    };
    EXPECT_EQ(post(R"({cmd: 'no_such_command', args: {}})"),
              R"("{\"ok\":false,\"error\":\"Command no_such_command not found\"}")");
    EXPECT_EQ(post(R"({cmd: 'plugin:window|close', args: {}})"),
              R"("{\"ok\":false,\"error\":\"Command plugin:window|close not allowed by ACL\"}")");
    // A module command the table admits is not found: the shell runs no module.
    EXPECT_EQ(post(R"({cmd: 'plugin:os|platform', args: {}})"),
              R"("{\"ok\":false,\"error\":\"Command plugin:os|platform not found\"}")");
}

}  // namespace
}  // namespace pelorin_agent::shell
