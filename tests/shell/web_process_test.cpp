// The whole application, signed in and clocked in, when its page's web process is killed: the
// page starts over on its usual road while the core goes on as it was, and a page killed again at
// once is loaded no sooner than 5 s after the first time.
#include <signal.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shell/application.hpp"
#include "support/dbus_desktop.hpp"
#include "support/held_session.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/web_view.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::iterate_until;
using testing::page_until;

void kill_web_process() {
    const auto processes = testing::web_processes();
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(kill(processes[0], SIGKILL), 0);
}

// A page of its own (the mark of the one before is gone) in the view the state calls for.
bool back_clocked_in(WebKitWebView* view) {
    return page_until(view, "!window.before && document.querySelector('.clock-out')", 20s);
}

std::uint64_t clock_events(const testing::DemoCounts& counts, const char* type) {
    const auto found = counts.events_by_type.find(type);
    return found == counts.events_by_type.end() ? 0 : found->second;
}

// `answered`: the page's calls answered so far.
void kill_twice(MainWindow& window, testing::DemoBackend& backend,
                const std::atomic<int>& answered) {
    WebKitWebView* view = window.web_view();
    ASSERT_TRUE(page_until(view, "document.querySelector('.clock-out')", 20s))
        << testing::evaluate(view, "document.body.innerText");
    testing::PageEvents seen(view);
    testing::LogCapture logs;
    const auto before = backend.counts();
    testing::evaluate(view, "(window.before = 1)");

    const auto killed = Clock::now();
    kill_web_process();
    ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 1; }, 10s));
    EXPECT_TRUE(
        logs.contains("[WARN] The page's web process ended (crashed): loading the page again\n"));
    const int answered_before = answered;
    ASSERT_TRUE(back_clocked_in(view)) << testing::evaluate(view, "document.body.innerText");
    const auto back_after = Clock::now() - killed;
    EXPECT_GT(answered.load(), answered_before) << "the new page's calls are answered";
    EXPECT_LT(back_after, 5s);
    std::printf("web process killed: the page was back clocked in after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));

    // Killed again at once: the next load waits until 5 s have passed since the last.
    testing::evaluate(view, "(window.before = 1)");
    kill_web_process();
    ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 2; }, 15s));
    ASSERT_EQ(seen.ends.size(), 2u);
    EXPECT_TRUE(
        logs.contains("[WARN] The page's web process ended (crashed): loading the page "
                      "again in "));
    EXPECT_TRUE(logs.contains(" s (at most once every 5 s)\n"));
    // The first end's time is taken just after the window loaded the page again.
    EXPECT_GE(seen.loads[1] - seen.ends[0], 5s - 50ms);
    ASSERT_TRUE(back_clocked_in(view)) << testing::evaluate(view, "document.body.innerText");

    // The core went on as it was: no new sign-in, registration or clock event, and its services
    // still send heartbeats.
    ASSERT_TRUE(
        iterate_until([&] { return backend.counts().heartbeats > before.heartbeats; }, 30s));
    const auto after = backend.counts();
    EXPECT_EQ(after.logins, before.logins);
    EXPECT_EQ(after.registrations, before.registrations);
    for (const char* type : {"clock_in", "clock_out"})
        EXPECT_EQ(clock_events(after, type), clock_events(before, type)) << type;

    testing::clock_out_through_the_page(view);
}

using DyingWebProcess = testing::SignedInTest;

TEST_F(DyingWebProcess, ThePageComesBackAndTheCoreGoesOn) {
    // Heartbeats every 10 s.
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
    // Counted on any thread, possibly after the test.
    auto answered = std::make_shared<std::atomic<int>>(0);
    RunHooks hooks;
    hooks.application_id = testing::own_application_id();
    hooks.wrap_router = [answered](CommandRouter inner) -> CommandRouter {
        return [answered, inner](BridgeCall call, auto reply) {
            inner(std::move(call), [answered, reply](Result<utils::json::OrderedJson> answer) {
                ++*answered;
                reply(std::move(answer));
            });
        };
    };
    hooks.drive = [&](MainWindow& window) {
        kill_twice(window, backend(), *answered);
        return 0;
    };
    EXPECT_EQ(testing::run_program(hooks), 0);
}

}  // namespace
}  // namespace pelorin_agent::shell
