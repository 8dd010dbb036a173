// Scenario 5: the offline queue. Draining 10 000 queued rows through the drain passes against
// the demo backend, and the cost of one drain pass beside many rows already sent (rows are never
// deleted, so the tables only grow).
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core_driver.hpp"
#include "sampling/app_focus.hpp"
#include "sampling/drain.hpp"
#include "sampling/heartbeat.hpp"
#include "scenarios.hpp"
#include "storage/database.hpp"
#include "support/temp_home.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sampling::drain::Drainer;

// Rows as the services queue them.
struct Payloads {
    std::string heartbeat, event;
};

Payloads payloads() {
    const sampling::app_focus::AppInfo app{"Code", "code", std::nullopt};
    sampling::heartbeat::HeartbeatFacts facts{app, false, utils::clock::now_utc(),
                                              utils::clock::now_utc() - 2h, false};
    return {utils::json::to_compact(sampling::heartbeat::make_heartbeat_payload(facts)),
            utils::json::to_compact(sampling::app_focus::app_focus_event_data(app))};
}

class Tables {
  public:
    Tables() : payloads_(payloads()) {}

    // Adds rows to both tables in one transaction, later than every row before them.
    void add(std::int64_t per_table, bool processed) {
        auto conn = storage::database::get_connection();
        if (!conn) throw std::runtime_error(conn.error().message());
        sqlite3* db = conn->raw();
        exec(db, "BEGIN");
        sqlite3_stmt* hb = prepare(
            db,
            "INSERT INTO heartbeat_queue (heartbeat_data, timestamp, processed) VALUES (?,?,?)");
        sqlite3_stmt* ev = prepare(db,
                                   "INSERT INTO event_queue (event_type, event_data, timestamp, "
                                   "processed) VALUES ('app_focus',?,?,?)");
        for (std::int64_t i = 0; i < per_table; ++i) {
            const std::string at = utils::time_text::format_db(next_time());
            for (auto [stmt, data] :
                 {std::pair{hb, &payloads_.heartbeat}, {ev, &payloads_.event}}) {
                sqlite3_bind_text(stmt, 1, data->data(), int(data->size()), SQLITE_STATIC);
                sqlite3_bind_text(stmt, 2, at.data(), int(at.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(stmt, 3, processed ? 1 : 0);
                if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
                sqlite3_reset(stmt);
            }
        }
        sqlite3_finalize(hb);
        sqlite3_finalize(ev);
        exec(db, "COMMIT");
    }
    // Rows marked sent in the heartbeat table (the event table holds as many).
    std::int64_t sent_per_table() {
        auto conn = storage::database::get_connection();
        if (!conn) throw std::runtime_error(conn.error().message());
        sqlite3_stmt* stmt =
            prepare(conn->raw(), "SELECT COUNT(*) FROM heartbeat_queue WHERE processed = 1");
        sqlite3_step(stmt);
        const std::int64_t n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return n;
    }

    // The indexes of the two queue tables, dropped to compare with what the schema makes.
    void drop_indexes() {
        auto conn = storage::database::get_connection();
        if (!conn) throw std::runtime_error(conn.error().message());
        std::vector<std::string> names;
        sqlite3_stmt* stmt = prepare(conn->raw(),
                                     "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                     "tbl_name IN ('heartbeat_queue', 'event_queue') AND sql "
                                     "IS NOT NULL");
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        for (const auto& name : names) exec(conn->raw(), ("DROP INDEX " + name).c_str());
    }

  private:
    static void exec(sqlite3* db, const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        return stmt;
    }
    utils::clock::UtcTime next_time() { return base_ + std::chrono::milliseconds(++rows_); }

    Payloads payloads_;
    utils::clock::UtcTime base_ = utils::clock::now_utc() - std::chrono::hours(24 * 365);
    std::int64_t rows_ = 0;
};

struct PassCost {
    double wall_ms = 0, cpu_ms = 0;
};

PassCost timed_pass(boost::asio::io_context& io, int expect_sent) {
    const double cpu = own_cpu_seconds();
    const auto start = Clock::now();
    const auto pass = run_here(io, sampling::drain::drain_once(Drainer::QueueProcessing));
    PassCost cost{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                  1000 * (own_cpu_seconds() - cpu)};
    if (pass.heartbeats.sent + pass.events.sent != expect_sent)
        throw std::runtime_error(fmt::format("a drain pass sent {} rows, not {}",
                                             pass.heartbeats.sent + pass.events.sent, expect_sent));
    return cost;
}

PassCost median(std::vector<PassCost> v) {
    auto pick = [&](auto field) {
        std::vector<double> x;
        for (const auto& c : v) x.push_back(c.*field);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    return {pick(&PassCost::wall_ms), pick(&PassCost::cpu_ms)};
}

// A pass that finds nothing to send (what every pass does once the queue is empty), and one
// that sends a full batch of both kinds.
std::pair<PassCost, PassCost> pass_costs(boost::asio::io_context& io, Tables& tables, int runs) {
    std::vector<PassCost> idle, full;
    for (int i = 0; i < runs; ++i) idle.push_back(timed_pass(io, 0));
    for (int i = 0; i < std::max(3, runs / 3); ++i) {
        tables.add(10, false);
        full.push_back(timed_pass(io, 20));
    }
    return {median(idle), median(full)};
}

std::string rows_text(std::int64_t n) {
    int exponent = 0;
    std::int64_t m = n;
    while (m >= 10 && m % 10 == 0) m /= 10, ++exponent;
    return m == 1 ? fmt::format("10^{}", exponent) : fmt::format("{}", n);
}

}  // namespace

ScenarioResult run_queue(const Options& options) {
    ScenarioResult r{"queue", "5. The queue: draining, and one pass beside rows already sent"};
    DemoBackendProcess backend(options, "queue");
    sign_in_this_process(backend.url());
    boost::asio::io_context io;
    // Each part on a database of its own.
    auto fresh_database = [] {
        auto home = std::make_unique<testing::TempHome>();
        if (auto done = storage::database::init(); !done)
            throw std::runtime_error(done.error().message());
        return home;
    };

    // Drain a backlog, pass after pass, as fast as the passes go.
    auto home = fresh_database();
    Tables tables;
    const std::int64_t backlog = options.quick ? 1000 : 10000;
    tables.add(backlog / 2, false);
    const double cpu = own_cpu_seconds();
    const auto start = Clock::now();
    std::int64_t sent = 0;
    while (true) {
        const auto pass = run_here(io, sampling::drain::drain_once(Drainer::QueueProcessing));
        if (pass.heartbeats.sent + pass.events.sent == 0) break;
        sent += pass.heartbeats.sent + pass.events.sent;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (sent != backlog)
        throw std::runtime_error(fmt::format("drained {} of {} rows", sent, backlog));
    r.add({"drain_rows_per_second",
           fmt::format("Drain {} rows: rate, passes back to back", backlog), double(sent) / seconds,
           "rows/s", std::nullopt, 0});
    r.add({"drain_cpu_us_per_row", "Drain: CPU per row",
           1e6 * (own_cpu_seconds() - cpu) / double(sent), "µs", std::nullopt, 0});
    // The loops drain at most 10 + 10 rows every 10 s and the sync loop as many every 30 s.
    const double loop_rate = 20.0 / 10 + 20.0 / 30;
    r.add({"drain_minutes_at_loop_pace", "Drain at the loops' own pace",
           double(backlog) / loop_rate / 60, "minutes", std::nullopt, 0});

    // One pass beside many rows already sent, in each table.
    home.reset();
    home = fresh_database();
    std::vector<std::int64_t> sizes = options.quick
                                          ? std::vector<std::int64_t>{1000, 10000}
                                          : std::vector<std::int64_t>{1000, 100000, 1000000};
    const int runs = options.quick ? 5 : 15;
    utils::json::OrderedJson passes = utils::json::OrderedJson::array();
    std::optional<PassCost> first_idle, first_full;
    PassCost last_idle, last_full;
    for (const std::int64_t n : sizes) {
        tables.add(n - tables.sent_per_table(), true);
        const auto [idle, full] = pass_costs(io, tables, runs);
        if (!first_idle) first_idle = idle, first_full = full;
        last_idle = idle, last_full = full;
        r.add({fmt::format("idle_pass_ms_{}", n), fmt::format("Empty pass, {} sent", rows_text(n)),
               idle.wall_ms, "ms", std::nullopt, 2});
        r.add({fmt::format("full_pass_ms_{}", n),
               fmt::format("Pass sending 20 rows, {} sent", rows_text(n)), full.wall_ms, "ms",
               std::nullopt, 2});
        passes.push_back({{"sent_per_table", n},
                          {"idle_wall_ms", idle.wall_ms},
                          {"idle_cpu_ms", idle.cpu_ms},
                          {"full_wall_ms", full.wall_ms},
                          {"full_cpu_ms", full.cpu_ms}});
    }
    const std::string span = rows_text(sizes.back()) + " / " + rows_text(sizes.front());
    r.add({"idle_pass_growth", "Empty pass: " + span, last_idle.wall_ms / first_idle->wall_ms, "×",
           1.5, 2, "flat"});
    r.add({"full_pass_growth", "Pass sending 20 rows: " + span,
           last_full.wall_ms / first_full->wall_ms, "×", 1.5, 2, "flat"});

    // The same empty pass without the queue's indexes, for what they save.
    tables.drop_indexes();
    const auto [bare_idle, bare_full] = pass_costs(io, tables, std::max(3, runs / 3));
    r.add({"idle_pass_ms_without_index",
           fmt::format("Empty pass, {} sent, no index", rows_text(sizes.back())), bare_idle.wall_ms,
           "ms", std::nullopt, 2});
    passes.push_back({{"sent_per_table", sizes.back()},
                      {"without_index", true},
                      {"idle_wall_ms", bare_idle.wall_ms},
                      {"idle_cpu_ms", bare_idle.cpu_ms},
                      {"full_wall_ms", bare_full.wall_ms},
                      {"full_cpu_ms", bare_full.cpu_ms}});
    r.details["passes"] = passes;
    r.notes.push_back(
        "rows already sent are in each of the two tables; a pass is one queue-processing drain "
        "(10 heartbeats, then 10 events, one request each); medians");
    return r;
}

}  // namespace pelorin_agent::bench
