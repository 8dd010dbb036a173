#include "utils/async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/log_capture.hpp"

namespace pelorin_agent::utils::async {
namespace {

namespace asio = boost::asio;

// Many tasks on many threads each hold the lock across a suspension; none may overlap.
TEST(AsyncMutex, ExcludesAcrossAwaitsOnAPool) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    std::atomic<int> inside{0}, max_inside{0}, done{0};
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> Task<void> {
                auto guard = co_await mutex.lock();
                const int now = ++inside;
                int seen = max_inside.load();
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                }
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(std::chrono::microseconds(50));
                co_await timer.async_wait(asio::use_awaitable);
                --inside;
                ++done;
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(done, kTasks);
    EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.owns_lock());
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> Task<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
            },
            asio::detached);
    }
    io.run_for(std::chrono::milliseconds(20));  // all five are now waiting
    io.restart();
    EXPECT_TRUE(order.empty());
    holder.release();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(SpawnDetached, LogsAnEscapingException) {
    testing::LogCapture capture;
    asio::io_context io;
    spawn_detached(
        io.get_executor(), []() -> Task<void> { throw std::runtime_error("boom"); co_return; }(),
        "demo task");
    io.run();
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[ERROR] Task demo task ended with an exception: boom"});
}

}  // namespace
}  // namespace pelorin_agent::utils::async
