#include "commands/manual_app_focus.hpp"

#include <string_view>
#include <utility>

#include "commands/backend_request.hpp"
#include "commands/current_app.hpp"
#include "sampling/senders.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::Json;
using utils::json::OrderedJson;

// A missing title is the empty text; `from` names this command.
Json make_app_focus_event(const sampling::app_focus::AppInfo& app) {
    Json data;
    data["app_id"] = app.app_id;
    data["app_name"] = app.name;
    data["window_title"] = app.window_title.value_or("");
    Json event = sampling::make_ingest_event("app_focus", data);
    event["from"] = "send_app_focus_event";
    return event;
}

Task<Result<OrderedJson>> run_send_app_focus_event(Json, CommandContext context) {
    auto task = send_app_focus_event(std::move(context.state));
    auto sent = co_await std::move(task);
    co_return to_answer(std::move(sent));
}

}  // namespace

Task<Result<std::string>> send_app_focus_event(storage::AppStateHandle state) {
    auto copying = copy_app_state(std::move(state));
    const storage::AppState copy = co_await std::move(copying);
    const auto held = held_session(copy);
    if (!held) co_return Error("Not authenticated");

    auto query = get_current_app();
    const auto app = co_await std::move(query);
    if (!app) co_return Error("Could not detect current app");

    const std::string url = backend_url(held->server_url, "/api/ingest/events");
    auto sending = send_bearer_request(api::http::Method::Post, url, held->device_token,
                                       events_body(make_app_focus_event(*app)));
    auto response = co_await std::move(sending);
    if (!response) {
        utils::logging::error(kTarget, "Error sending app focus event: {}",
                              utils::text::escape_control(response.error().message()));
        co_return Error("Network error sending app focus event");
    }
    if (!is_success_status(response->status())) {
        utils::logging::error(kTarget, "Failed to send app focus event: {}",
                              api::http::status_text(response->status()));
        co_return Error("Failed to send app focus event");
    }
    co_return "App focus tracked: " + app->name;
}

CommandList manual_app_focus_commands() {
    return {{"send_app_focus_event", run_send_app_focus_event}};
}

}  // namespace pelorin_agent::commands
