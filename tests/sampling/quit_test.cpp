// A quit while the service loops wait on the process-wide service state and the drain lock ends
// cleanly: the runtime's shutdown destroys every task while all it uses is still there, the
// locks are free afterwards, and the process's exit (static destructors, the sanitizers' leak
// check) finds no task left. It runs in a child process, whose exit is the point.
//
// An orderly stop that comes in the middle of a drain, whoever drains: the send under way has its
// answer recorded before the stop counts as settled, no other send starts, and a row the stop
// held back loses no try. The stop holds for the rest of the process, which CTest gives each
// test of its own.
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "commands/backend_request.hpp"
#include "sampling/drain.hpp"
#include "sampling/sampling.hpp"
#include "sampling/senders.hpp"
#include "sampling/services.hpp"
#include "sampling/stopping.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/pump.hpp"
#include "support/run_task.hpp"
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

    utils::async::spawn_detached(runtime::executor(), start_drain_loops(), "start-up's drains");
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

namespace queue = storage::offline_queue;
using drain::Drainer;

// Pending heartbeats as "id/retry_count".
std::vector<std::string> pending_heartbeats() {
    std::vector<std::string> out;
    auto rows = queue::get_pending_heartbeats();
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
        for (const auto& r : *rows)
            out.push_back(std::to_string(r.id) + "/" + std::to_string(r.retry_count));
    return out;
}

bool is_pending(int64_t id) {
    auto rows = queue::get_pending_heartbeats();
    if (!rows) return true;
    for (const auto& r : *rows)
        if (r.id == id) return true;
    return false;
}

// Three queued heartbeats, a signed-in user, and a drain of the test's own on its io_context.
class StopInADrain : public ::testing::TestWithParam<Drainer> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        for (int n = 1; n <= 3; ++n) ASSERT_TRUE(queue::queue_heartbeat({{"n", n}}));
        mark_services_running();
    }

    void start_drain() {
        asio::co_spawn(
            io_,
            [this]() -> utils::async::Task<void> {
                auto draining = drain::drain_once(GetParam());
                result_ = co_await std::move(draining);
                done_ = true;
            },
            asio::detached);
    }

    testing::TempHome home_;
    testing::FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "token-1");
    asio::io_context io_;
    drain::PassResult result_;
    bool done_ = false;
};

TEST_P(StopInADrain, TheSendUnderWayIsMarkedBeforeTheStopSettlesAndNoOtherStarts) {
    // The stop comes while the second heartbeat's answer is awaited.
    std::atomic<int> seen{0};
    std::atomic<int> settled{0};
    std::atomic<bool> marked_when_settled{false};
    backend_.on("POST", "/api/ingest/heartbeat", [&](const testing::RecordedRequest&) {
        if (++seen == 2)
            stop_sending([&] {
                marked_when_settled = !is_pending(2);
                ++settled;
            });
        return testing::Answer{200};
    });
    start_drain();
    ASSERT_TRUE(testing::pump_until(io_, [&] { return done_; }));

    EXPECT_EQ(backend_.requests().size(), 2u);
    EXPECT_EQ(result_.heartbeats.sent, 2);
    EXPECT_TRUE(result_.heartbeats.interrupted);
    EXPECT_EQ(settled, 1);
    EXPECT_TRUE(marked_when_settled) << "the stop settled before the answer was recorded";
    EXPECT_EQ(pending_heartbeats(), (std::vector<std::string>{"3/0"}));
}

TEST_P(StopInADrain, ARowTheStopHeldBackLosesNoTry) {
    // The first heartbeat's answer waits for the test; meanwhile the test takes the session's
    // lock, so the send of the second one, begun before the stop, waits for it.
    std::mutex m;
    std::condition_variable answer_changed;
    bool may_answer = false;
    backend_.on("POST", "/api/ingest/heartbeat", [&](const testing::RecordedRequest&) {
        std::unique_lock lock(m);
        answer_changed.wait_for(lock, 30s, [&] { return may_answer; });
        return testing::Answer{200};
    });
    start_drain();
    ASSERT_TRUE(testing::pump_until(io_, [&] { return backend_.requests().size() == 1; }));
    auto session = state_->mutex.try_lock();
    ASSERT_TRUE(session.owns_lock());
    {
        std::lock_guard lock(m);
        may_answer = true;
    }
    answer_changed.notify_all();
    // The first row is marked in the same step that goes on to the second's send and parks it
    // on the lock.
    ASSERT_TRUE(testing::pump_until(io_, [&] { return !is_pending(1); }));
    ASSERT_FALSE(done_);

    stop_sending([] {});
    session.release();
    ASSERT_TRUE(testing::pump_until(io_, [&] { return done_; }));

    EXPECT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(result_.heartbeats.sent, 1);
    EXPECT_TRUE(result_.heartbeats.interrupted);
    EXPECT_EQ(pending_heartbeats(), (std::vector<std::string>{"2/0", "3/0"}));
}

// Every road of the user's data to the backend fails at once after the stop, without a request:
// the senders of the service loops (whose items are then queued) and the commands' own requests.
TEST(StopOfTheSends, NoRoadStartsARequestAfterTheStop) {
    testing::TempHome home;
    testing::FakeBackend backend;
    testing::serve_the_services(backend);
    auto state = testing::publish_session(backend.url(), "token-1");
    stop_sending([] {});

    using Road = std::function<utils::async::Task<Status>()>;
    const std::vector<std::pair<const char*, Road>> roads = {
        {"heartbeat sender",
         [] {
             return send_heartbeat_to_backend({{"n", 1}});
         }},
        {"event sender",
         [] {
             return send_event_to_backend("app_focus", {{"n", 1}});
         }},
        {"command's request",
         [url = backend.url()]() -> utils::async::Task<Status> {
             auto sending = commands::send_backend_request(
                 api::http::Method::Post, url + "/api/ingest/events", "token-1", "{}");
             auto response = co_await std::move(sending);
             if (!response) co_return response.error();
             co_return Status();
         }},
        {"API client (rules, jobs, upload ticket)",
         []() -> utils::async::Task<Status> {
             auto client = co_await api::client::ApiClient::create();
             if (!client) co_return client.error();
             std::string path = "/api/app-rules";
             auto response = co_await client->get_with_auth(std::move(path));
             if (!response) co_return response.error();
             co_return Status();
         }},
    };
    for (const auto& [name, road] : roads) {
        const Status sent = testing::run_task(road());
        ASSERT_FALSE(sent.ok()) << name;
        EXPECT_EQ(sent.error(), not_sent_while_stopping()) << name;
    }
    EXPECT_FALSE(testing::run_task(is_online()));
    EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Drainers, StopInADrain,
                         ::testing::Values(Drainer::QueueProcessing, Drainer::Sync,
                                           Drainer::OnDemand, Drainer::ClockOut),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Drainer::QueueProcessing:
                                     return "QueueProcessing";
                                 case Drainer::Sync:
                                     return "Sync";
                                 case Drainer::OnDemand:
                                     return "OnDemand";
                                 case Drainer::ClockOut:
                                     return "ClockOut";
                                 case Drainer::QueuedClockOut:
                                     return "QueuedClockOut";
                             }
                             return "";
                         });

}  // namespace
}  // namespace pelorin_agent::sampling
