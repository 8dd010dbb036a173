// Signing in and out: the sign-in with its device registration, the restore of a stored session
// with the check of its token, and the sign-out.
#pragma once

#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "storage/secure_store.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// The answer of login and get_auth_status: true with both texts, or false with both absent.
struct AuthStatus {
    bool is_authenticated = false;
    std::optional<std::string> email;
    std::optional<std::string> device_id;

    bool operator==(const AuthStatus&) const = default;
};

// {"is_authenticated":…,"email":…,"device_id":…}, absent texts as null.
utils::json::OrderedJson to_json(const AuthStatus& status);

// The device facts of the registration, worked out afresh at every call.
std::string get_device_name();
std::string get_os_version();

// Confirms the employee, registers this computer and keeps the session: in the shared state,
// then (services started in a task of their own) in the keychain. A failure changes nothing and
// answers one error text; the password and the token never reach a log line or an error text.
utils::async::Task<Result<AuthStatus>> login(LoginRequest request, CommandContext context);

// What the backend said of a token. Only a refusal (401, 403) ends a session: a backend that
// cannot be reached or answers otherwise proves nothing either way.
enum class TokenCheck { Valid, Rejected, Unverified };

// GET <server>/api/auth/simple-session with the token as bearer. A transport failure is logged.
utils::async::Task<TokenCheck> validate_token_with_server(std::string server_url,
                                                          std::string token);

// Whether somebody is signed in: the session held in memory or else the stored record, its token
// checked with the backend. Never an error.
utils::async::Task<AuthStatus> get_auth_status(CommandContext context);

// Forgets the session held in memory and deletes both keychain entries. Cannot fail; keychain
// failures are logged.
utils::async::Task<void> logout(storage::AppStateHandle state);

// login, get_auth_status, logout.
CommandList auth_commands();

}  // namespace pelorin_agent::commands
