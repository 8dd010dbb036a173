// A quit while the service loops wait on the process-wide service state and the drain lock ends
// cleanly: the runtime's shutdown destroys every task while all it uses is still there, the
// locks are free afterwards, and the process's exit (static destructors, the sanitizers' leak
// check) finds no task left. It runs in a child process, whose exit is the point.
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "sampling/drain.hpp"
#include "sampling/sampling.hpp"
#include "sampling/services.hpp"
#include "storage/database.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::sampling {
namespace {

namespace asio = boost::asio;
namespace runtime = utils::runtime;
using namespace std::chrono_literals;

// Exit codes of the child that name what went wrong.
enum Failure { kSetUp = 2, kLoopsDidNotStart = 3, kStuck = 4, kLockHeld = 5 };

int quit_while_loops_wait() {
    testing::TempHome home;
    if (!storage::database::init() || !storage::work_session::start_session()) return kSetUp;
    auto state = testing::publish_session(testing::closed_port_url(), "token-1");

    // A change of the service state that blocks its thread holds the write lock; the loops then
    // queue behind it as they start, on the thread that stands in for the blocked one.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    utils::async::spawn_detached(
        runtime::executor(), update_service_state([&entered, released](BackgroundServiceState&) {
            runtime::BlockingCall blocking;
            entered.set_value();
            released.wait();
        }),
        "slow change");
    entered.get_future().wait();

    utils::async::spawn_detached(runtime::executor(), start_all_background_services(), "start");
    // More waiters: readers of the state, and a holder of the drain lock with others behind it.
    std::atomic<int> queued{0};
    for (int i = 0; i < 4; ++i) {
        utils::async::spawn_detached(
            runtime::executor(),
            [](std::atomic<int>* queued) -> utils::async::Task<void> {
                ++*queued;
                co_await get_service_state();
            }(&queued),
            "reader");
        utils::async::spawn_detached(
            runtime::executor(),
            [](std::atomic<int>* queued) -> utils::async::Task<void> {
                ++*queued;
                auto guard = co_await drain::QUEUE_DRAIN_LOCK().lock();
                co_await update_service_state([](BackgroundServiceState&) {});
            }(&queued),
            "drainer");
    }
    const auto all_alive = [] {
        for (auto loop : {Loop::AppFocus, Loop::Heartbeat, Loop::IdleDetection, Loop::JobPolling,
                          Loop::QueueProcessing, Loop::Sync})
            if (!is_loop_alive(loop)) return false;
        return true;
    };
    if (!testing::wait_until([&] { return all_alive() && queued == 8; }, 30s))
        return kLoopsDidNotStart;
    std::this_thread::sleep_for(50ms);  // the last of them reach the locks

    // The quit: the threads take no further step, the slow change ends, the runtime goes.
    runtime::stop();
    release.set_value();
    if (!runtime::shutdown(10s)) return kStuck;

    // Both locks are free: a context of its own takes them at once.
    asio::io_context io;
    bool took = false;
    asio::co_spawn(
        io,
        [&took]() -> utils::async::Task<void> {
            auto guard = co_await drain::QUEUE_DRAIN_LOCK().lock();
            co_await update_service_state([](BackgroundServiceState&) {});
            took = true;
        },
        asio::detached);
    io.run_for(5s);
    return took ? 0 : kLockHeld;
}

TEST(Quit, EndsCleanlyWhileLoopsWaitOnTheServiceState) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(quit_while_loops_wait()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelorin_agent::sampling
