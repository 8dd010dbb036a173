// Scenario 6: a working day of the services on the fake clock: the start-up task, the service
// loops and the drain loops, the tracker following the front application, the queue filling
// during an hour without the backend and draining after it. The core's memory at start and end.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "core_driver.hpp"
#include "main/startup.hpp"
#include "sampling/sampling.hpp"
#include "scenarios.hpp"
#include "storage/database.hpp"
#include "storage/storage.hpp"
#include "storage/work_session.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sampling::Loop;

// Monday 2026-03-02 08:00:00 UTC.
const utils::clock::UtcTime kDayStart{std::chrono::seconds{1772438400}};

// An address where nothing listens: a port held by a socket that never listens, so every
// connection is refused at once, as when the backend is away.
class RefusingPort {
  public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot hold a port");
        url_ = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
    }
    ~RefusingPort() { close(fd_); }
    const std::string& url() const { return url_; }

  private:
    int fd_;
    std::string url_;
};

std::int64_t count_rows(const char* sql) {
    auto conn = storage::database::get_connection();
    if (!conn) throw std::runtime_error(conn.error().message());
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn->raw(), sql, -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
}

std::int64_t pending_rows() {
    return count_rows(
        "SELECT (SELECT COUNT(*) FROM heartbeat_queue WHERE processed = 0) + "
        "(SELECT COUNT(*) FROM event_queue WHERE processed = 0)");
}
std::int64_t queued_rows() {
    return count_rows(
        "SELECT (SELECT COUNT(*) FROM heartbeat_queue) + "
        "(SELECT COUNT(*) FROM event_queue)");
}

class Day {
  public:
    void start() {
        boost::asio::co_spawn(io_, main::run_startup_tasks(), boost::asio::detached);
        settle();
    }

    // One second of the day.
    void tick() {
        clock_.advance(1s);
        settle();
    }

    void set_server(const std::string& token, const std::string& url) {
        const Status set = run_here(
            io_, storage::sync_device_token_to_global(token, "device-1", "bench@example.com", url,
                                                      std::string("employee-1")));
        if (!set) throw std::runtime_error(set.error().message());
    }

  private:
    // Every task waits on the fake clock again: each live loop, the rules timer, and the delayed
    // service start during its first second. Requests meanwhile complete in real time.
    void settle() {
        const auto deadline = Clock::now() + 20s;
        while (true) {
            const bool idle = io_.poll() == 0;
            if (idle && clock_.sleeping() >= expected_sleepers()) return;
            if (Clock::now() > deadline)
                throw std::runtime_error(
                    fmt::format("the services did not come back to their timers ({} of {} asleep)",
                                clock_.sleeping(), expected_sleepers()));
            if (idle) io_.run_one_for(1ms);
        }
    }
    std::size_t expected_sleepers() {
        std::size_t n = 1;  // the rules timer
        for (Loop l : {Loop::AppFocus, Loop::Heartbeat, Loop::IdleDetection, Loop::JobPolling,
                       Loop::QueueProcessing, Loop::Sync})
            n += sampling::is_loop_alive(l);
        if (clock_.now_steady() < utils::clock::SteadyTime{} + 1s) ++n;  // the delayed start
        return n;
    }

    boost::asio::io_context io_;
    testing::FakeClock clock_{kDayStart};
};

}  // namespace

