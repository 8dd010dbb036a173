#include "commands/requests.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::json::Json;
using utils::json::OrderedJson;

template <class J>
Result<Json> read_args(const J& message) {
    const auto args = message.find("args");
    if (args == message.end() || args->is_null()) return Json::object();
    if (!args->is_object()) return Error("arguments must be an object");
    return Json(*args);
}

Error invalid_request(const std::string& why) {
    return Error("Invalid request: " + why);
}

}  // namespace

Result<Json> read_call_args(const Json& message) {
    return read_args(message);
}

Result<Json> read_call_args(const OrderedJson& message) {
    return read_args(message);
}

RunnerRequest read_runner_request(std::string_view line) {
    auto request = utils::json::parse_ordered(line);
    if (!request) return {std::nullopt, invalid_request(request.error().message())};
    if (!request->is_object()) return {std::nullopt, invalid_request("\"cmd\" must be a text")};
    std::optional<OrderedJson> id;
    if (const auto it = request->find("id"); it != request->end()) id = *it;
    const auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string())
        return {std::move(id), invalid_request("\"cmd\" must be a text")};
    auto args = read_call_args(*request);
    if (!args) return {std::move(id), invalid_request(args.error().message())};
    return {std::move(id), RunnerCall{cmd->get<std::string>(), std::move(*args)}};
}

}  // namespace pelorin_agent::commands
