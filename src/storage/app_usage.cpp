#include "storage/app_usage.hpp"

#include <chrono>
#include <utility>

#include "storage/database.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::storage::app_usage {
namespace {

constexpr const char* kTarget = "pelorin_agent::storage::app_usage";

// The layout of earlier versions, without `synced`; database::init brings it up to date.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS app_usage_sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "app_name TEXT NOT NULL, "
    "app_id TEXT NOT NULL, "
    "window_title TEXT, "
    "category TEXT NOT NULL, "
    "start_time DATETIME NOT NULL, "
    "end_time DATETIME, "
    "duration_seconds INTEGER NOT NULL DEFAULT 0, "
    "is_idle BOOLEAN NOT NULL DEFAULT 0, "
    "is_active BOOLEAN NOT NULL DEFAULT 1, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_app_usage_app_name ON app_usage_sessions(app_name)",
    "CREATE INDEX IF NOT EXISTS idx_app_usage_start_time ON app_usage_sessions(start_time)",
    "CREATE INDEX IF NOT EXISTS idx_app_usage_category ON app_usage_sessions(category)",
};

constexpr const char* kInsertSession =
    "INSERT INTO app_usage_sessions ( app_name, app_id, window_title, category, start_time, "
    "end_time, duration_seconds, is_idle, is_active, synced ) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

utils::json::OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? utils::json::OrderedJson(*text) : utils::json::OrderedJson(nullptr);
}

void roll_up(AppUsageSummaryMap& summaries, const AppUsageSession& session, int64_t duration) {
    auto it = summaries.find(session.app_name);
    if (it == summaries.end()) {
        AppUsageSummary fresh;
        fresh.app_name = session.app_name;
        fresh.app_id = session.app_id;
        it = summaries.emplace(session.app_name, std::move(fresh)).first;
    }
    AppUsageSummary& summary = it->second;
    summary.total_time += duration;
    summary.session_count += 1;
    if (session.is_idle) {
        summary.idle_time += duration;
        return;
    }
    switch (session.category) {
        case ProductivityCategory::PRODUCTIVE:
            summary.productive_time += duration;
            break;
        case ProductivityCategory::NEUTRAL:
            summary.neutral_time += duration;
            break;
        case ProductivityCategory::UNPRODUCTIVE:
            summary.unproductive_time += duration;
            break;
    }
}

template <class Keep>
AppUsageSummaryMap summarize(const AppUsageTracker& tracker, Keep keep) {
    AppUsageSummaryMap summaries;
    // The open session first: its app_id wins for its name.
    if (tracker.current_session && keep(*tracker.current_session)) {
        const UtcTime now = utils::clock::now_utc();
        roll_up(summaries, *tracker.current_session,
                duration_seconds_between(tracker.current_session->start_time, now));
    }
    for (const auto& session : tracker.finished_sessions)
        if (keep(session)) roll_up(summaries, session, session.duration_seconds);
    return summaries;
}

}  // namespace

utils::json::OrderedJson to_json(const AppUsageSession& session) {
    utils::json::OrderedJson out = utils::json::OrderedJson::object();
    out["id"] =
        session.id ? utils::json::OrderedJson(*session.id) : utils::json::OrderedJson(nullptr);
    out["app_name"] = session.app_name;
    out["app_id"] = session.app_id;
    out["window_title"] = optional_text(session.window_title);
    out["category"] = std::string(utils::productivity::to_string(session.category));
    out["start_time"] = utils::time_text::format_rfc3339_z(session.start_time);
    out["end_time"] =
        session.end_time
            ? utils::json::OrderedJson(utils::time_text::format_rfc3339_z(*session.end_time))
            : utils::json::OrderedJson(nullptr);
    out["duration_seconds"] = session.duration_seconds;
    out["is_idle"] = session.is_idle;
    out["is_active"] = session.is_active;
    return out;
}

utils::json::OrderedJson to_json(const AppUsageSummary& summary) {
    utils::json::OrderedJson out = utils::json::OrderedJson::object();
    out["app_name"] = summary.app_name;
    out["app_id"] = summary.app_id;
    out["total_time"] = summary.total_time;
    out["productive_time"] = summary.productive_time;
    out["neutral_time"] = summary.neutral_time;
    out["unproductive_time"] = summary.unproductive_time;
    out["idle_time"] = summary.idle_time;
    out["session_count"] = summary.session_count;
    return out;
}

utils::json::OrderedJson to_json(const AppUsageSummaryMap& summaries) {
    utils::json::OrderedJson out = utils::json::OrderedJson::object();
    for (const auto& [name, summary] : summaries) out[name] = to_json(summary);
    return out;
}

int64_t duration_seconds_between(UtcTime start, UtcTime end) {
    return utils::clock::elapsed_seconds(start, end);
}