ScenarioResult run_day(const Options& options) {
    ScenarioResult r{"day", "6. A working day of the services on the fake clock"};
    testing::Xvfb xvfb;
    testing::TempHome home;
    FrontApps apps({"code", "firefox", "Terminal", "slack", "libreoffice"});
    // The demo backend's own rate of screenshot jobs.
    DemoBackendProcess backend(options, "day", 30);
    const std::string token = sign_in_this_process(backend.url());

    const auto length = options.quick ? 1h : 8h;
    const auto outage_from = options.quick ? 20min : 3h;
    const auto outage_to = outage_from + (options.quick ? 10min : 1h);
    constexpr auto kSwitchEvery = 7min;  // the user changes application
    constexpr auto kStartMemoryAt = 5min;

    const auto wall = Clock::now();
    Day day;
    if (auto done = storage::database::init(); !done)
        throw std::runtime_error(done.error().message());
    if (auto started = storage::work_session::start_session(); !started)
        throw std::runtime_error(started.error().message());
    day.start();

    std::optional<RefusingPort> refusing;
    OwnMemory at_start;
    std::optional<std::chrono::seconds> drained_at;
    std::int64_t queued_in_outage = 0, queued_before_outage = 0;
    utils::json::OrderedJson hourly = utils::json::OrderedJson::array();
    std::size_t front = 0;
    for (std::chrono::seconds t = 1s; t <= length; t += 1s) {
        if (t % kSwitchEvery == 0s) apps.bring_to_front(++front);
        if (t == outage_from) {
            queued_before_outage = queued_rows();
            refusing.emplace();
            day.set_server(token, refusing->url());
        }
        if (t == outage_to) {
            queued_in_outage = queued_rows() - queued_before_outage;
            day.set_server(token, backend.url());
            refusing.reset();
        }
        day.tick();
        if (t == kStartMemoryAt) at_start = own_memory();
        if (t > outage_to && !drained_at && t % 10s == 0s && pending_rows() == 0) drained_at = t;
        if (t % 1h == 0s) {
            const OwnMemory m = own_memory();
            hourly.push_back({{"hour", t / 1h},
                              {"rss_mib", m.rss_mib},
                              {"pss_mib", m.pss_mib},
                              {"uss_mib", m.uss_mib},
                              {"heap_mib", m.heap_mib},
                              {"rows_queued", queued_rows()},
                              {"rows_pending", pending_rows()}});
        }
    }
    const OwnMemory at_end = own_memory();
    const auto counts = backend.counts();
    const double seconds = std::chrono::duration<double>(Clock::now() - wall).count();

    const auto hours = std::chrono::duration<double, std::ratio<3600>>(length).count();
    r.add({"rss_start_mib", fmt::format("RSS after {} min", kStartMemoryAt / 1min),
           at_start.rss_mib, "MiB", std::nullopt, 1});
    r.add({"rss_end_mib", fmt::format("RSS after {:.0f} h", hours), at_end.rss_mib, "MiB",
           std::nullopt, 1});
    r.add({"rss_growth_mib", "RSS growth", at_end.rss_mib - at_start.rss_mib, "MiB", 5, 2});
    r.add({"uss_growth_mib", "USS growth (pages of its own)", at_end.uss_mib - at_start.uss_mib,
           "MiB", 5, 2});
    // PSS also moves when other processes start or stop sharing its libraries.
    r.add({"pss_growth_mib", "PSS growth", at_end.pss_mib - at_start.pss_mib, "MiB", std::nullopt,
           2});
    r.add({"heap_growth_mib", "Heap in use, growth", at_end.heap_mib - at_start.heap_mib, "MiB",
           std::nullopt, 2});
    r.add({"requests", "Requests sent", counts.at("requests").get<double>(), "requests",
           std::nullopt, 0});
    r.add({"rows_queued_in_outage",
           fmt::format("Rows queued in the {} min outage", (outage_to - outage_from) / 1min),
           double(queued_in_outage), "rows", std::nullopt, 0});
    r.add({"drain_minutes_after_outage", "Queue empty again after the outage",
           drained_at ? double((*drained_at - outage_to) / 1s) / 60 : -1, "minutes", std::nullopt,
           1, drained_at ? "" : "never"});
    r.add({"rows_pending_at_end", "Rows pending at the end", double(pending_rows()), "rows", 0, 0});
    r.add({"simulation_seconds", "Simulated in", seconds, "s (real)", std::nullopt, 0});
    r.details["hourly"] = hourly;
    r.details["backend_counts"] = counts;
    r.notes.push_back(fmt::format(
        "{:.0f} h from 08:00 with the start-up task, the four services and both drain loops on "
        "the fake clock; the front application changes every {} min among {}; the backend is "
        "unreachable (connections refused) from {} to {} min; screenshot jobs on every 30th "
        "poll; memory of this process (the core and the benchmark's driver)",
        hours, kSwitchEvery / 1min, apps.size(), outage_from / 1min, outage_to / 1min));
    return r;
}

}  // namespace pelorin_agent::bench
