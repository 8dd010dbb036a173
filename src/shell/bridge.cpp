#include "shell/bridge.hpp"

#include "commands/requests.hpp"

namespace pelorin_agent::shell {

Result<BridgeCall> parse_bridge_message(std::string_view json_text) {
    auto parsed = commands::read_call_message(json_text);
    if (!parsed) return parsed.error();
    const auto& message = parsed->message;
    if (!message.is_object()) return Error("Invalid bridge message: expected an object");
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return Error("Invalid bridge message: missing command name");
    auto args = commands::read_call_args(message);
    if (!args) return Error("Invalid bridge message: " + args.error().message());
    return BridgeCall{cmd->get<std::string>(), std::move(*args), std::move(parsed->repeated)};
}

std::string bridge_answer_text(const Result<utils::json::OrderedJson>& answer) {
    utils::json::OrderedJson out;
    if (answer) {
        out["ok"] = true;
        out["value"] = *answer;
    } else {
        out["ok"] = false;
        out["error"] = answer.error().message();
    }
    return utils::json::to_compact(out);
}

bool is_own_origin(std::string_view uri) {
    constexpr std::string_view kOrigin = "pelorin://localhost/";
    return uri.substr(0, kOrigin.size()) == kOrigin;
}

}  // namespace pelorin_agent::shell
