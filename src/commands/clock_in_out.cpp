#include "commands/clock_in_out.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "commands/backend_request.hpp"
#include "commands/queued_clock_out.hpp"
#include "sampling/clock_out_retry.hpp"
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

// Posts one event of the command's own for the held session, made at `made_at`.
Task<Result<api::http::Response>> post_event(
    HeldSession session, std::string event_type, Json data,
    utils::clock::UtcTime made_at = utils::clock::now_utc()) {
    std::string body = command_event_body(event_type, data, made_at);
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

// No answer, or "not now" (5xx, 408, 429): the backend never judged the event.
bool not_delivered(const Result<api::http::Response>& sent) {
    if (!sent) return true;
    const int status = sent->status();
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// A clock-out that the backend did not get is tried again from the queue.
Task<void> keep_trying_queued_clock_out() {
    auto executor = co_await boost::asio::this_coro::executor;
    sampling::clock_out_retry::keep_trying(executor, false);
}

// The day's end is written to the queue before it is posted, under the drain locks so that no
// drain sends that row meanwhile: a process killed while the post is under way keeps it. Once
// the backend judged the post (accepted or refused), the row is taken back; else it waits.
Task<Status> report_clock_out(HeldSession session, Json data, utils::clock::UtcTime made_at) {
    const std::string token = session.device_token;
    std::optional<Status> outcome;
    bool left_waiting = false;
    auto deliver = [&]() -> Task<void> {
        auto row = storage::offline_queue::queue_event_at(sampling::kClockOutEvent, data, made_at);
        if (!row)
            utils::logging::error(kTarget, "Clock out: Failed to queue clock out event: {}",
                                  escape_control(row.error().message()));
        auto posting = post_event(session, sampling::kClockOutEvent, data, made_at);
        auto sent = co_await std::move(posting);
        const bool undelivered = not_delivered(sent);
        auto judging = event_outcome(std::move(sent), "Clock out failed: ", token);
        outcome = co_await std::move(judging);
        if (!row) co_return;
        if (*outcome || !undelivered) {
            // Judged live: it never waited, so the queue keeps nothing of it.
            if (Status taken = storage::offline_queue::withdraw_event(*row); !taken) {
                utils::logging::error(kTarget,
                                      "Clock out: Failed to withdraw queued clock out {}: {}", *row,
                                      escape_control(taken.error().message()));
                // Marked sent before the queue sends again, so it never goes out twice.
                sampling::drain::keep_event_mark(*row);
            }
            co_return;
        }
        left_waiting = true;
        utils::logging::warn(kTarget, "Clock out: Backend did not get the clock out, queued: {}",
                             escape_control(outcome->error().message()));
    };
    auto locked = sampling::drain::run_under_drain_locks(deliver);
    if (!co_await std::move(locked)) {
        // Another process drains this folder; the row written there before the post would be its.
        outcome = Error("Network error: the offline queue is being sent by another process");
        if (auto row =
                storage::offline_queue::queue_event_at(sampling::kClockOutEvent, data, made_at);
            row)
            left_waiting = true;
    }
    if (left_waiting) co_await keep_trying_queued_clock_out();
    co_return *outcome;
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
    auto turn = co_await CLOCK_COMMANDS_LOCK().lock();
    auto copying = held_session(std::move(state));
    std::optional<HeldSession> session = co_await std::move(copying);
    if (!session) co_return Error(kNotAuthenticated);
    // The backend must see the end of the last day before the start of this one; a queue that
    // cannot be read may hold that end, so no day starts on the guess that it does not.
    if (auto waiting = storage::offline_queue::get_pending_clock_outs(); !waiting)
        co_return Error("Failed to start local session: " + waiting.error().message());
    auto earlier = send_waiting_clock_outs("Clock in");
    if (const Status sent = co_await std::move(earlier); !sent) co_return sent;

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
    auto turn = co_await CLOCK_COMMANDS_LOCK().lock();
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
    const auto made_at = utils::clock::now_utc();
    // An earlier one still waiting goes first; this one then waits behind it.
    auto earlier = send_waiting_clock_outs("Clock out");
    if (const Status sent = co_await std::move(earlier); !sent) {
        if (auto row =
                storage::offline_queue::queue_event_at(sampling::kClockOutEvent, data, made_at);
            !row)
            utils::logging::error(kTarget, "Clock out: Failed to queue clock out event: {}",
                                  escape_control(row.error().message()));
        else
            utils::logging::warn(kTarget,
                                 "Clock out: Backend did not get the clock out, queued: {}",
                                 escape_control(sent.error().message()));
        co_await keep_trying_queued_clock_out();
        co_return sent;
    }
    auto reporting = report_clock_out(std::move(*session), std::move(data), made_at);
    if (const Status accepted = co_await std::move(reporting); !accepted) co_return accepted;

    utils::logging::info(kTarget, "Clock out: Processing remaining queued events");
    auto draining = sampling::drain::send_pending_events_batch(sampling::drain::Drainer::ClockOut);
    co_await std::move(draining);
    co_return Status{};
}

CommandList clock_in_out_commands() {
    return {{"clock_in", run_clock_in}, {"clock_out", run_clock_out}};
}

}  // namespace pelorin_agent::commands
