#include "storage/offline_queue.hpp"

#include <fmt/format.h>

#include <utility>

#include "storage/database.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::storage::offline_queue {
namespace {

using database::Connection;
using database::Statement;
using utils::json::Json;

constexpr const char* kTarget = "pelorin_agent::storage::offline_queue";

constexpr std::string_view kInsertHeartbeat =
    "INSERT INTO heartbeat_queue (heartbeat_data, timestamp)\n"
    "VALUES (?1, ?2)";
constexpr std::string_view kInsertEvent =
    "INSERT INTO event_queue (event_type, event_data, timestamp)\n"
    "VALUES (?1, ?2, ?3)";

constexpr std::string_view kSelectHeartbeats =
    "SELECT id, heartbeat_data, timestamp, retry_count, max_retries\n"
    "FROM heartbeat_queue\n"
    "WHERE processed = 0 AND retry_count < max_retries\n"
    "ORDER BY timestamp ASC\n"
    "LIMIT 10";
constexpr std::string_view kSelectEvents =
    "SELECT id, event_type, event_data, timestamp, retry_count, max_retries\n"
    "FROM event_queue\n"
    "WHERE processed = 0 AND retry_count < max_retries\n"
    "ORDER BY timestamp ASC\n"
    "LIMIT 10";

constexpr std::string_view kSelectClockOuts =
    "SELECT id, event_type, event_data, timestamp, retry_count, max_retries\n"
    "FROM event_queue\n"
    "WHERE processed = 0 AND retry_count < max_retries AND event_type = 'clock_out'\n"
    "ORDER BY timestamp ASC\n"
    "LIMIT 10";

constexpr std::string_view kHeartbeatProcessed =
    "UPDATE heartbeat_queue SET processed = 1 WHERE id = ?1";
constexpr std::string_view kHeartbeatFailed =
    "UPDATE heartbeat_queue\n"
    "SET retry_count = retry_count + 1\n"
    "WHERE id = ?1";
constexpr std::string_view kEventProcessed = "UPDATE event_queue SET processed = 1 WHERE id = ?1";
constexpr std::string_view kEventFailed =
    "UPDATE event_queue\n"
    "SET retry_count = retry_count + 1\n"
    "WHERE id = ?1";

constexpr std::string_view kWithdrawEvent =
    "DELETE FROM event_queue WHERE id = ?1 AND processed = 0";

// A row that can never be read is given up at once, so it no longer heads every fetch.
constexpr std::string_view kSetAsideHeartbeat =
    "UPDATE heartbeat_queue SET retry_count = max_retries WHERE id = ?1";
constexpr std::string_view kSetAsideEvent =
    "UPDATE event_queue SET retry_count = max_retries WHERE id = ?1";

template <class... Args>
Status run_on(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(args...); !bound) return bound;
    return stmt->run();
}

template <class... Args>
Status run_once(std::string_view sql, const Args&... args) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    return run_on(*conn, sql, args...);
}

Result<Json> read_payload(const Statement& stmt, int column) {
    auto text = stmt.read_text(column);
    if (!text) return text.error();
    auto value = utils::json::parse(*text);
    if (!value) return stmt.invalid_column_type(column);
    return std::move(*value);
}

Result<QueuedHeartbeat> read_heartbeat(const Statement& stmt) {
    auto data = read_payload(stmt, 1);
    if (!data) return data.error();
    auto id = stmt.read_int64(0);
    if (!id) return id.error();
    auto timestamp = stmt.read_time(2);
    if (!timestamp) return timestamp.error();
    auto retry_count = stmt.read_int32(3);
    if (!retry_count) return retry_count.error();
    auto max_retries = stmt.read_int32(4);
    if (!max_retries) return max_retries.error();
    return QueuedHeartbeat{*id, std::move(*data), *timestamp, *retry_count, *max_retries};
}

Result<QueuedEvent> read_event(const Statement& stmt) {
    auto data = read_payload(stmt, 2);
    if (!data) return data.error();
    auto id = stmt.read_int64(0);
    if (!id) return id.error();
    auto event_type = stmt.read_text(1);
    if (!event_type) return event_type.error();
    auto timestamp = stmt.read_time(3);
    if (!timestamp) return timestamp.error();
    auto retry_count = stmt.read_int32(4);
    if (!retry_count) return retry_count.error();
    auto max_retries = stmt.read_int32(5);
    if (!max_retries) return max_retries.error();
    return QueuedEvent{*id,        std::move(*event_type), std::move(*data),
                       *timestamp, *retry_count,           *max_retries};
}