Status AppUsageTracker::close_session(AppUsageSession session, UtcTime end) {
    session.end_time = end;
    session.duration_seconds = duration_seconds_between(session.start_time, end);
    session.is_active = false;

    // Counted before the store, so a session whose row is lost still shows in the totals.
    const int64_t d = session.duration_seconds;
    if (session.is_idle) {
        idle_seconds += d;
    } else {
        switch (session.category) {
            case ProductivityCategory::PRODUCTIVE:
                productive_seconds += d;
                break;
            case ProductivityCategory::NEUTRAL:
                neutral_seconds += d;
                break;
            case ProductivityCategory::UNPRODUCTIVE:
                unproductive_seconds += d;
                break;
        }
    }

    if (auto stored = save_session_to_db(session); !stored) return stored;
    finished_sessions.push_back(std::move(session));
    return {};
}

Status AppUsageTracker::start_app_session(std::string app_name, std::string app_id,
                                          std::optional<std::string> window_title,
                                          ProductivityCategory category, bool is_idle) {
    const UtcTime now = utils::clock::now_utc();
    if (auto previous = std::exchange(current_session, std::nullopt)) {
        if (auto closed = close_session(std::move(*previous), now); !closed) return closed;
    }
    AppUsageSession session;
    session.app_name = std::move(app_name);
    session.app_id = std::move(app_id);
    session.window_title = std::move(window_title);
    session.category = category;
    session.start_time = now;
    session.is_idle = is_idle;
    session.is_active = true;
    current_session = std::move(session);
    return {};
}

AppUsageSummaryMap AppUsageTracker::get_app_usage_summary() const {
    return summarize(*this, [](const AppUsageSession&) { return true; });
}

AppUsageSummaryMap AppUsageTracker::get_app_usage_summary_on(
    std::chrono::year_month_day date) const {
    return summarize(*this, [date](const AppUsageSession& session) {
        return std::chrono::year_month_day{
                   std::chrono::floor<std::chrono::days>(session.start_time)} == date;
    });
}

Status AppUsageTracker::save_session_to_db(const AppUsageSession& session) {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    auto stmt = conn->prepare(kInsertSession);
    if (!stmt) return stmt.error();
    const std::string category(utils::productivity::to_string(session.category));
    if (auto bound = stmt->bind_all(
            session.app_name, session.app_id, session.window_title, category, session.start_time,
            session.end_time, session.duration_seconds, session.is_idle, session.is_active, true);
        !bound)
        return bound;
    return stmt->run();
}

SharedAppUsageTracker& APP_USAGE_TRACKER() {
    static auto* shared = new SharedAppUsageTracker;  // never destroyed, like the runtime
    return *shared;
}

utils::async::Task<Status> start_app_session(std::string app_name, std::string app_id,
                                             std::optional<std::string> window_title,
                                             ProductivityCategory category, bool is_idle) {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    Status status = shared.tracker.start_app_session(std::move(app_name), std::move(app_id),
                                                     std::move(window_title), category, is_idle);
    co_return status;
}

utils::async::Task<Status> end_current_session() {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    auto session = std::exchange(shared.tracker.current_session, std::nullopt);
    if (!session) co_return Status{};
    const UtcTime now = utils::clock::now_utc();
    Status status = shared.tracker.close_session(std::move(*session), now);
    co_return status;
}

utils::async::Task<void> update_current_session(bool is_idle) {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    if (shared.tracker.current_session) shared.tracker.current_session->is_idle = is_idle;
}

utils::async::Task<Status> handle_system_wake() {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    auto session = std::exchange(shared.tracker.current_session, std::nullopt);
    if (!session) co_return Status{};

    // The slept-through period is kept only as a stored idle row; the totals never see it,
    // and the row keeps is_active set.
    const UtcTime now = utils::clock::now_utc();
    session->end_time = now;
    session->duration_seconds = duration_seconds_between(session->start_time, now);
    session->is_idle = true;
    Status stored = AppUsageTracker::save_session_to_db(*session);
    if (!stored) co_return stored;
    utils::logging::info(kTarget, "Marked previous session as idle due to system sleep: {} ({}s)",
                         utils::text::escape_control(session->app_name), session->duration_seconds);
    co_return Status{};
}

utils::async::Task<std::optional<AppUsageSession>> get_current_session() {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    std::optional<AppUsageSession> copy = shared.tracker.current_session;
    co_return copy;
}

utils::async::Task<AppUsageSummaryMap> get_app_usage_summary() {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    AppUsageSummaryMap summaries = shared.tracker.get_app_usage_summary();
    co_return summaries;
}

utils::async::Task<AppUsageSummaryMap> get_app_usage_summary_on(std::chrono::year_month_day date) {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    AppUsageSummaryMap summaries = shared.tracker.get_app_usage_summary_on(date);
    co_return summaries;
}

utils::async::Task<UsageTotals> get_usage_totals() {
    auto& shared = APP_USAGE_TRACKER();
    auto guard = co_await shared.mutex.lock();
    const AppUsageTracker& t = shared.tracker;
    UsageTotals totals{t.productive_seconds, t.neutral_seconds, t.unproductive_seconds,
                       t.idle_seconds};
    co_return totals;
}

Status init_app_usage_db() {
    auto conn = database::get_connection();
    if (!conn) return conn.error();
    if (auto created = conn->execute(kCreateTable); !created) return created;
    for (const char* index : kCreateIndexes)
        if (auto made = conn->execute(index); !made) return made;
    return {};
}

}  // namespace pelorin_agent::storage::app_usage
