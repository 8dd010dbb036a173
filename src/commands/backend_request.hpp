// What the commands that make their own backend requests share: a copy of the held session taken
// under the state's lock and released at once, the address with its trailing "/" removed, and one
// request sent once with the bearer token and a JSON body, never queued or retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// The state's fields as they were; the lock is released before this returns.
utils::async::Task<storage::AppState> copy_app_state(storage::AppStateHandle state);

// The two fields a command needs to call the backend for the signed-in user.
struct HeldSession {
    std::string server_url;  // as held: a trailing "/" is kept
    std::string device_token;
};

// Both fields copied under the lock, or none when either is absent (an empty text counts as
// present).
utils::async::Task<std::optional<HeldSession>> held_session(storage::AppStateHandle state);
// The same from a copy already taken.
std::optional<HeldSession> held_session(const storage::AppState& state);

// The server address without any trailing "/", followed by `path`.
std::string backend_url(std::string server_url, std::string_view path);

// A 200-299 status.
bool is_success_status(int status);

// One request with a new client of default settings (its deadline is the HTTP client's default,
// so a peer that never answers ends as a time-out). `token` empty: no Authorization header (the
// sign-in's own requests). A non-empty `json_body` goes with Content-Type "application/json".
utils::async::Task<Result<api::http::Response>> send_backend_request(api::http::Method method,
                                                                     std::string url,
                                                                     std::string token,
                                                                     std::string json_body);
// The same through a client of the caller's, for a command whose requests share one client.
utils::async::Task<Result<api::http::Response>> send_backend_request(api::http::Client client,
                                                                     api::http::Method method,
                                                                     std::string url,
                                                                     std::string token,
                                                                     std::string json_body);

// The body of a refused answer as text, `fallback` when it cannot be read. What the request
// carried of `secrets` (the token, a sign-in's password) is taken out, should the peer echo it.
utils::async::Task<std::string> body_text_or(api::http::Response response, std::string fallback,
                                             std::vector<std::string> secrets);

// Where the commands post their own events.
inline constexpr std::string_view kEventsPath = "/api/ingest/events";

// {"events":[{"data":…,"timestamp":<now, ms>,"type":…}]}: one event of a command's own, without
// the "from" of the shared sender.
std::string command_event_body(const std::string& event_type, const utils::json::Json& data);
std::string command_event_body(const std::string& event_type, const utils::json::Json& data,
                               utils::clock::UtcTime at);

// Like send_backend_request, but the Authorization header always goes out, "Bearer " alone for
// an empty token: whatever the backend makes of that decides the outcome. For every request
// made with a held session.
utils::async::Task<Result<api::http::Response>> send_bearer_request(api::http::Method method,
                                                                    std::string url,
                                                                    std::string token,
                                                                    std::string json_body);

// {"events":[event]} as compact text.
std::string events_body(utils::json::Json event);

}  // namespace pelorin_agent::commands
