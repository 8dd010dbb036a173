#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "shell/embedded_assets.hpp"
#include "storage/storage.hpp"
#include "support/gtk_x11.hpp"
#include "support/keychain.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using testing::evaluate;
using testing::iterate_until;
using testing::settle;

constexpr const char* kPage = R"(<!doctype html><html><body><div id="root"></div><script>
window.kept = 0;
async function invoke(cmd, args) {
  const text = await window.webkit.messageHandlers.pelorin.postMessage({cmd, args});
  const answer = JSON.parse(text);
  if (answer.ok) return answer.value;
  throw answer.error;
}
</script></body></html>)";

// The page, served by a small table; commands answered by a tiny router.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = std::make_unique<MainWindow>(
            WindowSettings{},
            [](std::string_view path) -> std::optional<ServedFile> {
                if (path == "/index.html") return ServedFile{"text/html", kPage};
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
        ASSERT_TRUE(iterate_until(
            [&] {
                return !webkit_web_view_is_loading(window_->web_view()) &&
                       evaluate(window_->web_view(), "typeof invoke") == "\"function\"";
            },
            15s));
    }

    testing::Xvfb xvfb_;
    std::unique_ptr<MainWindow> window_;
};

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
    // The hints reach the X server as WM_NORMAL_HINTS; resizing outside them is refused.
    gtk_window_resize(w, 2000, 2000);
    settle(300ms);
    gtk_window_get_size(w, &width, &height);
    EXPECT_LE(width, 500);
    EXPECT_LE(height, 600);
    gtk_window_resize(w, 10, 10);
    settle(300ms);
    gtk_window_get_size(w, &width, &height);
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
    evaluate(view, "(window.location.href = 'https://example.invalid/', 1)");
    settle(300ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "pelorin://localhost/index.html");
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
    WebKitWebView* view = window_->web_view();
    evaluate(view, "(window.kept = 42)");
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_->widget())));
    gtk_main_do_event(event);
    gdk_event_free(event);
    EXPECT_FALSE(window_->is_visible());
    window_->show();
    window_->focus();
    EXPECT_TRUE(window_->is_visible());
    EXPECT_EQ(evaluate(view, "window.kept"), "42");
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
        testing::page_until(view, "document.getElementById('root').childElementCount === 1", 15s));
    EXPECT_EQ(evaluate(view, "document.querySelector('script[type=module]').getAttribute('src')"),
              R"("/assets/index-wefnDetD.js")");
    const auto post = [&](const std::string& message) {
        return evaluate(view, "window.webkit.messageHandlers.pelorin.postMessage(" + message + ")");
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
