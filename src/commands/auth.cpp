#include "commands/auth.hpp"

#include <utility>

#include "commands/auth_session.hpp"
#include "commands/queued_clock_out.hpp"
#include "sampling/services.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::OrderedJson;

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

Task<void> empty_state(storage::AppStateHandle state) {
    auto guard = co_await state->mutex.lock();
    forget_session(state->state);
    state->state.is_paused = false;
}

Task<Result<OrderedJson>> run_login(Json args, CommandContext context) {
    auto request = login_request_argument(args, context.repeated.get(), "request", "login");
    if (!request) co_return request.error();
    auto signing_in = login(std::move(*request), std::move(context));
    auto status = co_await std::move(signing_in);
    if (!status) co_return status.error();
    co_return to_json(*status);
}

Task<Result<OrderedJson>> run_get_auth_status(Json, CommandContext context) {
    auto checking = get_auth_status(std::move(context));
    const AuthStatus status = co_await std::move(checking);
    co_return to_json(status);
}

Task<Result<OrderedJson>> run_logout(Json, CommandContext context) {
    auto signing_out = logout(std::move(context.state));
    co_await std::move(signing_out);
    co_return OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const AuthStatus& status) {
    OrderedJson json = OrderedJson::object();
    json["is_authenticated"] = status.is_authenticated;
    json["email"] = optional_text(status.email);
    json["device_id"] = optional_text(status.device_id);
    return json;
}

Task<void> fill_session(storage::AppStateHandle state, storage::secure_store::SessionData session) {
    auto guard = co_await state->mutex.lock();
    storage::AppState& s = state->state;
    s.device_token = std::move(session.device_token);
    s.device_id = std::move(session.device_id);
    s.email = std::move(session.email);
    s.server_url = std::move(session.server_url);
    s.employee_id = std::move(session.employee_id);
}

void forget_session(storage::AppState& state) {
    state.device_token.reset();
    state.device_id.reset();
    state.email.reset();
    state.server_url.reset();
    state.employee_id.reset();
}

void spawn_service_start(const CommandContext& context, std::string task_name) {
    auto executor = context.executor ? context.executor : utils::runtime::executor();
    utils::async::spawn_detached(executor, sampling::start_all_background_services(),
                                 std::move(task_name));
}

Task<void> logout(storage::AppStateHandle state) {
    auto turn = co_await CLOCK_COMMANDS_LOCK().lock();
    // A clock-out of this sign-in never goes out under another one.
    co_await settle_waiting_clock_outs("Sign out");
    auto emptying = empty_state(state);
    co_await std::move(emptying);
    // The same object as a rule; this clears whatever another command wrote in between.
    if (auto global = storage::get_global_app_state(); global) {
        auto emptying_global = empty_state(*global);
        co_await std::move(emptying_global);
    }
    if (auto deleted = storage::secure_store::delete_session_data(); !deleted)
        utils::logging::warn(kTarget, "Failed to clear stored session data: {}",
                             utils::text::escape_control(deleted.error().message()));
    if (auto deleted = storage::secure_store::delete_device_token(); !deleted)
        utils::logging::warn(kTarget, "Failed to clear stored device token: {}",
                             utils::text::escape_control(deleted.error().message()));
}

CommandList auth_commands() {
    return {
        {"login", run_login},
        {"get_auth_status", run_get_auth_status},
        {"logout", run_logout},
    };
}

}  // namespace pelorin_agent::commands
