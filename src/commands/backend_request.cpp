#include "commands/backend_request.hpp"

#include "sampling/senders.hpp"

namespace pelorin_agent::commands {

utils::async::Task<storage::AppState> copy_app_state(storage::AppStateHandle state) {
    auto guard = co_await state->mutex.lock();
    storage::AppState copy = state->state;
    co_return copy;
}

std::string backend_url(std::string server_url, std::string_view path) {
    return sampling::trim_trailing_slashes(std::move(server_url)).append(path);
}

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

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
    api::http::Request request;
    request.method = method;
    request.url = std::move(url);
    if (!json_body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    request.body = std::move(json_body);
    auto sending = client.send(std::move(request));
    co_return co_await std::move(sending);
}

utils::async::Task<std::string> body_text_or_empty(api::http::Response response) {
    auto reading = body_text_or(std::move(response), std::string());
    co_return co_await std::move(reading);
}

utils::async::Task<std::string> body_text_or(api::http::Response response, std::string fallback) {
    auto reading = response.text();
    auto text = co_await std::move(reading);
    co_return text ? std::move(*text) : std::move(fallback);
}

}  // namespace pelorin_agent::commands
