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

std::vector<std::string> names_from(const std::vector<PageCall>& calls, size_t from,
                                    size_t to = std::string::npos) {
    std::vector<std::string> names;
    for (size_t i = from; i < std::min(to, calls.size()); ++i) names.push_back(calls[i].name);
    return names;
}

// Marks the page's call stream from the page itself: a call the router's wrapper takes for
// the test, posted through the bridge behind whatever the page posted before it.
constexpr const char* kMark = R"(
  const mark = (label) => {
    const call = new CustomEvent('pelorin-call', {
      detail: JSON.stringify({id: 0, cmd: 'test_mark', args: {label}}),
      cancelable: true,
    });
    if (document.dispatchEvent(call)) throw new Error('the bridge took no mark');
  };
)";

// Where the mark with this label reached the router, or npos.
size_t mark_at(const std::vector<PageCall>& calls, const std::string& label) {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "test_mark:" + label) return i;
    return std::string::npos;
}

void hide_and_show(MainWindow& window, const std::vector<PageCall>& calls) {
    WebKitWebView* view = window.web_view();
    ASSERT_TRUE(page_until(view, "document.querySelector('.clock-out')"))
        << testing::evaluate(view, "document.body.innerText");
    // Its 3 s poll runs.
    const size_t shown_from = calls.size();
    ASSERT_TRUE(iterate_until([&] {
        const auto names = names_from(calls, shown_from);
        return std::count(names.begin(), names.end(), "get_current_app") > 0;
    }));

    // Closed to the tray, as while a tray shows the icon.
    window.set_tray_shows_icon(true);
    testing::close_window(window.widget());
    ASSERT_FALSE(window.is_visible());
    ASSERT_TRUE(page_until(view, "document.hidden"));
    // The page's own clock measures the quiet, and its calls and the marks take one road to
    // the router: a poll that was still due comes before the closing mark, however slowly the
    // machine runs. A timer that fired as the page learnt it was hidden may still call: React
    // applies the visibility change in tasks it posts on a message channel, so the opening mark
    // waits for a few of its own behind them.
    const std::string quiet = testing::run_in_page(view, std::string(kMark) + R"(
      for (let i = 0; i < 5; ++i)
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        });
      mark('hidden');
      // Longer than the longest of the page's periods (10 s).
      await new Promise((resolve) => setTimeout(resolve, 11000));
      mark('quiet');
      return document.hidden;
    )",
                                                   11s + 30s);
    ASSERT_EQ(quiet, "true");
    ASSERT_TRUE(iterate_until([&] { return mark_at(calls, "quiet") != std::string::npos; }));
    const size_t hidden_at = mark_at(calls, "hidden"), quiet_at = mark_at(calls, "quiet");
    ASSERT_LT(hidden_at, quiet_at);
    EXPECT_EQ(names_from(calls, hidden_at + 1, quiet_at), std::vector<std::string>{});

    // Shown again, as the tray's click does.
    const auto shown_at = Clock::now();
    const size_t again_from = calls.size();
    window.show();
    window.focus();
    // The refresh comes first, before the 3 s poll could: the poll is the next call, where a
    // page that only restarted its timers would begin with the poll, or with a refresh 10 s on.
    ASSERT_TRUE(iterate_until([&] { return calls.size() >= again_from + kRefresh.size() + 1; }));
    const auto again = names_from(calls, again_from);
    EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 4), kRefresh);
    EXPECT_EQ(again[4], "get_current_app") << "the poll runs again";
    std::printf("shown again: the refresh reached the router after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           calls[again_from].at - shown_at)
                                           .count()));

    testing::clock_out_through_the_page(view);
}

using HiddenWindow = testing::SignedInTest;

TEST_F(HiddenWindow, ClosedToTheTrayThePageAsksNothingAndShownItRefreshesAtOnce) {
    std::vector<PageCall> calls;
    RunHooks hooks;
    hooks.wrap_router = [&](CommandRouter inner) -> CommandRouter {
        return [&calls, inner](BridgeCall call, auto reply) {
            if (call.cmd == "test_mark") {
                const auto* label = call.args.contains("label") && call.args["label"].is_string()
                                        ? &call.args["label"]
                                        : nullptr;
                calls.push_back(
                    {"test_mark:" + (label ? label->get<std::string>() : ""), Clock::now()});
                reply(utils::json::OrderedJson(nullptr));
                return;
            }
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
