#include <utility>

#include "api/answer_limits.hpp"
#include "api/http.hpp"
#include "commands/auth.hpp"
#include "commands/auth_session.hpp"
#include "commands/backend_request.hpp"
#include "commands/queued_clock_out.hpp"
#include "platform/device_facts.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

using api::http::Method;
using api::http::Response;
using utils::async::Task;
using utils::json::Json;

constexpr const char* kAppVersion = "1.0.0";
constexpr const char* kPlatform = "macOS";

// The sign-in request got no answer.
Error sign_in_transport_error(const Error& cause) {
    switch (cause.http_kind()) {
        case HttpErrorKind::Connect:
            return Error("Cannot connect to server. Please check your network connection.");
        case HttpErrorKind::Timeout:
            return Error("Connection timeout. Please check your network connection.");
        default:
            return Error("Network error: " + cause.message());
    }
}

// A refusal's body, without the password should the backend echo the sign-in back.
Task<std::string> body_text_or_unknown(Response response, std::string password) {
    return body_text_or(std::move(response), "Unknown error", {std::move(password)});
}

// The sign-in was refused: the status with our phrase and a message of its own for the usual
// refusals, else the backend's text.
Task<Error> sign_in_refused(Response response, std::string password) {
    const int status = response.status();
    std::string message;
    if (status == 401) {
        message = "Invalid email or password. Please check your credentials.";
    } else if (status == 404) {
        message = "Server not found. Please check your network connection.";
    } else if (status == 500) {
        message = "Server error. Please try again later.";
    } else {
        auto reading = body_text_or_unknown(response, std::move(password));
        message = co_await std::move(reading);
    }
    co_return Error("Login failed (" + api::http::status_text(status) + "): " + message);
}

// The member `field` of `object` when it is a text.
std::optional<std::string> text_member(const Json& object, const char* field) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool has_member(const Json& reply, const char* member) {
    return reply.is_object() && reply.contains(member);
}

// The employee id of an accepted sign-in.
Task<Result<std::string>> sign_in(api::http::Client client, LoginRequest request) {
    utils::json::OrderedJson body;
    body["email"] = request.email;
    body["password"] = request.password;
    auto sending = send_backend_request(client, Method::Post,
                                        backend_url(request.server_url, "/api/auth/employee-login"),
                                        "", utils::json::to_compact(body));
    auto response = co_await std::move(sending);
    if (!response) co_return sign_in_transport_error(response.error());
    if (!is_success_status(response->status())) {
        auto refusing = sign_in_refused(*response, request.password);
        co_return co_await std::move(refusing);
    }
    auto reading = response->json(api::answer_limits::kSignIn);
    auto reply = co_await std::move(reading);
    if (!reply) co_return Error("Failed to parse response: " + reply.error().message());
    if (!has_member(*reply, "employee")) co_return Error("Login failed");
    auto employee_id = text_member(reply->at("employee"), "id");
    if (!employee_id) co_return Error("Missing employee ID");
    co_return std::move(*employee_id);
}

struct Device {
    std::string id;
    std::string token;
};

Task<Result<Device>> register_device(api::http::Client client, std::string server_url,
                                     std::string employee_id, std::string password) {
    Json body;  // keys go out sorted
    body["appVersion"] = kAppVersion;
    body["deviceName"] = get_device_name();
    body["employeeId"] = std::move(employee_id);
    body["osVersion"] = get_os_version();
    body["platform"] = kPlatform;
    auto sending = send_backend_request(
        client, Method::Post, backend_url(std::move(server_url), "/api/devices/employee-register"),
        "", utils::json::to_compact(body));
    auto response = co_await std::move(sending);
    if (!response) co_return Error("Device registration error: " + response.error().message());
    if (!is_success_status(response->status())) {
        auto reading = body_text_or_unknown(*response, std::move(password));
        const std::string text = co_await std::move(reading);
        co_return Error("Device registration failed: " + text);
    }
    auto reading = response->json(api::answer_limits::kRegistration);
    auto reply = co_await std::move(reading);
    if (!reply) co_return Error("Failed to parse device response: " + reply.error().message());
    if (!has_member(*reply, "device")) co_return Error("Login failed");
    const Json& device = reply->at("device");
    auto id = text_member(device, "id");
    if (!id) co_return Error("Missing device ID");
    auto token = text_member(device, "token");
    // An empty token would be kept as a session that nothing else counts as signed in.
    if (!token || token->empty()) co_return Error("Missing device token");
    // Every request of the session carries it in a header: one that cannot go there would be
    // a session that no request can use.
    if (!api::http::is_sendable_header_value("Bearer " + *token))
        co_return Error("Invalid device token");
    co_return Device{std::move(*id), std::move(*token)};
}

}  // namespace

std::string get_device_name() {
    return platform::query_device_name();
}

std::string get_os_version() {
    return platform::query_os_version();
}

Task<Result<AuthStatus>> login(LoginRequest request, CommandContext context) {
    api::http::Client client;
    auto signing_in = sign_in(client, request);
    auto employee_id = co_await std::move(signing_in);
    if (!employee_id) co_return employee_id.error();
    auto registering = register_device(client, request.server_url, *employee_id, request.password);
    auto device = co_await std::move(registering);
    if (!device) co_return device.error();

    // Signed in from here on: what fails below is logged and undoes nothing.
    storage::secure_store::SessionData session{device->token, request.email, device->id,
                                               request.server_url, *employee_id};
    {
        // A clock-out of the sign-in before never goes out under this one's token.
        auto turn = co_await CLOCK_COMMANDS_LOCK().lock();
        auto copying = copy_app_state(context.state);
        const storage::AppState before = co_await std::move(copying);
        if (before.device_token != session.device_token)
            co_await settle_waiting_clock_outs("Sign in");
        auto filling = fill_session(context.state, session);
        co_await std::move(filling);
    }
    auto syncing =
        storage::sync_device_token_to_global(session.device_token, session.device_id, session.email,
                                             session.server_url, session.employee_id);
    if (auto synced = co_await std::move(syncing); !synced)
        utils::logging::error(kTarget, "Failed to sync device token to global state1: {}",
                              utils::text::escape_control(synced.error().message()));
    spawn_service_start(context, "services after sign-in");
    if (auto stored = storage::secure_store::store_session_data(session); !stored)
        utils::logging::warn(kTarget, "Failed to store session data securely: {}",
                             utils::text::escape_control(stored.error().message()));
    if (auto stored = storage::secure_store::store_device_token(session.device_token); !stored)
        utils::logging::warn(kTarget, "Failed to store device token securely: {}",
                             utils::text::escape_control(stored.error().message()));
    co_return AuthStatus{true, std::move(session.email), std::move(session.device_id)};
}

}  // namespace pelorin_agent::commands