struct Unreadable {
    int64_t id;
    Error error;
};

template <class Row>
struct Batch {
    std::vector<Row> rows;
    std::vector<Unreadable> unreadable;
    int seen = 0;
};

template <class Row, class ReadRow>
Result<Batch<Row>> read_batch(Connection& conn, std::string_view select, ReadRow read_row) {
    auto stmt = conn.prepare(select);
    if (!stmt) return stmt.error();
    Batch<Row> batch;
    while (true) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) return batch;
        ++batch.seen;
        Result<Row> row = read_row(*stmt);
        if (row) {
            batch.rows.push_back(std::move(*row));
            continue;
        }
        auto id = stmt->read_int64(0);
        if (!id) return row.error();  // a row without an id cannot be set aside
        batch.unreadable.push_back({*id, row.error()});
    }
}

template <class Row, class ReadRow>
Result<std::vector<Row>> fetch_pending(std::string_view select, std::string_view set_aside,
                                       std::string_view kind, ReadRow read_row) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    while (true) {
        auto batch = read_batch<Row>(*conn, select, read_row);
        if (!batch) return batch.error();
        if (batch->unreadable.empty()) return std::move(batch->rows);
        bool all_set_aside = true;
        for (const auto& bad : batch->unreadable) {
            utils::logging::warn(kTarget, "Setting aside unreadable queued {} {}: {}", kind, bad.id,
                                 utils::text::escape_control(bad.error.message()));
            if (auto s = run_on(*conn, set_aside, bad.id); !s) {
                utils::logging::warn(kTarget, "Failed to set aside queued {} {}: {}", kind, bad.id,
                                     utils::text::escape_control(s.error().message()));
                all_set_aside = false;
            }
        }
        // The rows set aside made room for pending rows beyond a full batch. A row that could
        // not be set aside would come back every time, so it ends the search.
        if (!all_set_aside || batch->seen < kFetchLimit) return std::move(batch->rows);
    }
}

}  // namespace

std::string debug_text(const QueuedEvent& event) {
    return fmt::format(
        "QueuedEvent {{ id: {}, event_type: {}, event_data: {}, timestamp: {}, retry_count: {}, "
        "max_retries: {} }}",
        event.id, utils::json::to_compact(Json(event.event_type)),
        utils::json::to_compact(event.event_data),
        utils::time_text::format_rfc3339_z(event.timestamp), event.retry_count, event.max_retries);
}

Status queue_heartbeat(const Json& heartbeat) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    const auto now = utils::clock::now_utc();
    const std::string data = utils::json::to_compact(heartbeat);
    return run_on(*conn, kInsertHeartbeat, data, now);
}

Status queue_event(std::string_view event_type, const Json& data) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    const auto now = utils::clock::now_utc();
    const std::string text = utils::json::to_compact(data);
    return run_on(*conn, kInsertEvent, event_type, text, now);
}

Result<int64_t> queue_event_at(std::string_view event_type, const Json& data,
                               utils::clock::UtcTime made_at) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    const std::string text = utils::json::to_compact(data);
    if (Status stored = run_on(*conn, kInsertEvent, event_type, text, made_at); !stored)
        return stored.error();
    return conn->last_insert_rowid();
}

Result<std::vector<QueuedHeartbeat>> get_pending_heartbeats() {
    return fetch_pending<QueuedHeartbeat>(kSelectHeartbeats, kSetAsideHeartbeat, "heartbeat",
                                          read_heartbeat);
}

Result<std::vector<QueuedEvent>> get_pending_events() {
    return fetch_pending<QueuedEvent>(kSelectEvents, kSetAsideEvent, "event", read_event);
}

Result<std::vector<QueuedEvent>> get_pending_clock_outs() {
    return fetch_pending<QueuedEvent>(kSelectClockOuts, kSetAsideEvent, "event", read_event);
}

Status mark_heartbeat_processed(int64_t id) {
    return run_once(kHeartbeatProcessed, id);
}
Status mark_heartbeat_failed(int64_t id) {
    return run_once(kHeartbeatFailed, id);
}
Status mark_event_processed(int64_t id) {
    return run_once(kEventProcessed, id);
}
Status mark_event_failed(int64_t id) {
    return run_once(kEventFailed, id);
}
Status withdraw_event(int64_t id) {
    return run_once(kWithdrawEvent, id);
}
Status give_up_event(int64_t id) {
    return run_once(kSetAsideEvent, id);
}

}  // namespace pelorin_agent::storage::offline_queue
