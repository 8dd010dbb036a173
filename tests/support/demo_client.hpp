// Requests to the demo backend through the agent's own HTTP client, for its tests.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "api/http.hpp"
#include "support/run_task.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::testing {

// The demo backend's answers are a few records.
inline constexpr std::size_t kDemoAnswerLimit = 1u << 20;

struct DemoReply {
    int status = 0;  // 0: no answer
    utils::json::Json body;
};

inline DemoReply demo_call(api::http::Method method, std::string url, std::string token = "",
                           std::string body = "") {
    return run_task([&]() -> utils::async::Task<DemoReply> {
        api::http::Client client;
        api::http::Request request{method, url, {}, body};
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        auto sent = co_await client.send(std::move(request));
        DemoReply reply;
        if (!sent) co_return reply;
        reply.status = sent->status();
        auto json = co_await sent->json(kDemoAnswerLimit);
        if (json) reply.body = std::move(*json);
        co_return reply;
    }());
}

// Signs in as `email` and registers a device: its token, empty when either step failed.
inline std::string demo_device_token(const std::string& url, const std::string& email) {
    using api::http::Method;
    const DemoReply login =
        demo_call(Method::Post, url + "/api/auth/employee-login", "",
                  utils::json::Json{{"email", email}, {"password", "any"}}.dump());
    if (login.status != 200) return "";
    const DemoReply device =
        demo_call(Method::Post, url + "/api/devices/employee-register", "",
                  utils::json::Json{{"employeeId", login.body["employee"]["id"]}}.dump());
    if (device.status != 200) return "";
    return device.body["device"]["token"];
}

// One event of `type` at `at` sent as the agent sends it: its status.
inline int demo_event(const std::string& url, const std::string& token, const std::string& type,
                      const std::string& at) {
    const utils::json::Json envelope = {
        {"events", {{{"type", type}, {"timestamp", at}, {"data", utils::json::Json::object()}}}}};
    return demo_call(api::http::Method::Post, url + "/api/ingest/events", token, envelope.dump())
        .status;
}

// The work sessions of one UTC day (YYYY-MM-DD), as the agent asks for them.
inline DemoReply demo_day_sessions(const std::string& url, const std::string& token,
                                   const std::string& day) {
    return demo_call(api::http::Method::Get,
                     url + "/api/devices/sessions?startDate=" + day +
                         "T00:00:00.000Z&endDate=" + day + "T23:59:59.000Z",
                     token);
}

}  // namespace pelorin_agent::testing
