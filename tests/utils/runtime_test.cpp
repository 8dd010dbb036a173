// The runtime's one loop thread and its stand-bys: the loop goes on while calls that block
// their thread wait, up to the stand-bys' number, and the stand-bys step back afterwards.
#include "utils/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/wait.hpp"
#include "utils/async.hpp"

namespace pelorin_agent::utils::runtime {
namespace {

namespace asio = boost::asio;

// A task of the runtime that counts the ticks of a real 2 ms timer until told to stop.
struct Ticker {
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
};

std::shared_ptr<Ticker> start_ticker() {
    auto ticker = std::make_shared<Ticker>();
    asio::co_spawn(
        executor(),
        [ticker]() -> async::Task<void> {
            asio::steady_timer timer(executor());
            while (!ticker->stop) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
                ++ticker->ticks;
            }
        },
        asio::detached);
    return ticker;
}

// Tasks of the runtime that block their thread until the ticker has moved on by `ticks`: each
// returns only if the loop went on while it, and the others, were blocked.
TEST(Runtime, TheLoopGoesOnWhileBlockingCallsWait) {
    const auto ticker = start_ticker();
    ASSERT_TRUE(testing::wait_until([&] { return ticker->ticks > 0; }));
    for (const int blocked : {1, 3, kMaxStandbys}) {
        SCOPED_TRACE(blocked);
        const int start = ticker->ticks;
        auto released = std::make_shared<std::atomic<int>>(0);
        auto saw_ticks = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < blocked; ++i)
            asio::post(executor(), [ticker, start, blocked, released, saw_ticks] {
                BlockingCall blocking;
                // The ticker must move on while all of them block.
                if (testing::wait_until([&] { return ticker->ticks >= start + 10 * blocked; }))
                    ++*saw_ticks;
                ++*released;
            });
        ASSERT_TRUE(testing::wait_until([&] { return *released == blocked; }));
        EXPECT_EQ(*saw_ticks, blocked);
        // Once nothing blocks, the loop thread runs the loop alone again.
        EXPECT_TRUE(testing::wait_until([] { return standbys_running() == 0; }));
    }
    ticker->stop = true;
}

// Only the runtime's own threads count: a blocking call elsewhere (the window's thread, a
// test's) calls no stand-by, as the runtime's loop is not held up by it.
TEST(Runtime, ABlockingCallOutsideTheRuntimeCallsNoStandby) {
    const auto ticker = start_ticker();
    ASSERT_TRUE(testing::wait_until([&] { return ticker->ticks > 0; }));
    {
        BlockingCall blocking;
        std::this_thread::sleep_for(kTakeOverAfter * 5);
        EXPECT_EQ(standbys_running(), 0);
    }
    ticker->stop = true;
}

}  // namespace
}  // namespace pelorin_agent::utils::runtime
