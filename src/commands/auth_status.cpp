#include <optional>
#include <utility>

#include "api/http.hpp"
#include "commands/auth.hpp"
#include "commands/auth_session.hpp"
#include "commands/backend_request.hpp"
#include "storage/work_session.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

namespace secure_store = storage::secure_store;
using secure_store::SessionData;
using utils::async::Task;

using StoredRecord = Result<std::optional<SessionData>>;

// Forgets a token the backend refused, under the state's lock so that no sign-in can fill the
// state meanwhile: the state is emptied only while it still holds that token, and the stored
// record is deleted only while it holds that token and no other session has been filled (a
// sign-in fills the state before it writes its record). Returns the record that is left.
Task<StoredRecord> forget_rejected_token(storage::AppStateHandle state, std::string token) {
    auto guard = co_await state->mutex.lock();
    storage::AppState& held = state->state;
    if (held.device_token == token) forget_session(held);
    StoredRecord stored = secure_store::get_session_data();
    if (!held.device_token && stored && *stored && (*stored)->device_token == token) {
        // A failure is logged there; the record's token is known to be refused either way.
        (void)secure_store::delete_session_data();
        stored = std::optional<SessionData>();
    }
    co_return stored;
}

Task<bool> work_session_active() {
    auto active = storage::work_session::is_session_active();
    co_return active&&* active;
}

// Steps from the stored record on: its token checked, the state filled from it.
Task<AuthStatus> restore_from_record(CommandContext context, StoredRecord stored) {
    // No entry, or one that cannot be read (logged by the reader): nothing is deleted.
    if (!stored || !*stored) co_return AuthStatus{};
    SessionData record = std::move(**stored);
    auto checking = validate_token_with_server(record.server_url, record.device_token);
    const TokenCheck check = co_await std::move(checking);
    if (check == TokenCheck::Rejected) {
        auto forgetting = forget_rejected_token(context.state, record.device_token);
        (void)co_await std::move(forgetting);
        co_return AuthStatus{};
    }
    // Kept for a later try.
    if (check == TokenCheck::Unverified) co_return AuthStatus{};

    auto filling = fill_session(context.state, record);
    co_await std::move(filling);
    // A record without an employee id restores the state but starts nothing.
    if (record.employee_id) {
        auto syncing = storage::sync_device_token_to_global(record.device_token, record.device_id,
                                                            record.email, record.server_url,
                                                            record.employee_id);
        if (auto synced = co_await std::move(syncing); !synced)
            utils::logging::error(kTarget, "Failed to sync device token to global state2: {}",
                                  utils::text::escape_control(synced.error().message()));
        spawn_service_start(context, "services after session restore");
    }
    co_return AuthStatus{true, std::move(record.email), std::move(record.device_id)};
}

}  // namespace

Task<TokenCheck> validate_token_with_server(std::string server_url, std::string token) {
    auto sending = send_bearer_request(
        api::http::Method::Get, backend_url(std::move(server_url), "/api/auth/simple-session"),
        std::move(token), "");
    auto response = co_await std::move(sending);
    if (!response) {
        utils::logging::error(kTarget, "Failed to validate token: {}",
                              utils::text::escape_control(response.error().message()));
        co_return TokenCheck::Unverified;
    }
    const int status = response->status();
    if (is_success_status(status)) co_return TokenCheck::Valid;
    if (status == 401 || status == 403) co_return TokenCheck::Rejected;
    co_return TokenCheck::Unverified;
}

Task<AuthStatus> get_auth_status(CommandContext context) {
    auto copying = copy_app_state(context.state);
    const storage::AppState held = co_await std::move(copying);
    // An empty token is no session: it is neither checked nor answered as signed in.
    if (!held.device_token || held.device_token->empty() || !held.email || !held.server_url) {
        auto restoring = restore_from_record(std::move(context), secure_store::get_session_data());
        co_return co_await std::move(restoring);
    }

    auto checking = validate_token_with_server(*held.server_url, *held.device_token);
    const TokenCheck check = co_await std::move(checking);
    if (check != TokenCheck::Rejected) {
        // A backend that cannot be asked does not end the session held in memory.
        auto asking = work_session_active();
        if (co_await std::move(asking)) spawn_service_start(context, "services after auth check");
        co_return AuthStatus{true, held.email, held.device_id};
    }
    auto forgetting = forget_rejected_token(context.state, *held.device_token);
    StoredRecord left = co_await std::move(forgetting);
    auto restoring = restore_from_record(std::move(context), std::move(left));
    co_return co_await std::move(restoring);
}

}  // namespace pelorin_agent::commands
