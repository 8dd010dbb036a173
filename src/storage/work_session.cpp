#include "storage/work_session.hpp"

#include <algorithm>
#include <string_view>

#include "storage/database.hpp"
#include "utils/logging.hpp"

namespace pelorin_agent::storage::work_session {
namespace {

using database::Connection;

constexpr const char* kTarget = "pelorin_agent::storage::work_session";

constexpr std::string_view kCloseOpen =
    "UPDATE work_sessions SET is_active = 0, ended_at = CURRENT_TIMESTAMP WHERE is_active = 1";
constexpr std::string_view kCloseOne =
    "UPDATE work_sessions SET is_active = 0, ended_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1 AND is_active = 1";
constexpr std::string_view kInsert =
    "INSERT INTO work_sessions (started_at, is_active) VALUES (?1, 1)";
constexpr std::string_view kSelectCurrent =
    "SELECT id, started_at, ended_at, is_active FROM work_sessions WHERE is_active = 1 "
    "ORDER BY started_at DESC LIMIT 1";
constexpr std::string_view kSelectStart =
    "SELECT started_at FROM work_sessions WHERE is_active = 1 ORDER BY started_at DESC LIMIT 1";
constexpr std::string_view kTodayWork =
    "SELECT COALESCE(SUM(MAX(0, CASE WHEN ended_at IS NOT NULL THEN (strftime('%s', ended_at) - "
    "strftime('%s', started_at)) ELSE (strftime('%s', 'now') - strftime('%s', started_at)) END "
    ")), 0) as total_work_time FROM work_sessions WHERE DATE(started_at) = DATE('now')";
constexpr std::string_view kTodayIdle =
    "SELECT COALESCE(SUM(MAX(0, CASE WHEN end_time IS NOT NULL THEN (strftime('%s', end_time) - "
    "strftime('%s', start_time)) ELSE (strftime('%s', 'now') - strftime('%s', start_time)) END "
    ")), 0) as total_idle_time FROM app_usage_sessions WHERE DATE(start_time) = DATE('now') AND "
    "is_idle = 1";

Result<int64_t> close_open_sessions(Connection& conn) {
    auto stmt = conn.prepare(kCloseOpen);
    if (!stmt) return stmt.error();
    if (auto s = stmt->run(); !s) return s.error();
    return conn.changes();
}

Result<int64_t> read_total(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return int64_t{0};  // an aggregate always gives a row; kept for safety
    return stmt->read_int64(0);
}

}  // namespace

Result<int64_t> start_session() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    if (auto closed = close_open_sessions(*conn); !closed) return closed.error();
    const auto now = utils::clock::now_utc();
    auto stmt = conn->prepare(kInsert);
    if (!stmt) return stmt.error();
    if (auto s = stmt->bind(1, now); !s) return s.error();
    if (auto s = stmt->run(); !s) return s.error();
    return conn->last_insert_rowid();
}

Status end_session() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto closed = close_open_sessions(*conn);
    if (!closed) return closed.error();
    if (*closed == 0) utils::logging::warn(kTarget, "No active work session to end");
    return {};
}

Result<bool> end_session(int64_t id) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto stmt = conn->prepare(kCloseOne);
    if (!stmt) return stmt.error();
    if (auto s = stmt->bind(1, id); !s) return s.error();
    if (auto s = stmt->run(); !s) return s.error();
    return conn->changes() > 0;
}

Result<std::optional<WorkSession>> get_current_session() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto stmt = conn->prepare(kSelectCurrent);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<WorkSession>();
    auto id = stmt->read_int64(0);
    if (!id) return id.error();
    auto started_at = stmt->read_time(1);
    if (!started_at) return started_at.error();
    auto ended_at = stmt->read_optional_time(2);
    if (!ended_at) return ended_at.error();
    auto is_active = stmt->read_bool(3);
    if (!is_active) return is_active.error();
    return std::optional<WorkSession>(WorkSession{*id, *started_at, *ended_at, *is_active});
}

Result<bool> is_session_active() {
    auto session = get_current_session();
    if (!session) return session.error();
    return session->has_value();
}

Result<utils::clock::UtcTime> get_session_start_time() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto stmt = conn->prepare(kSelectStart);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return utils::clock::now_utc();
    return stmt->read_time(0);
}

Result<std::pair<int64_t, int64_t>> get_today_totals() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto work = read_total(*conn, kTodayWork);
    if (!work) return work.error();
    auto idle = read_total(*conn, kTodayIdle);
    if (!idle) return idle.error();
    return std::pair<int64_t, int64_t>(std::max<int64_t>(*work - *idle, 0), *idle);
}

}  // namespace pelorin_agent::storage::work_session
