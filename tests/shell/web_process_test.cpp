// The whole application, signed in and clocked in, when its page's web process is killed: the
// page starts over on its usual road while the core goes on as it was, and a page killed again
// at once is loaded no sooner than 5 s after the last time.
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

// A page of its own (the mark of the one before is gone) in the view the state calls for.
bool back_clocked_in(WebKitWebView* view) {
    return page_until(view, "!window.before && document.querySelector('.clock-out')", 30s);
}

std::uint64_t clock_events(const testing::DemoCounts& counts, const char* type) {
    const auto found = counts.events_by_type.find(type);
    return found == counts.events_by_type.end() ? 0 : found->second;
}

// The whole program signed in and clocked in, its page's calls counted as they are answered.
class DyingWebProcess : public testing::SignedInTest {
  protected:
    // `drive` gets the window once the page shows the clocked-in view, marked.
    int run(const std::function<void(MainWindow&)>& drive) {
        RunHooks hooks;
        hooks.application_id = testing::own_application_id();
        hooks.wrap_router = [answered = answered_](CommandRouter inner) -> CommandRouter {
            return [answered, inner](BridgeCall call, auto reply) {
                inner(std::move(call), [answered, reply](Result<utils::json::OrderedJson> answer) {
                    ++*answered;
                    reply(std::move(answer));
                });
            };
        };
        hooks.drive = [&](MainWindow& window) {
            WebKitWebView* view = window.web_view();
            EXPECT_TRUE(page_until(view, "document.querySelector('.clock-out')", 30s))
                << testing::evaluate(view, "document.body.innerText");
            testing::evaluate(view, "(window.before = 1)");
            if (!HasFailure()) drive(window);
            testing::clock_out_through_the_page(view);
            return 0;
        };
        return testing::run_program(hooks);
    }
    int answered() const { return *answered_; }

  private:
    // Counted on any thread, possibly after the test.
    std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DyingWebProcess, ThePageComesBackAndTheCoreGoesOn) {
    // Heartbeats every 10 s.
    ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
    EXPECT_EQ(
        run([&](MainWindow& window) {
            WebKitWebView* view = window.web_view();
            testing::PageEvents seen(view);
            testing::LogCapture logs;
            const auto before = backend().counts();

            const auto killed = Clock::now();
            ASSERT_GT(testing::kill_web_process(), 0);
            ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 1; }));
            // Loaded again at once: a load that waited out the spacing is logged with its wait
            // ("again in N s"). How long a new web process then takes to start is the system's.
            EXPECT_TRUE(logs.contains(
                "[WARN] The page's web process ended (crashed): loading the page again\n"));
            const int answered_before = answered();
            ASSERT_TRUE(back_clocked_in(view))
                << testing::evaluate(view, "document.body.innerText");
            const auto back_after = Clock::now() - killed;
            EXPECT_GT(answered(), answered_before) << "the new page's calls are answered";
            std::printf(
                "web process killed: the page was back clocked in after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));

            // The core went on as it was: no new sign-in, registration or clock event, and
            // its services still send heartbeats.
            ASSERT_TRUE(iterate_until(
                [&] { return backend().counts().heartbeats > before.heartbeats; }, 30s));
            const auto after = backend().counts();
            EXPECT_EQ(after.logins, before.logins);
            EXPECT_EQ(after.registrations, before.registrations);
            for (const char* type : {"clock_in", "clock_out"})
                EXPECT_EQ(clock_events(after, type), clock_events(before, type)) << type;
            EXPECT_EQ(seen.loads.size(), 1u);
        }),
        0);
}

// A page that dies again as it loads is loaded again no sooner than 5 s after the last time.
TEST_F(DyingWebProcess, KilledAgainAtOnceItWaitsOutTheSpacing) {
    EXPECT_EQ(run([&](MainWindow& window) {
                  WebKitWebView* view = window.web_view();
                  testing::PageEvents seen(view);
                  testing::LogCapture logs;

                  const pid_t first = testing::kill_web_process();
                  ASSERT_GT(first, 0);
                  ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 1; }));
                  ASSERT_GT(testing::kill_web_process(first), 0);
                  ASSERT_TRUE(iterate_until([&] { return seen.ends.size() == 2; }));
                  // A busy machine may start the new process only once the spacing is nearly
                  // over: then there is nothing left to wait out.
                  if (const auto gap = seen.ends[1] - seen.ends[0]; gap > 4s)
                      GTEST_SKIP()
                          << "the second end came "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                          << " ms after the first: too late to tell the spacing";
                  EXPECT_TRUE(
                      logs.contains("[WARN] The page's web process ended (crashed): "
                                    "loading the page again in "));
                  EXPECT_TRUE(logs.contains(" s (at most once every 5 s)\n"));

                  ASSERT_TRUE(iterate_until([&] { return seen.loads.size() == 2; }));
                  // The first end's time is taken just after the window loaded the page again.
                  EXPECT_GE(seen.loads[1] - seen.ends[0], 5s - 50ms);
                  const int answered_before = answered();
                  ASSERT_TRUE(back_clocked_in(view))
                      << testing::evaluate(view, "document.body.innerText");
                  EXPECT_GT(answered(), answered_before) << "the new page's calls are answered";
                  EXPECT_EQ(seen.loads.size(), 2u);
              }),
              0);
}

}  // namespace
}  // namespace pelorin_agent::shell
