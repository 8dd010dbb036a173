// The whole application, signed in and clocked in, its window closed to the tray: the page asks
// the core nothing while nobody sees it, and refreshes at once when the window shows again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/application.hpp"
#include "support/gtk_x11.hpp"
#include "support/held_session.hpp"
#include "support/run_program.hpp"
#include "support/web_view.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::iterate_until;
using testing::page_until;

const std::vector<std::string> kRefresh = {"get_work_session", "get_tracking_status",
                                           "get_current_app", "get_recent_sessions"};

// The page's calls as they reach the router, on the main thread.
struct PageCall {
    std::string name;
    Clock::time_point at;
};

std::vector<std::string> names_from(const std::vector<PageCall>& calls, size_t from) {
    std::vector<std::string> names;
    for (size_t i = from; i < calls.size(); ++i) names.push_back(calls[i].name);
    return names;
}

void hide_and_show(MainWindow& window, const std::vector<PageCall>& calls) {
    WebKitWebView* view = window.web_view();
    ASSERT_TRUE(page_until(view, "document.querySelector('.clock-out')", 20s))
        << testing::evaluate(view, "document.body.innerText");
    // Its 3 s poll runs.
    const size_t shown_from = calls.size();
    ASSERT_TRUE(iterate_until(
        [&] {
            const auto names = names_from(calls, shown_from);
            return std::count(names.begin(), names.end(), "get_current_app") > 0;
        },
        10s));

    // Closed to the tray, as while a tray shows the icon.
    window.set_tray_shows_icon(true);
    testing::close_window(window.widget());
    ASSERT_FALSE(window.is_visible());
    ASSERT_TRUE(page_until(view, "document.hidden"));
    // A timer that fired as the page learnt it was hidden may still be answered.
    testing::settle(500ms);
    const size_t hidden_from = calls.size();
    // Longer than the longest of the page's periods (10 s).
    testing::settle(11s);
    EXPECT_EQ(names_from(calls, hidden_from), std::vector<std::string>{});

    // Shown again, as the tray's click does.
    const auto shown_at = Clock::now();
    const size_t again_from = calls.size();
    window.show();
    window.focus();
    ASSERT_TRUE(iterate_until([&] { return calls.size() >= again_from + kRefresh.size(); }, 10s));
    // The refresh comes first, before the 3 s poll could.
    const auto refresh = names_from(calls, again_from);
    EXPECT_EQ(std::vector<std::string>(refresh.begin(), refresh.begin() + 4), kRefresh);
    const auto after = calls[again_from].at - shown_at;
    EXPECT_LT(after, 2500ms);
    std::printf("shown again: the refresh reached the router after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    // And the polls run again.
    ASSERT_TRUE(iterate_until(
        [&] {
            const auto names = names_from(calls, again_from + kRefresh.size());
            return std::count(names.begin(), names.end(), "get_current_app") > 0;
        },
        10s));

    testing::clock_out_through_the_page(view);
}

using HiddenWindow = testing::SignedInTest;

TEST_F(HiddenWindow, ClosedToTheTrayThePageAsksNothingAndShownItRefreshesAtOnce) {
    std::vector<PageCall> calls;
    RunHooks hooks;
    hooks.wrap_router = [&](CommandRouter inner) -> CommandRouter {
        return [&calls, inner](BridgeCall call, auto reply) {
            calls.push_back({call.cmd, Clock::now()});
            inner(std::move(call), std::move(reply));
        };
    };
    hooks.drive = [&](MainWindow& window) {
        hide_and_show(window, calls);
        return 0;
    };
    EXPECT_EQ(testing::run_program(hooks), 0);
}

}  // namespace
}  // namespace pelorin_agent::shell
