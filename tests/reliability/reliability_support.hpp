// What the reliability tests share: the queue tables read as they lie on disk, the items the
// backend received counted by identity, SQLite's own integrity check, the one line of figures
// each test prints, and a signed-in, clocked-in user whose services run on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/front_app.hpp"
#include "sampling/sampling.hpp"
#include "sampling/services.hpp"
#include "storage/database.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"
#include "utils/json.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::testing {

// A queue row as stored: readable when the program's readers take its payload and its time.
struct StoredRow {
    int64_t id = 0;
    std::string key;  // the payload's identity (see item_key), empty when unreadable
    bool readable = false;
    bool processed = false;
    int64_t retry_count = 0, max_retries = 0;
};

// What names an item across the queue and the backend: the event's type, then "n" when the
// payload has one (rows written by a test), else its time stamp, which is unique per item of a
// loop stepped once per fake second.
inline std::string item_key(const utils::json::Json& payload, const std::string& type = "") {
    if (!payload.is_object()) return {};
    if (const auto n = payload.find("n"); n != payload.end()) return type + " n=" + n->dump();
    if (const auto t = payload.find("timestamp"); t != payload.end() && t->is_string())
        return type + " " + t->get<std::string>();
    return {};
}

// Every row of "heartbeat_queue" or "event_queue", in id order.
inline std::vector<StoredRow> stored_rows(const std::string& table) {
    const bool events = table == "event_queue";
    const std::string data = events ? "event_data" : "heartbeat_data";
    const std::string type = events ? "event_type" : "''";
    auto conn = storage::database::get_connection();
    if (!conn) throw std::runtime_error(conn.error().message());
    auto stmt =
        conn->prepare("SELECT id, " + data + ", timestamp, processed, retry_count, max_retries, " +
                      type + " FROM " + table + " ORDER BY id");
    if (!stmt) throw std::runtime_error(stmt.error().message());
    std::vector<StoredRow> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) throw std::runtime_error(more.error().message());
        if (!*more) return rows;
        StoredRow row;
        const auto number = [&](int column) {
            auto v = stmt->read_int64(column);
            return v ? *v : -1;
        };
        row.id = number(0);
        row.processed = number(3) != 0;
        row.retry_count = number(4);
        row.max_retries = number(5);
        const auto payload = stmt->read_text(1);
        const auto time = stmt->read_time(2);
        const auto kind = stmt->read_text(6);
        if (payload && time && kind)
            if (const auto parsed = utils::json::parse(*payload)) {
                row.key = item_key(*parsed, *kind);
                row.readable = !row.key.empty();
            }
        rows.push_back(std::move(row));
    }
}

// Rows not sent yet.
inline int pending(const std::vector<StoredRow>& rows) {
    int n = 0;
    for (const auto& r : rows) n += !r.processed;
    return n;
}

// Rows whose tries are used up: the drains never send them again.
inline int given_up(const std::vector<StoredRow>& rows) {
    int n = 0;
    for (const auto& r : rows) n += !r.processed && r.retry_count >= r.max_retries;
    return n;
}

// SQLite's verdict on the whole file: "ok" when nothing is damaged.
inline std::string integrity() {
    const auto rows = query_rows("PRAGMA integrity_check");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : "; ") + r;
    return out;
}

// How often the backend received each heartbeat and each event, by item_key.
struct Received {
    std::map<std::string, int> heartbeats, events;

    int total() const {
        int n = 0;
        for (const auto* seen : {&heartbeats, &events})
            for (const auto& [key, count] : *seen) n += count;
        return n;
    }
};

// From the request numbered `from` on (0: all).
inline Received received(const FakeBackend& backend, size_t from = 0) {
    Received out;
    const auto requests = backend.requests();
    for (size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.method != "POST") continue;
        const auto body = utils::json::parse(r.body);
        if (!body) continue;
        if (r.path() == "/api/ingest/heartbeat") ++out.heartbeats[item_key(*body)];
        if (r.path() == "/api/ingest/events" && body->contains("events"))
            for (const auto& e : body->at("events"))
                ++out.events[item_key(e.value("data", utils::json::Json()),
                                      e.value("type", std::string()))];
    }
    return out;
}

// Queue rows against what the backend received. A loop's first two passes follow each other at
// once and make two equal items, so items are counted, not only named: each row must have
// arrived once (more: duplicated, fewer: lost), and an item that was never queued (sent live)
// once. A row that cannot be read counts as lost.
struct Delivery {
    int lost = 0, duplicated = 0;
};

