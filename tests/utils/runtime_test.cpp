// The runtime's one loop thread and its stand-bys: the loop goes on while calls that block
// their thread wait, up to the stand-bys' number, and the stand-bys step back afterwards.
#include "utils/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

// The loop thread and every stand-by inside a blocking call: the next task waits until one of
// the calls ends, and then the loop goes on.
TEST(Runtime, MoreBlockingCallsThanStandbysWaitForTheFirstToEnd) {
    const auto ticker = start_ticker();
    ASSERT_TRUE(testing::wait_until([&] { return ticker->ticks > 0; }));
    struct Calls {
        std::atomic<int> entered{0};
        std::atomic<int> released{0};  // the calls entered first end first
        std::atomic<int> ended{0};
        std::atomic<int> released_before_last{-1};
    };
    const int threads = kMaxStandbys + 1;
    const int calls = threads + 1;
    auto shared = std::make_shared<Calls>();
    const int refused_before = takeovers_refused();
    for (int i = 0; i < calls; ++i)
        asio::post(executor(), [shared, calls] {
            BlockingCall blocking;
            const int order = ++shared->entered;
            if (order == calls) shared->released_before_last = shared->released.load();
            testing::wait_until([&] { return shared->released >= order; });
            ++shared->ended;
        });
    // Every thread is in a call, and the watcher has found no stand-by to call.
    ASSERT_TRUE(testing::wait_until(
        [&] { return shared->entered == threads && takeovers_refused() > refused_before; }));
    EXPECT_EQ(shared->entered, threads) << "a task ran while every thread was blocked";
    EXPECT_EQ(standbys_running(), kMaxStandbys);

    shared->released = 1;
    ASSERT_TRUE(testing::wait_until([&] { return shared->entered == calls; }));
    EXPECT_EQ(shared->released_before_last, 1);

    shared->released = calls;
    ASSERT_TRUE(testing::wait_until([&] { return shared->ended == calls; }));
    const int after = ticker->ticks;
    EXPECT_TRUE(testing::wait_until([&] { return ticker->ticks >= after + 10; }));
    EXPECT_TRUE(testing::wait_until([] { return standbys_running() == 0; }));
    EXPECT_LE(standbys_running(), kMaxStandbys);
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

// The threads of this process asleep in a system call, by name: the number of the call and
// its first argument; a thread at work is left out.
struct Asleep {
    std::string name;
    long call;
    long first;
};

std::vector<Asleep> threads_asleep() {
    std::vector<Asleep> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream syscall(task.path() / "syscall");
        std::ifstream comm(task.path() / "comm");
        std::string call, first, name;
        if (!(syscall >> call) || call == "running" || call.starts_with("-")) continue;
        syscall >> first;
        std::getline(comm, name);
        out.push_back({name, std::stol(call), std::stol(first, nullptr, 16)});
    }
    return out;
}

std::set<long> timerfds() {
    std::set<long> out;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == "anon_inode:[timerfd]")
            out.insert(std::stol(fd.path().filename().string()));
    }
    return out;
}

// Exit codes of the child that name what went wrong.
enum WatcherFailure { kNoWatcher = 2, kStuckInRead = 3, kStopMissed = 4, kNoWake = 5 };

// After a round the watcher must be back asleep where a stop reaches it, never in a read of
// its timer. 0 when it is.
int check_the_watcher_asleep(int round, const std::set<long>& timers) {
    std::optional<Asleep> watcher;
    const bool asleep = testing::wait_until([&] {
        watcher.reset();
        for (const auto& t : threads_asleep())
            if (t.name == kWatcherThreadName) watcher = t;
        return watcher.has_value();
    });
    if (!asleep) {
        std::fprintf(stderr, "round %d: the watcher never slept\n", round);
        return kNoWatcher;
    }
    if (watcher->call == SYS_read && timers.contains(watcher->first)) {
        std::fprintf(stderr, "round %d: the watcher sleeps in a read of its timer\n", round);
        return kStuckInRead;
    }
    return 0;
}

// A blocking call that ends between the watcher's wake and its read of the timer, every time:
// the call waits until the watcher's hook takes it, and the hook returns once it has ended.
enum WindowCall { kNone, kWaiting, kTaken, kEnded };
std::atomic<int> g_window_call{kNone};

void end_the_call_in_the_window() {
    int waiting = kWaiting;
    if (!g_window_call.compare_exchange_strong(waiting, kTaken)) return;
    testing::wait_until([] { return g_window_call == kEnded; });
    g_window_call = kNone;
}

// Blocking calls that end just as the take-over is due, so that they end between the watcher's
// wake and its look at the timer: first in that window for certain, through the watcher's
// hook, then by timing alone. After each the watcher must be asleep where a stop reaches it;
// and the stop at the end must be heard.
int watch_calls_that_end_as_the_timer_fires() {
    const char* setting = std::getenv("PELORIN_WATCHER_ROUNDS");
    const int rounds = setting ? std::atoi(setting) : 200;
    set_watcher_woken_hook_for_testing(end_the_call_in_the_window);
    (void)executor();  // makes the runtime, its timer among the process's
    const auto timers = timerfds();
    for (int round = 0; round < 3; ++round) {
        std::promise<bool> taken;
        asio::post(executor(), [&taken] {
            // Before the call arms the timer, so that no wake can come before it.
            g_window_call = kWaiting;
            bool woken = false;
            {
                BlockingCall blocking;
                woken = testing::wait_until([] { return g_window_call == kTaken; });
            }
            g_window_call = woken ? kEnded : kNone;
            taken.set_value(woken);
        });
        // Until the hook has let the watcher go on to its read.
        if (!taken.get_future().get() ||
            !testing::wait_until([] { return g_window_call == kNone; })) {
            std::fprintf(stderr, "round %d: the timer never woke the watcher\n", round);
            return kNoWake;
        }
        if (const int failed = check_the_watcher_asleep(round, timers)) return failed;
    }
    for (int round = 0; round < rounds; ++round) {
        const auto held = kTakeOverAfter - 200us + (round % 41) * 10us;
        std::promise<void> done;
        asio::post(executor(), [held, &done] {
            // The sleep may end up to 200 us late, which lets the kernel end it on the timer's
            // own expiry: the call then ends just as the watcher wakes.
            prctl(PR_SET_TIMERSLACK, 200'000UL);
            {
                BlockingCall blocking;
                std::this_thread::sleep_for(held);
            }
            done.set_value();
        });
        done.get_future().wait();
        if (const int failed = check_the_watcher_asleep(round, timers)) return failed;
    }
    return shutdown(10s) ? 0 : kStopMissed;
}

TEST(Runtime, TheWatcherHearsAStopWhateverTheCallsTiming) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(watch_calls_that_end_as_the_timer_fires()), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace
}  // namespace pelorin_agent::utils::runtime
