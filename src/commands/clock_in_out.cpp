#include "commands/clock_in_out.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "commands/backend_request.hpp"
#include "sampling/drain.hpp"
#include "sampling/sampling.hpp"
#include "sampling/senders.hpp"
#include "sampling/services.hpp"
#include "sampling/stopping.hpp"
#include "storage/app_usage.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using utils::async::Task;
using utils::json::OrderedJson;
using utils::text::escape_control;

constexpr const char* kSource = "desktop_agent";

// Posts one event of the command's own for the held session.
Task<Result<api::http::Response>> post_event(HeldSession session, std::string event_type,
                                             Json data) {
    std::string body = command_event_body(event_type, data);
    auto sending = send_bearer_request(api::http::Method::Post,
                                       backend_url(std::move(session.server_url), kEventsPath),
                                       std::move(session.device_token), std::move(body));
    co_return co_await std::move(sending);
}

// The answer to a sent event: nothing when accepted, else the command's error text.
Task<Status> event_outcome(Result<api::http::Response> sent, std::string refused_prefix,
                           std::string token) {
    if (!sent) co_return Error("Network error: " + sent.error().message());
    if (is_success_status(sent->status())) co_return Status{};
    auto reading = body_text_or(std::move(*sent), "Unknown error", {std::move(token)});
    const std::string body = co_await std::move(reading);
    co_return Error(refused_prefix + body);
}

// A work session that the backend never heard of must not make the services count the user
// as clocked in.
void close_unreported_session(int64_t id) {
    auto closed = storage::work_session::end_session(id);
    if (!closed)
        utils::logging::warn(kTarget, "Clock in: Failed to close local session {}: {}", id,
                             escape_control(closed.error().message()));
}

Task<void> start_services() {
    sampling::mark_services_running();
    co_await sampling::start_all_background_services();
}

// The last "app_focus" event for the application session still open, live or else queued.
Task<void> send_final_app_focus() {
    auto current = co_await storage::app_usage::get_current_session();
    if (!current) co_return;
    Json data;
    data["app_id"] = current->app_id;
    data["app_name"] = current->app_name;
    data["timestamp"] = utils::time_text::format_rfc3339(utils::clock::now_utc());
    data["window_title"] = current->window_title ? Json(*current->window_title) : Json();
    auto sending = sampling::send_event_to_backend("app_focus", data);
    const Status sent = co_await std::move(sending);
    if (sent) co_return;
    utils::logging::warn(kTarget, "Failed to send final app focus event, queuing: {}",
                         escape_control(sent.error().message()));
    if (Status queued = storage::offline_queue::queue_event("app_focus", data); !queued)
        utils::logging::error(kTarget, "Failed to queue final app focus event: {}",
                              escape_control(queued.error().message()));
}

Task<Result<OrderedJson>> run_clock_in(Json, CommandContext context) {
    auto running = clock_in(std::move(context.state), std::move(context.executor));
    const Status done = co_await std::move(running);
    if (!done) co_return done.error();
    co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> run_clock_out(Json, CommandContext context) {
    auto running = clock_out(std::move(context.state));
    const Status done = co_await std::move(running);
    if (!done) co_return done.error();
    co_return OrderedJson(nullptr);
}

}  // namespace

Task<Status> clock_in(storage::AppStateHandle state, boost::asio::any_io_executor executor) {
    auto copying = held_session(std::move(state));
    std::optional<HeldSession> session = co_await std::move(copying);
    if (!session) co_return Error(kNotAuthenticated);

    // Until the session is closed again or the clock-in accepted; after a stop none is opened.
    const auto in_flight = sampling::begin_send();
    if (!in_flight)
        co_return Error("Network error: " + sampling::not_sent_while_stopping().message());
    auto started = storage::work_session::start_session();
    if (!started) co_return Error("Failed to start local session: " + started.error().message());
    const int64_t session_id = *started;
    utils::logging::info(kTarget, "Clock in: Local session started with ID {}", session_id);

    Json data;
    data["session_id"] = session_id;
    data["source"] = kSource;
    std::string token = session->device_token;
    auto posting = post_event(std::move(*session), "clock_in", std::move(data));
    auto sent = co_await std::move(posting);
    auto judging = event_outcome(std::move(sent), "Clock in failed: ", std::move(token));
    const Status accepted = co_await std::move(judging);
    if (!accepted) {
        close_unreported_session(session_id);
        co_return accepted;
    }

    utils::logging::info(kTarget, "Clock in: Starting background services");
    utils::async::spawn_detached(executor, start_services(), "clock-in services");
    co_return Status{};
}

Task<Status> clock_out(storage::AppStateHandle state) {
    // A stop waits for the day's local end and what became of its events.
    const auto in_flight = sampling::begin_send();
    utils::logging::info(kTarget, "Clock out: Ending local session");
    co_await send_final_app_focus();
    auto ending = storage::app_usage::end_current_session();
    if (const Status ended = co_await std::move(ending); !ended)
        utils::logging::warn(kTarget, "Failed to end current app session: {}",
                             escape_control(ended.error().message()));

    co_await utils::async::sleep_for(500ms);
    sampling::stop_all_background_services();
    utils::logging::info(kTarget, "Clock out: Background services stopped");

    if (const Status closed = storage::work_session::end_session(); !closed)
        co_return Error("Failed to end local session: " + closed.error().message());

    auto copying = held_session(std::move(state));
    std::optional<HeldSession> session = co_await std::move(copying);
    if (!session) co_return Error(kNotAuthenticated);

    Json data;
    data["source"] = kSource;
    std::string token = session->device_token;
    auto posting = post_event(std::move(*session), "clock_out", std::move(data));
    auto sent = co_await std::move(posting);
    auto judging = event_outcome(std::move(sent), "Clock out failed: ", std::move(token));
    if (const Status accepted = co_await std::move(judging); !accepted) co_return accepted;

    utils::logging::info(kTarget, "Clock out: Processing remaining queued events");
    auto draining = sampling::drain::send_pending_events_batch(sampling::drain::Drainer::ClockOut);
    co_await std::move(draining);
    co_return Status{};
}

CommandList clock_in_out_commands() {
    return {{"clock_in", run_clock_in}, {"clock_out", run_clock_out}};
}

}  // namespace pelorin_agent::commands