inline Delivery compare(const std::vector<StoredRow>& rows,
                        const std::map<std::string, int>& seen) {
    std::map<std::string, int> queued;
    Delivery d;
    for (const auto& row : rows) {
        if (!row.readable) ++d.lost;
        ++queued[row.key];
    }
    for (const auto& [key, count] : queued) {
        const auto it = seen.find(key);
        const int got = it == seen.end() ? 0 : it->second;
        d.lost += std::max(0, count - got);
        d.duplicated += std::max(0, got - count);
    }
    for (const auto& [key, got] : seen)
        if (!queued.contains(key)) d.duplicated += got - 1;
    return d;
}

inline Delivery compare(const std::vector<StoredRow>& heartbeats,
                        const std::vector<StoredRow>& events, const Received& got) {
    const Delivery h = compare(heartbeats, got.heartbeats);
    const Delivery e = compare(events, got.events);
    return {h.lost + e.lost, h.duplicated + e.duplicated};
}

// The test's one line of figures, on standard output and in the test's XML record.
inline void print_figures(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty("figures", line);
}

// Temporary files go to tmpfs while it lives, when there is one: these tests commit thousands
// of rows, and waiting for a disk's syncs would only make them slow (a killed process loses
// nothing of the page cache either way).
class TemporaryFilesOnTmpfs {
  public:
    TemporaryFilesOnTmpfs() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~TemporaryFilesOnTmpfs() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TemporaryFilesOnTmpfs(const TemporaryFilesOnTmpfs&) = delete;
    TemporaryFilesOnTmpfs& operator=(const TemporaryFilesOnTmpfs&) = delete;

  private:
    std::optional<std::string> old_;
};

// 2025-03-04 09:00:00 UTC
inline const utils::clock::UtcTime kWorldStart{std::chrono::seconds{1741078800}};

// A signed-in, clocked-in user with an editor in front on a private X server, a fake backend
// that takes everything, and the six service loops running on the test's io_context, moved by a
// fake clock one step at a time: each step waits until every loop sleeps on the clock again, so
// every due pass runs and runs at its own fake time. The front application and the idle time
// are read from the X server as the program does, which costs no child process per pass.
class ServiceWorld : public ::testing::Test {
  protected:
    static constexpr size_t kLoops = 6;

    void SetUp() override {
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        ::unsetenv(platform::kToolsVariable);
        ASSERT_TRUE(storage::database::init());
        ASSERT_TRUE(storage::work_session::start_session());
        const xcb_window_t editor = desktop_.create_window();
        desktop_.set_text_property(editor, "WM_CLASS", "STRING", {"editor\0Editor\0", 14});
        desktop_.set_active_window(editor);
        serve_the_services(backend_);
    }
    // The loops still running, asleep or waiting in a lock, go with the io_context.
    void TearDown() override { sampling::stop_all_background_services(); }

    // As the program starts them: the start-up task's drain loops, then the services.
    void start_services() {
        boost::asio::co_spawn(
            io_,
            []() -> utils::async::Task<void> {
                sampling::mark_services_running();
                co_await sampling::start_drain_loops();
                co_await sampling::start_all_background_services();
            },
            boost::asio::detached);
        settle();
    }

    // Runs the loops until each of them sleeps on the fake clock again.
    void settle() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            io_.poll();
            if (clock_.sleeping() >= kLoops) return;
            io_.run_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the service loops did not come back to their timers";
    }

    // `seconds` steps of one fake second each.
    void run_for(std::chrono::seconds seconds) {
        for (int64_t i = 0; i < seconds.count(); ++i) step(std::chrono::seconds(1));
    }
    template <class Duration>
    void step(Duration d) {
        // The user keeps working: the X server's idle time stays far below the threshold.
        if (++steps_ % 60 == 0) desktop_.fake_pointer_motion();
        clock_.advance(d);
        settle();
    }

    // The backend as the agent sees it: reachable, or a port where nothing listens.
    void backend_down() { state_->state.server_url = closed_url_; }
    void backend_up() { state_->state.server_url = backend_.url(); }

    // How many of the six loops are alive.
    static int loops_alive() {
        int alive = 0;
        for (auto loop :
             {sampling::Loop::AppFocus, sampling::Loop::Heartbeat, sampling::Loop::IdleDetection,
              sampling::Loop::JobPolling, sampling::Loop::QueueProcessing, sampling::Loop::Sync})
            alive += sampling::is_loop_alive(loop);
        return alive;
    }

    std::vector<StoredRow> heartbeat_rows() { return stored_rows("heartbeat_queue"); }
    std::vector<StoredRow> event_rows() { return stored_rows("event_queue"); }

    TemporaryFilesOnTmpfs tmpfs_;
    TempHome home_;
    Xvfb display_;
    XClient desktop_;
    int64_t steps_ = 0;
    FakeBackend backend_;
    std::string closed_url_ = "http://127.0.0.1:" + std::to_string(closed_port());
    storage::AppStateHandle state_ = publish_session(backend_.url(), "token-1");
    boost::asio::io_context io_;
    FakeClock clock_{kWorldStart};
};

}  // namespace pelorin_agent::testing
