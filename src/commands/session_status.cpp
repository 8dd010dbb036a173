#include "commands/session_status.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "api/answer_limits.hpp"
#include "commands/backend_request.hpp"
#include "commands/current_app.hpp"
#include "sampling/clock_out_retry.hpp"
#include "storage/work_session.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::Json;
using utils::json::OrderedJson;
using utils::text::escape_control;

// What the page shows while no front application is known.
constexpr const char* kAgentName = "Pelorin Agent";

OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

WorkSessionInfo inactive() {
    WorkSessionInfo info;
    info.current_app = kAgentName;
    return info;
}

// Only an active answer names the front application.
Task<WorkSessionInfo> active(std::optional<std::string> started_at) {
    auto query = get_current_app();
    auto app = co_await std::move(query);
    WorkSessionInfo info;
    info.is_active = true;
    info.started_at = std::move(started_at);
    info.current_app = app ? app->name : kAgentName;
    co_return info;
}

Task<WorkSessionInfo> from_local_session() {
    auto session = storage::work_session::get_current_session();
    if (!session || !*session) co_return inactive();
    auto answer = active(utils::time_text::format_rfc3339((*session)->started_at));
    co_return co_await std::move(answer);
}

// The first listed session whose clockOut is not a text is the open one; none without a list.
const Json* open_session(const Json& body) {
    if (!body.is_object()) return nullptr;
    const auto sessions = body.find("sessions");
    if (sessions == body.end() || !sessions->is_array()) return nullptr;
    for (const Json& session : *sessions) {
        if (!session.is_object()) return &session;
        const auto clock_out = session.find("clockOut");
        if (clock_out == session.end() || !clock_out->is_string()) return &session;
    }
    return nullptr;
}

Json no_sessions() {
    Json empty;
    empty["sessions"] = Json::array();
    return empty;
}

Task<Result<OrderedJson>> run_get_work_session(Json, CommandContext context) {
    auto task = get_work_session(std::move(context.state));
    const WorkSessionInfo info = co_await std::move(task);
    co_return to_json(info);
}

Task<Result<OrderedJson>> run_get_recent_sessions(Json, CommandContext context) {
    auto task = get_recent_sessions(std::move(context.state));
    auto sessions = co_await std::move(task);
    // A backend object goes on with its keys in sorted order.
    co_return to_answer(std::move(sessions));
}

Task<Result<OrderedJson>> run_get_tracking_status(Json, CommandContext context) {
    auto task = get_tracking_status(std::move(context.state));
    const TrackingStatus status = co_await std::move(task);
    co_return to_json(status);
}

}  // namespace

OrderedJson to_json(const WorkSessionInfo& info) {
    OrderedJson j;
    j["is_active"] = info.is_active;
    j["started_at"] = text_or_null(info.started_at);
    j["current_app"] = text_or_null(info.current_app);
    j["idle_time_seconds"] = info.idle_time_seconds;
    j["is_paused"] = info.is_paused;
    return j;
}

OrderedJson to_json(const TrackingStatus& status) {
    OrderedJson j;
    j["is_tracking"] = status.is_tracking;
    j["is_paused"] = status.is_paused;
    j["current_app"] = text_or_null(status.current_app);
    j["idle_time_seconds"] = status.idle_time_seconds;
    return j;
}

std::string work_session_query(utils::clock::UtcTime now) {
    const auto start = std::chrono::floor<std::chrono::days>(now);
    const auto end = start + std::chrono::seconds(86'399);
    return "?startDate=" + utils::time_text::format_millis_z(start) +
           "&endDate=" + utils::time_text::format_millis_z(end);
}

Task<WorkSessionInfo> get_work_session(storage::AppStateHandle state) {
    auto copying = copy_app_state(std::move(state));
    const storage::AppState held = co_await std::move(copying);
    if (!held.server_url || !held.device_token || !held.employee_id) co_return inactive();
    // The agent's own record of the day's end decides over a session the backend still holds
    // open because it has not had that end yet.
    if (auto waiting = sampling::clock_out_retry::any_waiting(); waiting && *waiting)
        co_return inactive();

    const std::string url = backend_url(*held.server_url, "/api/devices/sessions") +
                            work_session_query(utils::clock::now_utc());
    auto sending = send_bearer_request(api::http::Method::Get, url, *held.device_token, "");
    auto response = co_await std::move(sending);
    if (!response || !is_success_status(response->status())) {
        utils::logging::warn(kTarget,
                             "Failed to fetch work session from backend, using local state");
        auto local = from_local_session();
        co_return co_await std::move(local);
    }

    auto reading = response->json(api::answer_limits::kSessions);
    auto body = co_await std::move(reading);
    if (!body) co_return inactive();
    const Json* open = open_session(*body);
    if (!open) co_return inactive();
    std::optional<std::string> started_at;
    if (open->is_object()) {
        const auto clock_in = open->find("clockIn");
        if (clock_in != open->end() && clock_in->is_string())
            started_at = clock_in->get<std::string>();
    }
    auto answer = active(std::move(started_at));
    co_return co_await std::move(answer);
}

Task<Result<Json>> get_recent_sessions(storage::AppStateHandle state) {
    auto copying = copy_app_state(std::move(state));
    const storage::AppState copy = co_await std::move(copying);
    const auto held = held_session(copy);
    if (!held) co_return Error("Not authenticated");

    // This address is joined as it stands: a trailing "/" gives a double slash.
    std::string url = held->server_url + "/api/employees/sessions/recent";
    auto sending =
        send_bearer_request(api::http::Method::Get, std::move(url), held->device_token, "");
    auto response = co_await std::move(sending);
    if (!response) {
        utils::logging::error(kTarget, "Failed to fetch sessions from API: {}",
                              escape_control(response.error().message()));
        co_return no_sessions();
    }
    if (!is_success_status(response->status())) {
        utils::logging::error(kTarget, "API request failed with status: {}",
                              api::http::status_text(response->status()));
        co_return no_sessions();
    }
    auto reading = response->json(api::answer_limits::kRecentSessions);
    auto body = co_await std::move(reading);
    if (!body) {
        utils::logging::error(kTarget, "Failed to parse sessions response: {}",
                              escape_control(body.error().message()));
        co_return no_sessions();
    }
    // It goes to the page whole: an echo of the request would show the token there.
    utils::redact::redact_strings(*body, {held->device_token});
    co_return std::move(*body);
}

Task<TrackingStatus> get_tracking_status(storage::AppStateHandle state) {
    auto copying = copy_app_state(std::move(state));
    const storage::AppState held = co_await std::move(copying);
    TrackingStatus status;
    status.is_tracking = held.device_token.has_value();
    status.is_paused = held.is_paused;
    status.current_app = kAgentName;
    co_return status;
}

CommandList session_status_commands() {
    return {{"get_work_session", run_get_work_session},
            {"get_recent_sessions", run_get_recent_sessions},
            {"get_tracking_status", run_get_tracking_status}};
}

}  // namespace pelorin_agent::commands
