// Another connection holds an exclusive lock on the database for 10 s while the services run and
// the page calls commands: the commands answer their error texts, the services go on, and once
// the lock goes nothing is lost.
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <regex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "reliability/reliability_support.hpp"
#include "storage/offline_queue.hpp"
#include "support/log_capture.hpp"

namespace pelorin_agent::testing {
namespace {

namespace queue = storage::offline_queue;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLockFor = 10s;
constexpr int kBacklog = 20;

struct CommandCase {
    const char* name;
    const char* args;
    // The answer: an error text, or the value's compact JSON, as a regular expression.
    const char* answer;
};

const CommandCase kCommands[] = {
    {"accept_consent", R"({"version":"1.0"})", "Failed to initialize database: database is locked"},
    {"get_consent_status", "{}", "Failed to initialize database: database is locked"},
    {"clock_in", "{}", "Failed to start local session: database is locked"},
    {"clear_local_database", "{}", "Failed to clear app_usage_sessions: database is locked"},
    // It waits for the drain lock behind a loop's drain, so it may read the queue only after
    // the lock went; either way its batch is an answer, never an error.
    {"trigger_sync", "{}", R"("Sync completed: [0-9]+ heartbeats, [0-9]+ events synced")"},
    // The reports are made from what the tracker holds in memory.
    {"generate_today_report", R"({"employeeId":"employee-1","deviceId":"device-1"})",
     R"(\{"date":"2025-03-04",.*)"},
};

struct Answered {
    std::string text;
    double seconds = 0;
};

class LockedDatabase : public ServiceWorld {};

TEST_F(LockedDatabase, CommandsAnswerServicesGoOnNothingIsLost) {
    LogCapture capture;
    start_services();
    run_for(60s);
    // The items of the first minute are left out of the count: each loop's first pass runs
    // twice at its start, with the same time stamp.
    const size_t requests_before = backend_.requests().size();

    // Rows an earlier outage left, waiting for the next drain.
    for (int n = 0; n < kBacklog; ++n) {
        ASSERT_TRUE(queue::queue_heartbeat(utils::json::Json{{"n", n}}));
        ASSERT_TRUE(queue::queue_event("app_focus", utils::json::Json{{"n", n}}));
    }

    std::promise<void> locked;
    std::atomic<bool> released = false;
    double held_for = 0;
    std::thread holder([&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(home_.db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        const auto since = Clock::now();
        locked.set_value();
        if (rc == SQLITE_OK) std::this_thread::sleep_for(kLockFor);
        held_for = std::chrono::duration<double>(Clock::now() - since).count();
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        released = true;
    });
    locked.get_future().wait();

    // The page's commands, side by side, while the loops keep their schedule.
    boost::asio::thread_pool commands_pool(std::size(kCommands));
    std::vector<std::future<Answered>> answers;
    for (const auto& c : kCommands) {
        auto promise = std::make_shared<std::promise<Answered>>();
        answers.push_back(promise->get_future());
        const auto sent = Clock::now();
        const bool known = commands::dispatch_command(
            c.name, *utils::json::parse(c.args),
            commands::CommandContext{state_, commands_pool.get_executor()},
            [promise, sent](Result<utils::json::OrderedJson> r) {
                const double s = std::chrono::duration<double>(Clock::now() - sent).count();
                promise->set_value({r ? utils::json::to_compact(*r) : r.error().message(), s});
            });
        ASSERT_TRUE(known) << c.name;
    }
    int locked_steps = 0;
    while (!released) {
        step(1s);
        ++locked_steps;
    }
    holder.join();
    double slowest = 0, slowest_error = 0;
    int errors = 0;
    for (size_t i = 0; i < std::size(kCommands); ++i) {
        const Answered a = answers[i].get();
        EXPECT_TRUE(std::regex_match(a.text, std::regex(kCommands[i].answer)))
            << kCommands[i].name << ": " << a.text;
        slowest = std::max(slowest, a.seconds);
        if (a.text.find("database is locked") != std::string::npos) {
            ++errors;
            slowest_error = std::max(slowest_error, a.seconds);
        }
    }
    const size_t requests_at_release = backend_.requests().size();

    run_for(120s);
    const auto heartbeats = heartbeat_rows();
    const auto events = event_rows();
    const Received got = received(backend_, requests_before);
    const Delivery delivery = compare(heartbeats, events, got);
    int dropped = 0;
    for (const auto& line : capture.records())
        dropped += line.find("Failed to queue") != std::string::npos ||
                   line.find("Failed to send heartbeat:") != std::string::npos;
    const int alive = loops_alive();

    print_figures(fmt::format(
        "locked database: exclusive lock held {:.1f} s over {} fake seconds of the services; {} "
        "commands answered within {:.1f} s, {} of them with their \"database is locked\" texts "
        "within {:.1f} s; {} of 6 loops alive, {} requests "
        "during the lock and {} after it; {} queued rows and {} items in all delivered, {} lost, "
        "{} "
        "duplicated, {} dropped, {} pending",
        held_for, locked_steps, std::size(kCommands), slowest, errors, slowest_error, alive,
        requests_at_release - requests_before, backend_.requests().size() - requests_at_release,
        heartbeats.size() + events.size(), got.total(), delivery.lost, delivery.duplicated, dropped,
        pending(heartbeats) + pending(events)));
    EXPECT_GE(held_for, 9.9);
    EXPECT_EQ(errors, 4);
    // Each waits out the database's busy time-out once, not the whole lock.
    EXPECT_LT(slowest_error, 9.0);
    EXPECT_EQ(alive, 6);
    EXPECT_EQ(delivery.lost, 0);
    EXPECT_EQ(delivery.duplicated, 0);
    EXPECT_GT(backend_.requests().size(), requests_at_release);
    EXPECT_EQ(integrity(), "ok");
}

}  // namespace
}  // namespace pelorin_agent::testing
