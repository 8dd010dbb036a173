#include "sampling/senders.hpp"

#include "api/answer_limits.hpp"
#include "api/http.hpp"
#include "sampling/sampling.hpp"
#include "sampling/stopping.hpp"
#include "storage/storage.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::sampling {
namespace {

utils::async::Task<Result<api::http::Response>> post_json(std::string url, std::string token,
                                                          std::string body) {
    const auto in_flight = begin_send();
    if (!in_flight) co_return not_sent_while_stopping();
    api::http::Client client;
    api::http::Request request;
    request.method = api::http::Method::Post;
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    request.body = std::move(body);
    co_return co_await client.send(std::move(request));
}

// Without the token, should the backend echo the request back.
utils::async::Task<std::string> body_or_empty(const api::http::Response& response,
                                              std::string token) {
    auto text = co_await response.text(api::answer_limits::kRefusal);
    co_return text ? utils::redact::redact(*text, {std::move(token)}) : std::string();
}

}  // namespace

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

utils::json::Json make_ingest_event(const std::string& event_type, const utils::json::Json& data) {
    return make_ingest_event(event_type, data, utils::clock::now_utc());
}

utils::json::Json make_ingest_event(const std::string& event_type, const utils::json::Json& data,
                                    utils::clock::UtcTime at) {
    utils::json::Json event;
    event["data"] = data;
    event["from"] = "send_event_to_backend";
    event["timestamp"] = utils::time_text::format_millis_z(at);
    event["type"] = event_type;
    return event;
}

utils::async::Task<Status> send_heartbeat_to_backend(utils::json::Json heartbeat) {
    const std::string server_url = co_await storage::get_server_url();
    auto token = co_await storage::get_device_token();
    if (!token) co_return token.error();
    utils::logging::info(kTarget, "Server URL: {}", utils::text::escape_control(server_url));
    if (server_url.empty() || token->empty()) {
        // Reporting success here would let the caller drop the heartbeat.
        utils::logging::warn(kTarget,
                             "🔍 Cannot send heartbeat: server_url or device_token is empty");
        co_return Error("Cannot send heartbeat: server_url or device_token is empty");
    }
    auto response = co_await post_json(trim_trailing_slashes(server_url) + "/api/ingest/heartbeat",
                                       *token, utils::json::to_compact(heartbeat));
    if (!response) co_return response.error();
    const int status = response->status();
    if (status >= 200 && status <= 299) co_return Status();
    const std::string body = co_await body_or_empty(*response, *token);
    const std::string status_text = api::http::status_text(status);
    utils::logging::error(kTarget, "🔍 Heartbeat failed with status {}: {}", status_text,
                          utils::text::escape_control(body));
    co_return Error::refused("Heartbeat failed with status " + status_text + ": " + body, status);
}

utils::async::Task<Status> send_event_to_backend(std::string event_type, utils::json::Json data) {
    co_return co_await send_event_to_backend(std::move(event_type), std::move(data), std::nullopt);
}

utils::async::Task<Status> send_event_to_backend(std::string event_type, utils::json::Json data,
                                                 std::optional<utils::clock::UtcTime> at) {
    const std::string server_url = co_await storage::get_server_url();
    auto token = co_await storage::get_device_token();
    if (!token) co_return token.error();
    if (server_url.empty() || token->empty())
        co_return Error("Cannot send event: server_url or device_token is empty");
    utils::json::Json envelope;
    envelope["events"] = utils::json::Json::array(
        {make_ingest_event(event_type, data, at ? *at : utils::clock::now_utc())});
    auto response = co_await post_json(trim_trailing_slashes(server_url) + "/api/ingest/events",
                                       *token, utils::json::to_compact(envelope));
    if (!response) co_return response.error();
    const int status = response->status();
    if (status >= 200 && status <= 299) co_return Status();
    const std::string body = co_await body_or_empty(*response, *token);
    co_return Error::refused(
        "Event failed with status " + api::http::status_text(status) + ": " + body, status);
}

}  // namespace pelorin_agent::sampling
