#include "commands/manual_heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/backend_request.hpp"
#include "commands/current_app.hpp"
#include "sampling/heartbeat.hpp"
#include "sampling/idle_detector.hpp"
#include "sampling/sampling.hpp"
#include "storage/work_session.hpp"
#include "utils/clock.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::Json;
using utils::json::OrderedJson;

Task<Result<OrderedJson>> run_send_heartbeat(Json, CommandContext context) {
    auto task = send_heartbeat(std::move(context.state));
    auto sent = co_await std::move(task);
    co_return to_answer(std::move(sent));
}

}  // namespace

TodayFigures today_figures(int64_t stored_active, int64_t stored_idle, bool idle_now,
                           uint64_t idle_now_seconds, int64_t session_seconds) {
    // The stretch in progress is not stored yet; only what lies inside the session counts.
    int64_t stretch = 0;
    if (idle_now && session_seconds > 0)
        stretch = int64_t(std::min<uint64_t>(idle_now_seconds, uint64_t(session_seconds)));
    stretch = std::min(stretch, std::max<int64_t>(stored_active, 0));
    return {stored_active - stretch, stored_idle + stretch};
}

// Where g++ 12 inlines Asio's allocation of this coroutine's frame (aligned_alloc behind the
// frame's own operator new), it takes the frame's operator delete for a mismatch, though that
// frees with free(). Only this function's frame is inlined so, in the unity batches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::string>> send_heartbeat(storage::AppStateHandle state) {
    auto copying = copy_app_state(std::move(state));
    const storage::AppState copy = co_await std::move(copying);
    const auto held = held_session(copy);
    if (!held) co_return Error("Not authenticated");

    sampling::heartbeat::HeartbeatFacts facts;
    auto query = get_current_app();
    facts.current_app = co_await std::move(query);
    const std::string url = backend_url(held->server_url, "/api/ingest/heartbeat");
    auto idle_query = sampling::idle_detector::get_idle_time();
    const uint64_t idle_seconds = co_await std::move(idle_query);
    facts.idle = idle_seconds >= sampling::idle_detector::get_idle_threshold();
    facts.time = utils::clock::now_utc();
    facts.session_start = facts.time;

    TodayFigures today;
    const auto active = storage::work_session::is_session_active();
    if (active && *active) {
        if (auto start = storage::work_session::get_session_start_time())
            facts.session_start = *start;
        const int64_t elapsed = utils::clock::elapsed_seconds(facts.session_start, facts.time);
        const auto totals = storage::work_session::get_today_totals();
        const auto [stored_active, stored_idle] =
            totals ? *totals : std::pair<int64_t, int64_t>(0, 0);
        today = today_figures(stored_active, stored_idle, facts.idle, idle_seconds, elapsed);
    }
    facts.paused = sampling::is_services_paused();

    Json heartbeat = sampling::heartbeat::make_heartbeat_payload(facts);
    if (facts.current_app && !facts.current_app->window_title)
        heartbeat["currentApp"]["window_title"] = "";
    heartbeat["idle_time_seconds"] = idle_seconds;
    heartbeat["active_time_today_seconds"] = today.active_seconds;
    heartbeat["idle_time_today_seconds"] = today.idle_seconds;

    auto sending = send_bearer_request(api::http::Method::Post, url, held->device_token,
                                       utils::json::to_compact(heartbeat));
    auto response = co_await std::move(sending);
    if (!response) {
        utils::logging::error(kTarget, "Error sending heartbeat: {}",
                              utils::text::escape_control(response.error().message()));
        co_return Error("Network error sending heartbeat");
    }
    if (!is_success_status(response->status())) {
        utils::logging::error(kTarget, "Failed to send heartbeat2: {}",
                              api::http::status_text(response->status()));
        co_return Error("Failed to send heartbeat");
    }
    co_return std::string("Heartbeat sent");
}
#pragma GCC diagnostic pop

CommandList manual_heartbeat_commands() {
    return {{"send_heartbeat", run_send_heartbeat}};
}

}  // namespace pelorin_agent::commands
