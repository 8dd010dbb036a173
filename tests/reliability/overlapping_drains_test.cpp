// Every drain at once over a thousand rows: the queue-processing loop, the sync loop, the sync
// command and clock-out's batch, on a pool of threads. And two headless runners on one data
// folder, their loops and their sync commands side by side. Each row goes out exactly once.
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <regex>

#include "commands/dispatcher.hpp"
#include "reliability/reliability_support.hpp"
#include "sampling/drain.hpp"
#include "storage/offline_queue.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"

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

// `rows` rows a millisecond apart on `clock`, heartbeats and events in turn, each with its own
// "n".
void queue_rows(FakeClock& clock, int rows) {
    for (int n = 0; n < rows; ++n) {
        const utils::json::Json data{{"n", n}};
        ASSERT_TRUE(n % 2 ? queue::queue_event("app_focus", data) : queue::queue_heartbeat(data));
        clock.advance(1ms);
    }
}

// The queue tables against what the backend received.
struct Outcome {
    Delivery delivery;
    int delivered = 0, retried = 0, stored = 0, pending = 0;
};

Outcome outcome(const FakeBackend& backend) {
    const auto heartbeats = stored_rows("heartbeat_queue");
    const auto events = stored_rows("event_queue");
    const Received got = received(backend);
    Outcome out;
    out.delivery = compare(heartbeats, events, got);
    out.delivered = got.total();
    for (const auto* rows : {&heartbeats, &events})
        for (const auto& r : *rows) out.retried += r.retry_count > 0;
    out.stored = int(heartbeats.size() + events.size());
    out.pending = pending(heartbeats) + pending(events);
    return out;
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
    queue_rows(clock, kRows);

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

    const Outcome o = outcome(backend);
    print_figures(fmt::format(
        "overlapping drains: {} rows, 2 loops + 2 sync commands + 2 clock-out batches at once for "
        "{} rounds in {:.1f} s; {} delivered (loops {}, sync command {}, clock-out {}), {} lost, "
        "{} duplicated, {} retried",
        kRows, rounds, took, o.delivered, o.delivered - by_command - by_clock_out, by_command,
        by_clock_out, o.delivery.lost, o.delivery.duplicated, o.retried));
    EXPECT_EQ(o.stored, kRows);
    EXPECT_EQ(o.delivery.lost, 0);
    EXPECT_EQ(o.delivery.duplicated, 0);
    EXPECT_EQ(o.delivered, kRows);
    EXPECT_EQ(o.retried, 0);
    EXPECT_GT(by_command, 0);
    EXPECT_GT(by_clock_out, 0);
    EXPECT_GT(o.delivered - by_command - by_clock_out, 0);
}

// The agent and the headless runner on one data folder, here two runners: both signed in, their
// drain loops running, and a sync command sent to each at the same moment, round after round,
// against a backend that takes a little while for each row. The sign-in writes the keychain.
class OverlappingDrainsOfTwoProcesses : public KeychainTest {};

TEST_F(OverlappingDrainsOfTwoProcesses, EachOfFourHundredRowsGoesOutOnce) {
    constexpr int kQueued = 400;
    TemporaryFilesOnTmpfs tmpfs;
    TempHome home;
    FakeDesktop desktop;
    desktop.add_tool("scutil", "printf 'Ada Mac\\n'\n");
    desktop.add_tool("sw_vers", "printf '14.2.1\\n'\n");
    FakeBackend backend;
    backend.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
    backend.on("POST", "/api/devices/employee-register",
               Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
    backend.on("GET", "/api/auth/simple-session", Answer{200});
    backend.on("POST", "/api/ingest/heartbeat", Answer{.delay = 2ms});
    backend.on("POST", "/api/ingest/events", Answer{.delay = 2ms});
    ASSERT_TRUE(storage::database::init());
    FakeClock clock(kWorldStart);
    queue_rows(clock, kQueued);

    Runner runners[2];
    const utils::json::Json login = {
        {"cmd", "login"},
        {"args",
         {{"request",
           {{"email", "ada@example.com"}, {"password", "any"}, {"server_url", backend.url()}}}}}};
    for (Runner& runner : runners) {
        ASSERT_TRUE(runner.started());
        const std::string signed_in = runner.call(login.dump());
        ASSERT_TRUE(signed_in.starts_with(R"({"ok":true)")) << signed_in;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto limit = started + 120s;
    const auto pending_rows = [] {
        return pending(stored_rows("heartbeat_queue")) + pending(stored_rows("event_queue"));
    };
    int rounds = 0, by_command[2] = {0, 0}, idle_answers = 0;
    for (; pending_rows() > 0 && std::chrono::steady_clock::now() < limit; ++rounds) {
        for (Runner& runner : runners) runner.send(R"({"cmd":"trigger_sync"})");
        for (int i = 0; i < 2; ++i) {
            const std::string answer = runners[i].next_answer();
            const auto line = utils::json::parse(answer);
            ASSERT_TRUE(line && line->is_object() && line->value("ok", false)) << answer;
            const int sent = synced(line->at("value").get<std::string>());
            by_command[i] += sent;
            idle_answers += sent == 0;
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (Runner& runner : runners) {
        runner.close_stdin();
        EXPECT_EQ(runner.wait_for_exit(), 0);
    }

    const Outcome o = outcome(backend);
    print_figures(fmt::format(
        "overlapping drains: {} rows, 2 runner processes on one data folder, a sync command to "
        "each at once for {} rounds in {:.1f} s; {} delivered (sync commands {} and {}, loops "
        "{}), {} answers of none, {} lost, {} duplicated, {} retried",
        kQueued, rounds, took, o.delivered, by_command[0], by_command[1],
        o.delivered - by_command[0] - by_command[1], idle_answers, o.delivery.lost,
        o.delivery.duplicated, o.retried));
    EXPECT_EQ(o.stored, kQueued);
    EXPECT_EQ(o.delivery.lost, 0);
    EXPECT_EQ(o.delivery.duplicated, 0);
    EXPECT_EQ(o.delivered, kQueued);
    EXPECT_EQ(o.retried, 0);
    EXPECT_EQ(o.pending, 0);
}

}  // namespace
}  // namespace pelorin_agent::testing
