#include "shell/bridge.hpp"

#include "commands/requests.hpp"

namespace pelorin_agent::shell {

Result<BridgeCall> parse_bridge_message(std::string_view json_text) {
    auto read = commands::read_call_message(json_text);
    if (!read) return read.error();
    commands::CallMessage& message = *read;
    if (!message.is_object) return Error("Invalid bridge message: expected an object");
    if (!message.cmd) return Error("Invalid bridge message: missing command name");
    if (!message.args) return Error("Invalid bridge message: " + message.args.error().message());
    return BridgeCall{std::move(*message.cmd), std::move(*message.args),
                      std::move(message.repeated)};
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
