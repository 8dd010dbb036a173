// Every drain at once over a thousand rows: the queue-processing loop, the sync loop, the sync
// command and clock-out's batch, on a pool of threads. Each row goes out exactly once.
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <regex>

#include "commands/dispatcher.hpp"
#include "reliability/reliability_support.hpp"
#include "sampling/drain.hpp"
#include "storage/offline_queue.hpp"

namespace pelorin_agent::testing {
namespace {

namespace asio = boost::asio;
namespace queue = storage::offline_queue;
using namespace std::chrono_literals;
using sampling::Loop;
using sampling::drain::Drainer;

constexpr int kRows = 1000;

// The sync command as the page calls it: its answer text.
std::future<std::string> trigger_sync(const storage::AppStateHandle& state,
                                      const asio::any_io_executor& executor) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    const bool known = commands::dispatch_command(
        "trigger_sync", utils::json::Json::object(), commands::CommandContext{state, executor},
        [promise](Result<utils::json::OrderedJson> r) {
            promise->set_value(r ? r->get<std::string>() : "error: " + r.error().message());
        });
    if (!known) promise->set_value("error: no trigger_sync");
    return answer;
}

// "Sync completed: 3 heartbeats, 7 events synced" -> 10
int synced(const std::string& answer) {
    static const std::regex form("Sync completed: ([0-9]+) heartbeats, ([0-9]+) events synced");
    std::smatch m;
    if (!std::regex_match(answer, m, form)) {
        ADD_FAILURE() << answer;
        return 0;
    }
    return std::stoi(m[1]) + std::stoi(m[2]);
}

TEST(OverlappingDrains, EachOfAThousandRowsGoesOutOnce) {
    TemporaryFilesOnTmpfs tmpfs;
    TempHome home;
    FakeBackend backend;
    backend.on("POST", "/api/ingest/heartbeat", Answer{.delay = 1ms});
    backend.on("POST", "/api/ingest/events", Answer{.delay = 1ms});
    backend.on("GET", "/api/auth/simple-session", Answer{200});
    const auto state = publish_session(backend.url(), "token-1");
    ASSERT_TRUE(storage::database::init());
    asio::thread_pool pool(4);
    FakeClock clock(kWorldStart);
    for (int n = 0; n < kRows; ++n) {
        const utils::json::Json data{{"n", n}};
        ASSERT_TRUE(n % 2 ? queue::queue_event("app_focus", data) : queue::queue_heartbeat(data));
        clock.advance(1ms);
    }

    sampling::mark_services_running();
    std::atomic<int> loops_ended = 0;
    for (Loop loop : {Loop::QueueProcessing, Loop::Sync}) {
        ASSERT_TRUE(sampling::claim_loop(loop));
        auto task = loop == Loop::Sync ? sampling::start_sync_service()
                                       : sampling::start_queue_processing_service();
        asio::co_spawn(pool, std::move(task), [&](std::exception_ptr) { ++loops_ended; });
    }

    const auto started = std::chrono::steady_clock::now();
    int rounds = 0, by_command = 0, by_clock_out = 0;
    const auto pending_rows = [] {
        return pending(stored_rows("heartbeat_queue")) + pending(stored_rows("event_queue"));
    };
    for (; rounds < 300 && pending_rows() > 0; ++rounds) {
        // Two of each command's drain, started side by side and while the loops' ticks fall due.
        std::vector<std::future<std::string>> syncs;
        std::vector<std::future<sampling::drain::BatchResult>> clock_outs;
        for (int i = 0; i < 2; ++i) {
            syncs.push_back(trigger_sync(state, pool.get_executor()));
            clock_outs.push_back(
                asio::co_spawn(pool, sampling::drain::send_pending_events_batch(Drainer::ClockOut),
                               asio::use_future));
        }
        clock.advance(10s);
        for (auto& s : syncs) by_command += synced(s.get());
        for (auto& c : clock_outs) by_clock_out += c.get().sent;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    sampling::stop_all_background_services();
    // Each loop ends at its next tick, which a step of the clock brings; bounded for a fault.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (loops_ended < 2 && std::chrono::steady_clock::now() < limit) {
        clock.advance(30s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(loops_ended, 2);

    const auto heartbeats = stored_rows("heartbeat_queue");
    const auto events = stored_rows("event_queue");
    const Received got = received(backend);
    const Delivery delivery = compare(heartbeats, events, got);
    int retried = 0;
    for (const auto* rows : {&heartbeats, &events})
        for (const auto& r : *rows) retried += r.retry_count > 0;
    const int delivered = got.total();
    print_figures(fmt::format(
        "overlapping drains: {} rows, 2 loops + 2 sync commands + 2 clock-out batches at once for "
        "{} rounds in {:.1f} s; {} delivered (loops {}, sync command {}, clock-out {}), {} lost, "
        "{} duplicated, {} retried",
        kRows, rounds, took, delivered, delivered - by_command - by_clock_out, by_command,
        by_clock_out, delivery.lost, delivery.duplicated, retried));
    EXPECT_EQ(heartbeats.size() + events.size(), size_t(kRows));
    EXPECT_EQ(delivery.lost, 0);
    EXPECT_EQ(delivery.duplicated, 0);
    EXPECT_EQ(delivered, kRows);
    EXPECT_EQ(retried, 0);
    EXPECT_GT(by_command, 0);
    EXPECT_GT(by_clock_out, 0);
    EXPECT_GT(delivered - by_command - by_clock_out, 0);
}

}  // namespace
}  // namespace pelorin_agent::testing
