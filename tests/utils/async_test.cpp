#include "utils/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <vector>

#include "support/fake_clock.hpp"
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
        io.get_executor(),
        []() -> Task<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        "demo task");
    io.run();
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[ERROR] Task demo task ended with an exception: boom"});
}

}  // namespace
}  // namespace pelorin_agent::utils::async

namespace pelorin_agent::utils::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRwLock, ReadersShareWritersExcludeAndNobodyOvertakes) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> log;
    std::vector<AsyncRwLock::Guard> held;
    auto take = [&](bool writer, std::string name) {
        asio::co_spawn(
            io,
            [&, writer, name]() -> Task<void> {
                AsyncRwLock::Guard guard;
                if (writer)
                    guard = co_await lock.write();
                else
                    guard = co_await lock.read();
                log.push_back(name);
                held.push_back(std::move(guard));
            },
            asio::detached);
    };
    take(false, "r1");
    take(false, "r2");
    take(true, "w1");
    take(false, "r3");  // queued behind the writer, although readers hold the lock
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
    held.clear();
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1"}));
    held.clear();
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
}

// The schedule is fixed from the start: a pass that overran is followed by the overdue ticks
// at once, and then the schedule resumes where it was.
TEST(Interval, FirstTickAtOnceThenFixedScheduleWithBurstCatchUp) {
    asio::io_context io;
    testing::FakeClock clock(clock::UtcTime{});
    std::vector<int64_t> ticks;  // steady seconds at each tick
    const auto start = clock.now_steady();
    bool slow_pass = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            Interval interval(10s);
            for (int i = 0; i < 6; ++i) {
                co_await interval.tick();
                ticks.push_back(
                    std::chrono::duration_cast<std::chrono::seconds>(clock.now_steady() - start)
                        .count());
                if (i == 1 && slow_pass) clock.advance(25s);  // this pass takes 25 s
            }
        },
        asio::detached);
    slow_pass = true;
    io.poll();
    EXPECT_EQ(ticks, (std::vector<int64_t>{0}));
    clock.advance(9s);
    io.poll();
    EXPECT_EQ(ticks, (std::vector<int64_t>{0}));
    clock.advance(1s);
    io.poll();
    // Tick 2 (due 10 s) ran 25 s long: ticks due at 20 s and 30 s fire at once, at 35 s.
    EXPECT_EQ(ticks, (std::vector<int64_t>{0, 10, 35, 35}));
    clock.advance(5s);
    io.poll();
    EXPECT_EQ(ticks, (std::vector<int64_t>{0, 10, 35, 35, 40}));
    clock.advance(10s);
    io.poll();
    EXPECT_EQ(ticks, (std::vector<int64_t>{0, 10, 35, 35, 40, 50}));
}

TEST(Sleep, RealTimersWhenNoFakeClockIsInstalled) {
    asio::io_context io;
    const auto before = std::chrono::steady_clock::now();
    asio::co_spawn(
        io, []() -> Task<void> { co_await sleep_for(20ms); }, asio::detached);
    io.run();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

}  // namespace
}  // namespace pelorin_agent::utils::async
