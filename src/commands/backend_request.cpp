#include "commands/backend_request.hpp"

#include "api/answer_limits.hpp"
#include "sampling/senders.hpp"
#include "sampling/stopping.hpp"
#include "utils/redact.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::commands {

utils::async::Task<storage::AppState> copy_app_state(storage::AppStateHandle state) {
    auto guard = co_await state->mutex.lock();
    storage::AppState copy = state->state;
    co_return copy;
}

utils::async::Task<std::optional<HeldSession>> held_session(storage::AppStateHandle state) {
    auto copying = copy_app_state(std::move(state));
    const storage::AppState copy = co_await std::move(copying);
    if (!copy.server_url || !copy.device_token) co_return std::nullopt;
    co_return HeldSession{*copy.server_url, *copy.device_token};
}

std::string backend_url(std::string server_url, std::string_view path) {
    return sampling::trim_trailing_slashes(std::move(server_url)).append(path);
}

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

namespace {

utils::async::Task<Result<api::http::Response>> send_request(api::http::Client client,
                                                             api::http::Method method,
                                                             std::string url,
                                                             std::optional<std::string> token,
                                                             std::string json_body) {
    const auto in_flight = sampling::begin_send();
    if (!in_flight) co_return sampling::not_sent_while_stopping();
    api::http::Request request;
    request.method = method;
    request.url = std::move(url);
    if (!json_body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.body = std::move(json_body);
    auto sending = client.send(std::move(request));
    co_return co_await std::move(sending);
}

}  // namespace

utils::async::Task<Result<api::http::Response>> send_backend_request(api::http::Method method,
                                                                     std::string url,
                                                                     std::string token,
                                                                     std::string json_body) {
    auto sending = send_backend_request(api::http::Client(), method, std::move(url),
                                        std::move(token), std::move(json_body));
    co_return co_await std::move(sending);
}

utils::async::Task<Result<api::http::Response>> send_backend_request(api::http::Client client,
                                                                     api::http::Method method,
                                                                     std::string url,
                                                                     std::string token,
                                                                     std::string json_body) {
    std::optional<std::string> bearer;
    if (!token.empty()) bearer = std::move(token);
    auto sending = send_request(std::move(client), method, std::move(url), std::move(bearer),
                                std::move(json_body));
    co_return co_await std::move(sending);
}

utils::async::Task<Result<api::http::Response>> send_bearer_request(api::http::Method method,
                                                                    std::string url,
                                                                    std::string token,
                                                                    std::string json_body) {
    std::optional<std::string> bearer = std::move(token);
    auto sending = send_request(api::http::Client(), method, std::move(url), std::move(bearer),
                                std::move(json_body));
    co_return co_await std::move(sending);
}

utils::async::Task<std::string> body_text_or(api::http::Response response, std::string fallback,
                                             std::vector<std::string> secrets) {
    auto reading = response.text(api::answer_limits::kRefusal);
    auto text = co_await std::move(reading);
    co_return text ? utils::redact::redact(*text, secrets) : std::move(fallback);
}

std::string command_event_body(const std::string& event_type, const utils::json::Json& data) {
    return command_event_body(event_type, data, utils::clock::now_utc());
}

std::string command_event_body(const std::string& event_type, const utils::json::Json& data,
                               utils::clock::UtcTime at) {
    utils::json::Json event;
    event["data"] = data;
    event["timestamp"] = utils::time_text::format_millis_z(at);
    event["type"] = event_type;
    return events_body(std::move(event));
}

std::optional<HeldSession> held_session(const storage::AppState& state) {
    if (!state.server_url || !state.device_token) return std::nullopt;
    return HeldSession{*state.server_url, *state.device_token};
}

std::string events_body(utils::json::Json event) {
    utils::json::Json body;
    body["events"] = utils::json::Json::array({std::move(event)});
    return utils::json::to_compact(body);
}

}  // namespace pelorin_agent::commands
