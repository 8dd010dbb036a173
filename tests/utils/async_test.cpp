#include "utils/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/pump.hpp"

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
    io.poll();  // all five are now waiting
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

// Tasks parked in a lock or on a clock that outlives their io_context go with that context:
// the lock never wakes, destroys or hands itself to a task of a context that is gone.
namespace pelorin_agent::utils::async {
namespace {

// Counts the task frames still alive: each task holds one.
struct Alive {
    explicit Alive(std::atomic<int>& n) : n_(&n) { ++*n_; }
    Alive(const Alive&) = delete;
    ~Alive() { --*n_; }
    std::atomic<int>* n_;
};

// The two locks behind one face: a holder taken at once, and a task that waits for its turn.
struct LockKind {
    const char* name;
    std::function<std::shared_ptr<void>()> make;
    std::function<std::shared_ptr<void>(void*)> hold;  // null when not free
    std::function<Task<void>(void*, std::atomic<int>*, std::atomic<int>*)> waiting_task;
};

std::vector<LockKind> lock_kinds() {
    return {
        {"AsyncMutex", [] { return std::make_shared<AsyncMutex>(); },
         [](void* l) -> std::shared_ptr<void> {
             auto guard = static_cast<AsyncMutex*>(l)->try_lock();
             if (!guard.owns_lock()) return nullptr;
             return std::make_shared<AsyncMutex::Guard>(std::move(guard));
         },
         [](void* l, std::atomic<int>* alive, std::atomic<int>* ran) -> Task<void> {
             Alive frame(*alive);
             auto guard = co_await static_cast<AsyncMutex*>(l)->lock();
             ++*ran;
         }},
        {"AsyncRwLock (writer)", [] { return std::make_shared<AsyncRwLock>(); },
         [](void* l) -> std::shared_ptr<void> {
             // Taken on a context of its own, which is run until the holder has it.
             asio::io_context io;
             std::shared_ptr<AsyncRwLock::Guard> held;
             asio::co_spawn(
                 io,
                 [&]() -> Task<void> {
                     held = std::make_shared<AsyncRwLock::Guard>(
                         co_await static_cast<AsyncRwLock*>(l)->write());
                 },
                 asio::detached);
             io.poll();
             return held;
         },
         [](void* l, std::atomic<int>* alive, std::atomic<int>* ran) -> Task<void> {
             Alive frame(*alive);
             auto guard = co_await static_cast<AsyncRwLock*>(l)->write();
             ++*ran;
         }},
    };
}

TEST(ParkedTasks, AContextThatGoesTakesItsWaitersOutOfTheLocksThatOutliveIt) {
    for (const auto& kind : lock_kinds()) {
        SCOPED_TRACE(kind.name);
        const auto lock = kind.make();  // outlives the context, as a process-wide lock does
        auto holder = kind.hold(lock.get());
        ASSERT_TRUE(holder);
        std::atomic<int> alive{0}, ran{0};
        {
            asio::io_context io;
            for (int i = 0; i < 3; ++i)
                asio::co_spawn(io, kind.waiting_task(lock.get(), &alive, &ran), asio::detached);
            io.poll();
            ASSERT_EQ(alive, 3);  // all three wait in the lock
        }
        EXPECT_EQ(alive, 0) << "the waiting tasks went with their context";
        holder.reset();  // hands the lock to nobody: its waiters are gone
        EXPECT_EQ(ran, 0);
        EXPECT_TRUE(kind.hold(lock.get())) << "the lock is free again";
    }
}

// The lock was already handed to a task whose context then went before it could run: the
// grant is taken back and the lock goes on to the next task, on a context that lives.
TEST(ParkedTasks, AGrantToATaskWhoseContextWentPassesToTheNextWaiter) {
    for (const auto& kind : lock_kinds()) {
        SCOPED_TRACE(kind.name);
        const auto lock = kind.make();
        auto holder = kind.hold(lock.get());
        ASSERT_TRUE(holder);
        std::atomic<int> alive{0}, ran_gone{0}, ran_living{0};
        asio::io_context living;
        {
            asio::io_context going;
            asio::co_spawn(going, kind.waiting_task(lock.get(), &alive, &ran_gone), asio::detached);
            going.poll();
            asio::co_spawn(living, kind.waiting_task(lock.get(), &alive, &ran_living),
                           asio::detached);
            living.poll();
            ASSERT_EQ(alive, 2);
            holder.reset();  // granted to the first task: posted to `going`, never run
        }
        EXPECT_EQ(ran_gone, 0);
        EXPECT_TRUE(testing::pump_until(living, [&] { return ran_living == 1 && alive == 0; }));
        EXPECT_EQ(ran_living, 1);
        EXPECT_EQ(alive, 0);
        EXPECT_TRUE(kind.hold(lock.get())) << "the lock is free again";
    }
}

// Tasks asleep on a test clock that outlives their io_context: the order in which a test
// declares the two does not matter.
TEST(ParkedTasks, SleepersOfAContextThatGoesBeforeTheClock) {
    testing::FakeClock clock(clock::UtcTime{});
    std::atomic<int> alive{0}, woke{0};
    {
        asio::io_context io;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(
                io,
                [&]() -> Task<void> {
                    Alive frame(alive);
                    co_await sleep_for(std::chrono::seconds(10));
                    ++woke;
                },
                asio::detached);
        io.poll();
        ASSERT_EQ(clock.sleeping(), 3u);
    }
    EXPECT_EQ(alive, 0);
    clock.advance(std::chrono::seconds(20));  // wakes nobody: they are gone
    EXPECT_EQ(woke, 0);
}

Task<void> sleep_long(std::atomic<int>* alive) {
    Alive frame(*alive);
    co_await sleep_for(std::chrono::seconds(10));
}

// A test clock and the io_context of its sleepers going at once, on two threads: the context
// may go only once each task's unwinding has been handed to it (the sanitizers see a post to a
// context that has gone, and a frame never destroyed).
TEST(ParkedTasks, SleepersWhoseClockAndContextGoAtOnce) {
    for (int round = 0; round < 200; ++round) {
        auto clock = std::make_unique<testing::FakeClock>(clock::UtcTime{});
        std::atomic<int> alive{0};
        std::thread dropper;
        {
            asio::io_context io;
            for (int i = 0; i < 8; ++i) asio::co_spawn(io, sleep_long(&alive), asio::detached);
            io.poll();
            ASSERT_EQ(clock->sleeping(), 8u);
            dropper = std::thread([&clock] { clock.reset(); });
        }
        dropper.join();
        EXPECT_EQ(alive, 0) << "round " << round;
    }
}

// Many tasks on pools that come and go park in one long-lived lock and on each other while
// another pool keeps using it; nothing may touch a pool that has gone (the sanitizers see it).
TEST(ParkedTasks, PoolsComingAndGoingAroundOneLock) {
    AsyncRwLock lock;
    std::atomic<int> alive{0};
    std::atomic<bool> done{false};
    asio::thread_pool steady(2);
    std::atomic<int> steady_rounds{0};
    for (int i = 0; i < 4; ++i)
        asio::co_spawn(
            steady,
            [&]() -> Task<void> {
                while (!done) {
                    auto guard = co_await lock.write();
                    ++steady_rounds;
                }
            },
            asio::detached);
    for (int round = 0; round < 50; ++round) {
        asio::thread_pool going(2);
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(
                going,
                [&, i]() -> Task<void> {
                    Alive frame(alive);
                    while (true) {
                        AsyncRwLock::Guard guard;
                        if (i % 2)
                            guard = co_await lock.read();
                        else
                            guard = co_await lock.write();
                    }
                },
                asio::detached);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        going.stop();
        going.join();
    }
    EXPECT_EQ(alive, 0);
    // The lock still serves the pool that stayed.
    const int before = steady_rounds;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (steady_rounds < before + 100 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_GE(steady_rounds, before + 100);
    done = true;
    steady.join();
}

}  // namespace
}  // namespace pelorin_agent::utils::async
